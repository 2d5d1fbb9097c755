// Counts the instructions the proxy spends on one request, under callgrind: a count that does not move with
// the machine's load, for comparing two builds. One driver under valgrind, one nginx as the provider; for each
// body size and provider format, the count over COUNT requests on one keep-alive connection, in all threads
// and in the busiest one (the I/O thread). QUILVANE_BUILD names the build (a release build is what counts).
// SIZES (in KB, "2,200" unless set) and FORMATS ("anthropic,chat,responses,gemini") choose the cells; KEEP
// names a folder that gets each cell's callgrind files, for callgrind_annotate. The streamed cells (STREAMS,
// "anthropic,chat" unless set, "" for none) relay a streamed answer of 10 and of 110 text events, in the
// client's format and converted from Chat: the difference of the two over 100 is what one relayed event costs.
// Each is measured twice: served from one file in one piece, and paced as a provider writes its events, one
// write each PACE milliseconds apart (5 unless set), so that each event comes in a read of its own.
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

import { Driver } from "../../tests/e2e/support/driver.mjs";
import { freePort } from "../../tests/e2e/support/free_port.mjs";

const count = Number(process.env.COUNT ?? 100);
const work = mkdtempSync(join(tmpdir(), "quilvane-instructions-"));
const build = resolve(process.env.QUILVANE_BUILD ?? "build");
const sizes = (process.env.SIZES ?? "2,200").split(",").map((kb) => Number(kb) * 1024);
const chosen = process.env.FORMATS?.split(",");
const keep = process.env.KEEP ? resolve(process.env.KEEP) : null;
const streams = (process.env.STREAMS ?? "anthropic,chat").split(",").filter(Boolean);
const streamLengths = [10, 110];
const pace = Number(process.env.PACE ?? 5);

// Each answer names itself, as a provider's do, so that each request's row is written as in use.
const answers = {
  "/fixed/v1/messages": { id: "msg_$request_id", type: "message", role: "assistant", model: "m", content: [{ type: "text", text: "ok" }], stop_reason: "end_turn", stop_sequence: null, usage: { input_tokens: 10, output_tokens: 2 } },
  "/fixed/v1/chat/completions": { id: "c$request_id", object: "chat.completion", created: 1, model: "m", choices: [{ index: 0, message: { role: "assistant", content: "ok" }, finish_reason: "stop" }], usage: { prompt_tokens: 10, completion_tokens: 2, total_tokens: 12 } },
  "/fixed/v1/responses": { id: "resp_$request_id", object: "response", created_at: 1, status: "completed", model: "m", output: [{ type: "message", id: "msg_b", role: "assistant", status: "completed", content: [{ type: "output_text", text: "ok", annotations: [] }] }], usage: { input_tokens: 10, output_tokens: 2, total_tokens: 12 } },
  "/fixed/v1beta/": { candidates: [{ content: { role: "model", parts: [{ text: "ok" }] }, finishReason: "STOP", index: 0 }], usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 2, totalTokenCount: 12 }, responseId: "r$request_id" },
};
// Streamed answers of `events` text events, in the two formats the streamed cells read.
const streamed = {
  anthropic: (events) =>
    [
      `event: message_start\ndata: ${JSON.stringify({ type: "message_start", message: { id: "msg_s", type: "message", role: "assistant", model: "m", content: [], stop_reason: null, usage: { input_tokens: 10, output_tokens: 1 } } })}`,
      `event: content_block_start\ndata: ${JSON.stringify({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } })}`,
      ...Array.from({ length: events }, (_, n) => `event: content_block_delta\ndata: ${JSON.stringify({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: `word ${n} of the answer ` } })}`),
      `event: content_block_stop\ndata: ${JSON.stringify({ type: "content_block_stop", index: 0 })}`,
      `event: message_delta\ndata: ${JSON.stringify({ type: "message_delta", delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: events } })}`,
      `event: message_stop\ndata: ${JSON.stringify({ type: "message_stop" })}`,
    ].join("\n\n") + "\n\n",
  chat: (events) =>
    [
      ...Array.from({ length: events }, (_, n) => `data: ${JSON.stringify({ id: "c_s", object: "chat.completion.chunk", created: 1, model: "m", choices: [{ index: 0, delta: { content: `word ${n} of the answer ` }, finish_reason: null }] })}`),
      `data: ${JSON.stringify({ id: "c_s", object: "chat.completion.chunk", created: 1, model: "m", choices: [{ index: 0, delta: {}, finish_reason: "stop" }], usage: { prompt_tokens: 10, completion_tokens: events, total_tokens: 10 + events } })}`,
      "data: [DONE]",
    ].join("\n\n") + "\n\n",
};
const streamPaths = { anthropic: "v1/messages", chat: "v1/chat/completions" };
const quote = (text) => `'${text.replaceAll("\\", "\\\\").replaceAll("'", "\\'")}'`;

