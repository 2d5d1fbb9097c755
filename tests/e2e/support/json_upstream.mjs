// Upstreams on loopback that read each request to its end and answer it with one JSON body: a provider for
// the tests that look at what the program makes of its answer, not at what it was sent.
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
