// Large request bodies streamed from a small buffer, and an upstream that drains whatever it is sent and
// answers one short Anthropic message, so that neither side of a test holds what the proxy must not.
import { createServer, request as httpRequest } from "node:http";
import { readFileSync } from "node:fs";

import { anthropicMessage } from "./messages.mjs";

export const SHORT_ANSWER = anthropicMessage({ id: "msg_big", model: "claude-sonnet-4-5", content: [{ type: "text", text: "ok" }] });

/** An upstream that reads every body to its end and counts the bytes. */
export async function drainingUpstream() {
  const upstream = { requests: 0, bytes: 0 };
  upstream.server = createServer(async (request, response) => {
    for await (const chunk of request) upstream.bytes += chunk.length;
    upstream.requests += 1;
    response.writeHead(200, { "content-type": "application/json" });
    response.end(JSON.stringify(SHORT_ANSWER));
  });
  await new Promise((done) => upstream.server.listen(0, "127.0.0.1", done));
  upstream.url = `http://127.0.0.1:${upstream.server.address().port}`;
  upstream.close = () => {
    upstream.server.closeAllConnections();
    return new Promise((done) => upstream.server.close(done));
  };
  return upstream;
}

/**
 * POSTs a Messages body of `size` bytes (one long user text) to the proxy; resolves with status and time.
 * Not `valid`, it is no JSON from its first byte, so the proxy reads it whole and refuses it at once.
 */
export function postBigMessage(port, size, { piece = 1 << 20, valid = true } = {}) {
  const head = Buffer.from(`${valid ? "{" : "<"}"model":"claude-sonnet-4-5","max_tokens":1,"messages":[{"role":"user","content":"`);
  const tail = Buffer.from('"}]}');
  const filler = Buffer.alloc(piece, "a");
  const started = Date.now();
  return new Promise((done, failed) => {
    const sent = httpRequest(
      { host: "127.0.0.1", port, method: "POST", path: "/v1/messages", headers: { "content-type": "application/json", "content-length": size } },
      (response) => {
        let body = "";
        response.on("data", (chunk) => (body += chunk));
        response.on("end", () => done({ status: response.statusCode, body, ms: Date.now() - started }));
      },
    );
    sent.on("error", failed);
    let left = size - head.length - tail.length;
    sent.write(head);
    const pump = () => {
      while (left > 0) {
        const part = left >= filler.length ? filler : filler.subarray(0, left);
        left -= part.length;
        if (!sent.write(part)) return sent.once("drain", pump);
      }
      sent.end(tail);
    };
    pump();
  });
}

/** The most memory the process has held (VmHWM), in MiB. */
export function peakMemoryMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) / 1024;
}