function claudeCodeRequest(bytes) {
  const words = "the quick brown fox jumps over the lazy dog while the build runs and tests pass ";
  const text = (length) => words.repeat(Math.ceil(length / words.length)).slice(0, length);
  const tool = (name) => ({ name, description: text(60), input_schema: { type: "object", properties: { path: { type: "string", description: text(30) } }, required: ["path"], additionalProperties: false, $schema: "http://json-schema.org/draft-07/schema#" } });
  const request = { model: "claude-sonnet-4-5", messages: [], temperature: 1, system: [{ type: "text", text: text(300), cache_control: { type: "ephemeral" } }], tools: [tool("Read"), tool("Edit"), tool("Bash")], metadata: { user_id: "user_bench" }, max_tokens: 32000, stream: false };
  let turn = 0;
  do {
    request.messages.push({ role: turn % 2 ? "assistant" : "user", content: [{ type: "text", text: text(480) }] });
    turn++;
  } while (JSON.stringify(request).length + 520 < bytes);
  return JSON.stringify(request);
}

/** A provider that writes each event of a stream by itself, `pace` milliseconds after the one before. */
async function pacedProvider() {
  const server = http.createServer((request, response) => {
    request.resume();
    request.on("end", async () => {
      const [, events, path] = /^\/paced(\d+)\/(.*)$/.exec(request.url) ?? [];
      const format = Object.keys(streamPaths).find((name) => streamPaths[name] === path);
      if (!format) return response.writeHead(404).end();
      response.writeHead(200, { "content-type": "text/event-stream" });
      for (const event of streamed[format](Number(events)).split("\n\n").filter(Boolean)) {
        await new Promise((done) => setTimeout(done, pace));
        response.write(`${event}\n\n`);
      }
      response.end();
    });
  });
  server.keepAliveTimeout = 600000;
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return server;
}

