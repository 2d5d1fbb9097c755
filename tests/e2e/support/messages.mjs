// An Anthropic message on both sides of the proxy, for the tests that look at what the program makes of it:
// upstreams on loopback that read each request to its end and answer it with one JSON body, and the request
// a client the proxy has taken over sends.
import { createServer } from "node:http";

/** An Anthropic provider's whole answer to a message, "hi", with `fields` (its id, model, usage) laid over. */
export const anthropicMessage = (fields = {}) => ({
  id: "msg_1",
  type: "message",
  role: "assistant",
  model: "m",
  content: [{ type: "text", text: "hi" }],
  stop_reason: "end_turn",
  usage: { input_tokens: 1, output_tokens: 1 },
  ...fields,
});

/** Starts one, listening on 127.0.0.1: it answers `status` with `body`, or with what `body()` gives afresh. */
export async function jsonUpstream(status, body) {
  const server = createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      response.writeHead(status, { "Content-Type": "application/json" });
      response.end(JSON.stringify(typeof body === "function" ? body() : body));
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return server;
}

/** Sends "hi" to `model` through the proxy at `proxy`, as a client it has taken over: gives fetch's answer. */
export const askProxy = (proxy, model = "m") =>
  fetch(`${proxy}/v1/messages`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
    body: JSON.stringify({ model, max_tokens: 8, messages: [{ role: "user", content: "hi" }] }),
  });