async function main() {
  const port = await freePort();
  const paced = await pacedProvider();
  const locations = [
    ...Object.entries(answers).map(([path, answer]) => `location ${path} { default_type application/json; return 200 ${quote(JSON.stringify(answer))}; }`),
    // A stream is a file, past what a quoted parameter may hold: it answers a POST by way of the error page,
    // which turns the request into a GET.
    ...streamLengths.flatMap((events) =>
      Object.keys(streamed).map((format) => `location /stream${events}/${streamPaths[format]} { error_page 404 405 =200 /stream-${format}-${events}.sse; }
location = /stream-${format}-${events}.sse { default_type text/event-stream; alias ${work}/stream-${format}-${events}.sse; }`)),
  ].join("\n");
  for (const events of streamLengths)
    for (const [format, text] of Object.entries(streamed)) writeFileSync(join(work, `stream-${format}-${events}.sse`), text(events));
  writeFileSync(join(work, "nginx.conf"), `daemon off; master_process off; worker_processes 1; pid ${work}/nginx.pid;
error_log ${work}/nginx-error.log warn; events { worker_connections 1024; }
http { access_log off; client_body_temp_path ${work}/b; proxy_temp_path ${work}/p; fastcgi_temp_path ${work}/f;
  uwsgi_temp_path ${work}/u; scgi_temp_path ${work}/s; client_max_body_size 256m; client_body_buffer_size 8m;
  keepalive_requests 1000000; server { listen 127.0.0.1:${port}; ${locations} } }`);
  const nginx = spawn("nginx", ["-c", join(work, "nginx.conf"), "-p", work], { stdio: "inherit" });
  const wrapper = join(work, "driver-under-callgrind.sh");
  writeFileSync(wrapper, `#!/bin/sh\nexec valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes --callgrind-out-file=${work}/cg.out ${build}/quilvane-driver\n`, { mode: 0o755 });
  const driver = await Driver.start({ executable: wrapper });
  try {
    const settings = { env: { ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}/fixed`, ANTHROPIC_AUTH_TOKEN: "sk-bench" } };
    const formats = { anthropic: {}, chat: { apiFormat: "openai_chat" }, responses: { apiFormat: "openai_responses" }, gemini: { apiFormat: "gemini_native" } };
    for (const [id, meta] of Object.entries(formats))
      await driver.call("add_provider", { app: "claude", provider: { id, name: id, settingsConfig: settings, meta } });
    for (const events of streamLengths)
      for (const format of streams) {
        const env = { ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}/stream${events}`, ANTHROPIC_AUTH_TOKEN: "sk-bench" };
        const meta = format === "anthropic" ? {} : { apiFormat: "openai_chat" };
        await driver.call("add_provider", { app: "claude", provider: { id: `stream-${format}-${events}`, name: format, settingsConfig: { env }, meta } });
        const pacedEnv = { ANTHROPIC_BASE_URL: `http://127.0.0.1:${paced.address().port}/paced${events}`, ANTHROPIC_AUTH_TOKEN: "sk-bench" };
        await driver.call("add_provider", { app: "claude", provider: { id: `paced-${format}-${events}`, name: format, settingsConfig: { env: pacedEnv }, meta } });
      }
    const config = await driver.call("get_proxy_config");
    await driver.call("update_proxy_config", { config: { ...config, listen_port: 0, enable_logging: true } });
    const { port: ours } = await driver.call("start_proxy_server");
    const valgrind = execFileSync("pgrep", ["-f", `callgrind-out-file=${work}/`]).toString().trim().split("\n")[0];
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const post = (body) =>
      new Promise((done, failed) => {
        const request = http.request({ host: "127.0.0.1", port: ours, path: "/v1/messages", method: "POST", agent, headers: { "content-type": "application/json", "content-length": Buffer.byteLength(body), "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" } }, (response) => {
          response.resume();
          response.on("end", () => (response.statusCode === 200 ? done() : failed(new Error(`status ${response.statusCode}`))));
        });
        request.on("error", failed);
        request.end(body);
      });
    let dump = 0;
    // The instructions over COUNT requests to the provider `id`: in all threads and in the busiest one.
    const measure = async (id, body, label) => {
      await driver.call("switch_provider", { app: "claude", id });
      for (let i = 0; i < 10; i++) await post(body);
      await new Promise((done) => setTimeout(done, 300));
      execFileSync("callgrind_control", ["-z", valgrind], { stdio: "ignore" });
      execFileSync("callgrind_control", ["-i", "on", valgrind], { stdio: "ignore" });
      for (let i = 0; i < count; i++) await post(body);
      // The rows are written after the answers: let the writer finish them inside the count.
      await new Promise((done) => setTimeout(done, 1000));
      execFileSync("callgrind_control", ["-i", "off", valgrind], { stdio: "ignore" });
      execFileSync("callgrind_control", ["-d", valgrind], { stdio: "ignore" });
      dump++;
      const dumped = readdirSync(work).filter((name) => name.startsWith(`cg.out.${dump}-`));
      if (keep) {
        mkdirSync(keep, { recursive: true });
        for (const name of dumped) copyFileSync(join(work, name), join(keep, `${label}.${name}`));
      }
      const counts = dumped
        .map((name) => Number(/^totals: (\d+)/m.exec(readFileSync(join(work, name), "utf8"))?.[1] ?? 0));
      const total = counts.reduce((sum, n) => sum + n, 0);
      return { total: total / count, busiest: Math.max(...counts) / count };
    };
    for (const size of sizes) {
      const body = claudeCodeRequest(size);
      for (const id of Object.keys(formats).filter((format) => !chosen || chosen.includes(format))) {
        const { total, busiest } = await measure(id, body, `${size / 1024}k-${id}`);
        console.log(`${(size / 1024).toFixed(0)} KB to ${id}: ${(total / 1000).toFixed(0)}k instructions a request, ${(busiest / 1000).toFixed(0)}k in the busiest thread`);
      }
    }
    const asked = JSON.parse(claudeCodeRequest(2 * 1024));
    const streamBody = JSON.stringify({ ...asked, stream: true });
    for (const format of streams) {
      for (const [kind, words] of [["stream", "a streamed event"], ["paced", "a paced streamed event"]]) {
        const runs = [];
        for (const events of streamLengths) runs.push(await measure(`${kind}-${format}-${events}`, streamBody, `${kind}-${format}-${events}`));
        const extra = streamLengths[1] - streamLengths[0];
        console.log(`${words} from ${format}: ${((runs[1].total - runs[0].total) / extra / 1000).toFixed(1)}k instructions, ${((runs[1].busiest - runs[0].busiest) / extra / 1000).toFixed(1)}k in the busiest thread`);
      }
    }
  } finally {
    await driver.quit();
    nginx.kill("SIGTERM");
    paced.close();
  }
  rmSync(work, { recursive: true, force: true });
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
