// A fake model provider on 127.0.0.1, port 0, for the end-to-end tests with real clients. It speaks
// Anthropic Messages, OpenAI Chat Completions, OpenAI Responses and Gemini, whole and streamed. Offered
// tools, it asks for one tool call (or, `parallel`, two at once); handed every call's result, it answers with
// `FINAL_ANSWER`. Like a real provider it refuses a wrong key and a tool result without its call, and it
// tells what it received.
//
// `harsh` streams as the vendors do at their least convenient: reasoning first (with its signature), the
// arguments and the text in many small pieces, CRLF line ends, and the bytes written in pieces that fall
// inside lines and characters. `faults` answers the first model requests, one fault each: "429" (with
// `retry-after`), "529" (overloaded), "break" (half a stream, then the connection dropped), "cut" (every event
// of a stream but its last, then the connection dropped), or a 200 that is
// no answer: "text" (a gateway's line of text with no line end), "not-json" (an event, or a whole body, that
// opens with "{" and is no JSON) or "error-object" (one JSON error object of the format, to a stream too).
// Two more faults: "keep-alive" (a stream that opens without output, then sends keep-alive comments and
// nothing else) and "blocked" (Gemini's answer to a prompt its safety filters block: no candidates, a block
// reason). `tailAfterEnd` writes a stream's last event in two writes, the second holding its last byte (with
// `harsh`, the LF of its CR LF) and after it a comment and half an event, whose rest comes later. `lateEnd` ends a stream's body that many milliseconds after its last event; `commentLead` sends
// keep-alive comments for that many milliseconds before a stream's first event; to a stream, "stalled",
// "page", "labelled-error", "labelled-text" and "dropped" answer 200 labelled an event stream and then send
// nothing, a page, the format's error object, a line of text, or drop the connection; `faultsOnTurns` keeps
// the faults for requests that offer tools; `silent` never answers a
// streamed model request at all. `nullCall` writes `"function_call": null` beside every Chat message and
// delta, as several OpenAI-compatible servers do. Each answer reports counts of its own, kept as the
// request's `usage`.
import { createServer } from "node:http";

export const FINAL_ANSWER = "The fake provider got the tool's result.";
/** What a gateway in front of a provider says when the provider is gone, in one line without its end. */
export const GATEWAY_TEXT = "upstream connect error or disconnect/reset before headers. reset reason: connection failure";

/** The tool call to ask for, chosen from the tools a client offers (`{name, schema}` each). */
export function chooseToolCall(tools, { file }) {
  const offered = new Map(tools.map((tool) => [tool.name, tool.schema ?? {}]));
  const properties = (name) => Object.keys(offered.get(name)?.properties ?? {});
  // Reading a file needs no permission in any of the clients; a shell is the fallback.
  if (offered.has("Read")) return { name: "Read", input: { file_path: file } };
  if (offered.has("read_file")) {
    const key = properties("read_file").find((p) => p === "file_path" || p === "absolute_path") ?? "file_path";
    return { name: "read_file", input: { [key]: file } };
  }
  // OpenCode, Pi and OpenClaw name it "read", each with its own name for the path.
  if (offered.has("read")) {
    const key = properties("read").find((p) => ["filePath", "file_path", "path"].includes(p)) ?? "path";
    return { name: "read", input: { [key]: file } };
  }
  if (offered.has("shell_command")) return { name: "shell_command", input: { command: `cat ${file}` } };
  if (offered.has("exec_command")) return { name: "exec_command", input: { cmd: `cat ${file}` } };
  if (offered.has("shell")) return { name: "shell", input: { command: ["cat", file] } };
  if (offered.has("get_weather")) return { name: "get_weather", input: { city: "Paris" } };
  return undefined;
}

export class FakeProvider {
  /**
   * `key`: the one key accepted. `file`: what the tool call asks to read (may be set later). `failWith`: an HTTP status to
   * answer every model request with, as a provider that is down. `tool`: overrides `chooseToolCall`.
   */
  static async start(options = {}) {
    const provider = new FakeProvider(options);
    await new Promise((done) => provider.server.listen(0, "127.0.0.1", done));
    return provider;
  }

  constructor({ key = "sk-fake-key", file = "/dev/null", failWith, tool, parallel = false, harsh = false, faults = [], lateEnd = 0, commentLead = 0, silent = false, nullCall = false, crOnly = false, tailAfterEnd = false, faultsOnTurns = false } = {}) {
    this.key = key;
    this.file = file;
    /** With `parallel`: the second file, read by the second call. */
    this.secondFile = "/dev/null";
    this.failWith = failWith;
    this.parallel = parallel;
    this.harsh = harsh;
    this.faults = [...faults];
    this.lateEnd = lateEnd;
    this.commentLead = commentLead;
    this.silent = silent;
    this.faultsOnTurns = faultsOnTurns;
    this.nullCall = nullCall;
    /** Every line of a stream ends in CR alone, as an event stream's may. */
    this.crOnly = crOnly;
    this.tailAfterEnd = tailAfterEnd;
    this.chooseTool = tool ?? ((tools, file = this.file) => chooseToolCall(tools, { file }));
    /** Every request: {method, path, format, stream, model, authorized, toolNames, toolResults, answered}. */
    this.requests = [];
    this.nextCall = 1;
    this.server = createServer((request, response) => this.serve(request, response));
    this.server.keepAliveTimeout = 30000;
  }

  get port() {
    return this.server.address().port;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  /** The requests that reached the model, in a format, with the key right. */
  served(format) {
    return this.requests.filter((r) => r.authorized && r.format === format && r.status === 200);
  }

  async close() {
    this.server.closeAllConnections();
    await new Promise((done) => this.server.close(done));
  }

  async serve(request, response) {
    const chunks = [];
    for await (const chunk of request) chunks.push(chunk);
    const url = new URL(request.url, this.url);
    const record = { method: request.method, path: url.pathname, headers: request.headers };
    this.requests.push(record);
    const reply = (status, body, type = "application/json") => {
      record.status = status;
      response.writeHead(status, { "content-type": type });
      response.end(typeof body === "string" ? body : JSON.stringify(body));
    };

    const format = formatOf(request.method, url.pathname);
    record.format = format;
    if (format === "models") return reply(200, modelList(url.pathname));
    if (!format) return reply(404, { error: { message: `no route ${request.method} ${url.pathname}` } });

    let body;
    try {
      body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
    } catch {
      return reply(400, errorBody(format, 400, "The request body is not valid JSON."));
    }
    record.body = body;
    record.model = body.model ?? /models\/([^:/]+)/.exec(url.pathname)?.[1];
    record.stream = format === "gemini" ? url.pathname.endsWith(":streamGenerateContent") : body.stream === true;

    record.authorized = keyOf(format, request.headers, url) === this.key;
    if (!record.authorized) return reply(401, errorBody(format, 401, "Invalid API key provided."));
    if (this.failWith) return reply(this.failWith, errorBody(format, this.failWith, "The service is overloaded."));

    // With `faultsOnTurns`, a question that offers no tools (a title a client asks for beside the turn) is
    // answered as it is, and the faults wait for the turn.
    const turn = !this.faultsOnTurns || readers[format].tools(body).length > 0;
    const fault = turn ? this.faults.shift() : undefined;
    record.fault = fault;
    if (fault === "429") {
      record.status = 429;
      response.writeHead(429, { "content-type": "application/json", "retry-after": "1" });
      return response.end(JSON.stringify(errorBody(format, 429, "Rate limit reached; try again in 1s.")));
    }
    if (fault === "529") return reply(529, errorBody(format, 529, "Overloaded."));
    if (fault === "text") return reply(200, GATEWAY_TEXT, "text/plain");
    if (fault === "error-object") return reply(200, errorBody(format, 429, "You exceeded your current quota."));
    if (fault === "not-json") {
      return record.stream
        ? reply(200, 'data: {"type":"content_block_delta","delta":{"text":"hel\n\n', "text/event-stream")
        : reply(200, '{"id":"fake-cut","content":[{"text":"hel');
    }

    // A 200 labelled an event stream whose body is none: the head, then nothing; a page; the format's error
    // object; a line of text; or the connection dropped.
    if (record.stream && ["stalled", "page", "labelled-error", "labelled-text", "dropped"].includes(fault)) {
      record.status = fault;
      response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      response.flushHeaders();
      if (fault === "stalled") return; // until the client or the close ends it
      if (fault === "dropped") return setTimeout(() => response.destroy(), 50);
      const bodies = {
        page: "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>\n",
        "labelled-error": JSON.stringify(errorBody(format, 503, "The service is overloaded; try later.")),
        "labelled-text": GATEWAY_TEXT,
      };
      return setTimeout(() => response.end(bodies[fault]), 20);
    }
    if (this.silent && record.stream) {
      record.status = "silent";
      return; // the connection stays open, unanswered, until the client or the close ends it
    }
    const reader = readers[format];
    const conversation = reader.conversation(body);
    const orphan = findOrphanResult(conversation);
    if (orphan) return reply(400, errorBody(format, 400, orphan));

    record.toolNames = reader.tools(body).map((t) => t.name);
    record.toolResults = conversation.filter((item) => item.kind === "result").map((item) => item.text);
    record.callCount = conversation.filter((item) => item.kind === "call").length;
    const answer = this.decide(format, body, conversation, reader.tools(body));
    record.answered = answer.kind;

    // Each answer has an id of its own, as a vendor's have.
    const id = `fake${this.requests.length}`;
    const n = this.requests.length;
    record.usage = { input: 10 + n, output: 3 + (n % 7) };
    const events = writers[format](answer, record.model ?? "fake-model", { harsh: this.harsh, id, usage: record.usage, nullCall: this.nullCall });
    const arrayStream = record.stream && format === "gemini" && url.searchParams.get("alt") !== "sse";
    if (fault === "blocked" && format === "gemini") {
      record.answered = "blocked";
      const blocked = {
        promptFeedback: { blockReason: "SAFETY" },
        usageMetadata: { promptTokenCount: record.usage.input, totalTokenCount: record.usage.input },
        modelVersion: record.model ?? "fake-model",
        responseId: id,
      };
      if (!record.stream || arrayStream) return reply(200, arrayStream ? [blocked] : blocked);
      record.status = 200;
      response.writeHead(200, { "content-type": "text/event-stream" });
      return response.end(`data: ${JSON.stringify(blocked)}\r\n\r\n`);
    }
    if (arrayStream) {
      return reply(200, [events.whole]); // Gemini streams a JSON array unless asked for events
    }
    const keepAlive = (until) => {
      const timer = setInterval(() => response.write(": keep-alive\n\n"), 250);
      response.on("close", () => clearInterval(timer));
      return new Promise((done) => setTimeout(done, until).unref()).then(() => clearInterval(timer));
    };
    if (fault === "keep-alive" && record.stream) {
      record.status = "kept-alive";
      response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      response.write(openings[format]);
      // Comments for longer than any client waits: only the proxy's limit ends it.
      await keepAlive(120000);
      return response.end();
    }
    if (record.stream) {
      record.status = 200;
      response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      if (this.commentLead) await keepAlive(this.commentLead);
      const lined = (text) => {
        if (this.harsh) text = text.replace(/\n/g, "\r\n");
        if (this.crOnly) text = text.replace(/\r?\n/g, "\r");
        return Buffer.from(text, "utf8");
      };
      const bytes = lined(events.stream.join(""));
      if (this.tailAfterEnd && !fault) {
        const last = lined(events.stream.at(-1));
        const cut = last.length - 1;
        response.write(Buffer.concat([lined(events.stream.slice(0, -1).join("")), last.subarray(0, cut)]));
        await new Promise((done) => setTimeout(done, 20));
        response.write(Buffer.concat([last.subarray(cut), lined(": keep-alive\n\n"), Buffer.from('data: {"half":')]));
        return setTimeout(() => response.end(Buffer.concat([Buffer.from("1}"), lined("\n\n")])), 200);
      }
      if (fault === "break") {
        record.status = "broken";
        response.write(bytes.subarray(0, Math.floor(bytes.length / 2)));
        return setTimeout(() => response.destroy(), 50);
      }
      if (fault === "cut") {
        record.status = "broken";
        response.write(events.stream.slice(0, -1).join(""));
        return setTimeout(() => response.destroy(), 50);
      }
      const end = () => (this.lateEnd ? setTimeout(() => response.end(), this.lateEnd) : response.end());
      if (!this.harsh) {
        response.write(bytes);
        return end();
      }
      // Seven bytes at a time: pieces that end inside lines, inside characters and inside "\r\n".
      for (let at = 0; at < bytes.length; at += 7) response.write(bytes.subarray(at, at + 7));
      return end();
    }
    if (fault === "cut") {
      // A whole answer broken off halfway: its length promised, half of it sent.
      record.status = "broken";
      const text = JSON.stringify(events.whole);
      response.writeHead(200, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
      response.write(text.slice(0, Math.floor(text.length / 2)));
      return setTimeout(() => response.destroy(), 50);
    }
    reply(200, events.whole);
  }

  /** Tool calls when none was made yet and one fits, else the final text once every call has its result. */
  decide(format, body, conversation, tools) {
    // A client may add its own note after the results (OpenClaw does): what counts is a result after the last call.
    const lastCall = conversation.findLastIndex((item) => item.kind === "call");
    if (lastCall >= 0 && conversation.slice(lastCall).some((item) => item.kind === "result")) {
      const calls = conversation.filter((item) => item.kind === "call").length;
      const results = conversation.filter((item) => item.kind === "result").length;
      if (this.parallel && (calls !== 2 || results !== 2)) {
        return { kind: "text", text: `Expected two calls and two results, got ${calls} and ${results}.` };
      }
      return { kind: "text", text: FINAL_ANSWER };
    }
    const madeCall = conversation.some((item) => item.kind === "call");
    if (format === "gemini" && wantsJson(body)) return { kind: "text", text: JSON.stringify(jsonReply) };
    if (!madeCall && tools.length > 0) {
      const files = this.parallel ? [this.file, this.secondFile] : [this.file];
      const calls = files.map((file) => this.chooseTool(tools, file)).filter(Boolean);
      if (calls.length === files.length) {
        return { kind: "call", calls: calls.map((call) => ({ id: `call_fake_${this.nextCall++}`, ...call })) };
      }
    }
    return { kind: "text", text: "Ready." };
  }
}

// What each format's stream opens with before it says anything: a message's start, a role, a response
// created, an empty part.
const openings = {
  anthropic: `event: message_start\ndata: ${JSON.stringify({ type: "message_start", message: { id: "fake-open", type: "message", role: "assistant", model: "fake-model", content: [], stop_reason: null, usage: { input_tokens: 1, output_tokens: 1 } } })}\n\n`,
  chat: `data: ${JSON.stringify({ id: "fake-open", object: "chat.completion.chunk", choices: [{ index: 0, delta: { role: "assistant", content: "" }, finish_reason: null }] })}\n\n`,
  responses: `event: response.created\ndata: ${JSON.stringify({ type: "response.created", response: { id: "fake-open", object: "response", status: "in_progress", output: [] } })}\n\n`,
  gemini: `data: ${JSON.stringify({ candidates: [{ content: { role: "model", parts: [{ text: "" }] }, index: 0 }] })}\n\n`,
};

// Gemini CLI asks small questions in JSON (who speaks next, which model); one object answers them all.
const jsonReply = { reasoning: "The turn is complete.", next_speaker: "user", model_choice: "flash" };

function wantsJson(body) {
  return body.generationConfig?.responseMimeType === "application/json";
}

function formatOf(method, path) {
  if (method === "GET" && /\/models$/.test(path)) return "models";
  if (method !== "POST") return undefined;
  if (path.endsWith("/messages")) return "anthropic";
  if (path.endsWith("/chat/completions")) return "chat";
  if (path.endsWith("/responses")) return "responses";
  if (/\/models\/[^/:]+:(generateContent|streamGenerateContent)$/.test(path)) return "gemini";
  return undefined;
}

function keyOf(format, headers, url) {
  const bearer = /^Bearer (.*)$/i.exec(headers.authorization ?? "")?.[1];
  if (format === "anthropic") return headers["x-api-key"] ?? bearer;
  if (format === "gemini") return headers["x-goog-api-key"] ?? url.searchParams.get("key") ?? undefined;
  return bearer;
}

function modelList(path) {
  if (path.includes("v1beta")) return { models: [{ name: "models/gemini-2.5-pro" }] };
  return { object: "list", data: [{ id: "fake-model", object: "model", owned_by: "fake" }] };
}

function errorBody(format, status, message) {
  if (format === "anthropic") {
    const type = status === 401 ? "authentication_error" : status === 400 ? "invalid_request_error" : "overloaded_error";
    return { type: "error", error: { type, message } };
  }
  if (format === "gemini") {
    const statusText = { 400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED" }[status] ?? "UNAVAILABLE";
    return { error: { code: status, message, status: statusText } };
  }
  const type = status === 401 ? "invalid_api_key" : status === 400 ? "invalid_request_error" : "server_error";
  return { error: { message, type, param: null, code: status === 401 ? "invalid_api_key" : null } };
}

/** A result whose call is not earlier in the conversation, described as a real provider would. */
function findOrphanResult(conversation) {
  const calls = new Set();
  for (const item of conversation) {
    if (item.kind === "call") calls.add(item.id);
    if (item.kind === "result" && !calls.has(item.id)) {
      return `No tool call found for the tool result with id ${item.id}.`;
    }
  }
  return undefined;
}

const text = (value) =>
  typeof value === "string"
    ? value
    : Array.isArray(value)
      ? value.map((part) => (typeof part === "string" ? part : (part.text ?? part.output ?? ""))).join("")
      : JSON.stringify(value ?? "");

// Each reader turns a request into one neutral conversation: {kind: "text"|"call"|"result", id, text}.
const readers = {
  anthropic: {
    tools: (body) => (body.tools ?? []).filter((t) => t.name).map((t) => ({ name: t.name, schema: t.input_schema })),
    conversation: (body) =>
      (body.messages ?? []).flatMap((message) =>
        (typeof message.content === "string" ? [{ type: "text", text: message.content }] : message.content).map(
          (block) =>
            block.type === "tool_use"
              ? { kind: "call", id: block.id }
              : block.type === "tool_result"
                ? { kind: "result", id: block.tool_use_id, text: text(block.content) }
                : { kind: "text", text: block.text ?? "" },
        ),
      ),
  },
  chat: {
    tools: (body) => (body.tools ?? []).map((t) => ({ name: t.function?.name, schema: t.function?.parameters })),
    conversation: (body) =>
      (body.messages ?? []).flatMap((message) => {
        if (message.role === "tool") return [{ kind: "result", id: message.tool_call_id, text: text(message.content) }];
        const calls = (message.tool_calls ?? []).map((call) => ({ kind: "call", id: call.id }));
        return message.content ? [{ kind: "text", text: text(message.content) }, ...calls] : calls;
      }),
  },
  responses: {
    tools: (body) => (body.tools ?? []).filter((t) => t.name).map((t) => ({ name: t.name, schema: t.parameters })),
    conversation: (body) =>
      (typeof body.input === "string" ? [{ type: "message", content: body.input }] : (body.input ?? [])).map((item) => {
        if (item.type === "function_call" || item.type === "custom_tool_call") return { kind: "call", id: item.call_id };
        if (item.type === "function_call_output" || item.type === "custom_tool_call_output") {
          return { kind: "result", id: item.call_id, text: text(item.output) };
        }
        return { kind: "text", text: text(item.content) };
      }),
  },
  gemini: {
    tools: (body) =>
      (body.tools ?? []).flatMap((t) =>
        (t.functionDeclarations ?? []).map((f) => ({ name: f.name, schema: f.parametersJsonSchema ?? f.parameters })),
      ),
    // Gemini has no call ids: a response answers the call of its name in the model turn just before it.
    conversation: (body) => {
      const items = [];
      let lastCalls = new Map();
      for (const [turn, content] of (body.contents ?? []).entries()) {
        const calls = new Map();
        for (const part of content.parts ?? []) {
          if (part.functionCall) {
            const id = `${turn}:${part.functionCall.name}`;
            calls.set(part.functionCall.name, id);
            items.push({ kind: "call", id });
          } else if (part.functionResponse) {
            const name = part.functionResponse.name;
            const id = lastCalls.get(name) ?? `${turn}:${name} (no call before it)`;
            items.push({ kind: "result", id, text: JSON.stringify(part.functionResponse.response) });
          } else if (part.text !== undefined) {
            items.push({ kind: "text", text: part.text });
          }
        }
        if (content.role === "model") lastCalls = calls;
      }
      return items;
    },
  },
};

const sse = (event, data) => (event ? `event: ${event}\n` : "") + `data: ${JSON.stringify(data)}\n\n`;
/** What a harsh stream reasons before it answers; not ASCII, so that byte cuts fall inside characters. */
const THOUGHT = "Planning the answer — é, ü, 中文.";
const SIGNATURE = "c2lnbmF0dXJlLW9mLXRoZS10aG91Z2h0";

/** `text` in pieces of `size` characters (one piece when not harsh). */
const pieces = (text, harsh, size = 5) => {
  if (!harsh || text.length <= size) return [text];
  const out = [];
  for (let at = 0; at < text.length; at += size) out.push(text.slice(at, at + size));
  return out;
};

// Each writer gives an answer whole and as the events of a stream.
const writers = {
  anthropic(answer, model, { harsh, id, usage }) {
    const calls = answer.kind === "call" ? answer.calls : [];
    const blocks = calls.length
      ? calls.map((call) => ({ type: "tool_use", id: call.id, name: call.name, input: call.input }))
      : [{ type: "text", text: answer.text }];
    const stopReason = calls.length ? "tool_use" : "end_turn";
    const message = {
      id: `msg_${id}`,
      type: "message",
      role: "assistant",
      model,
      content: blocks,
      stop_reason: stopReason,
      stop_sequence: null,
      usage: { input_tokens: usage.input, output_tokens: usage.output },
    };
    const stream = [
      sse("message_start", {
        type: "message_start",
        message: { ...message, content: [], stop_reason: null, usage: { input_tokens: usage.input, output_tokens: 1 } },
      }),
    ];
    let index = 0;
    if (harsh) {
      stream.push(sse("content_block_start", { type: "content_block_start", index, content_block: { type: "thinking", thinking: "", signature: "" } }));
      for (const piece of pieces(THOUGHT, harsh)) {
        stream.push(sse("content_block_delta", { type: "content_block_delta", index, delta: { type: "thinking_delta", thinking: piece } }));
      }
      stream.push(sse("content_block_delta", { type: "content_block_delta", index, delta: { type: "signature_delta", signature: SIGNATURE } }));
      stream.push(sse("content_block_stop", { type: "content_block_stop", index }));
      stream.push(sse("ping", { type: "ping" }));
      index++;
    }
    for (const block of blocks) {
      const started = block.type === "tool_use" ? { ...block, input: {} } : { ...block, text: "" };
      stream.push(sse("content_block_start", { type: "content_block_start", index, content_block: started }));
      const deltas =
        block.type === "tool_use"
          ? pieces(JSON.stringify(block.input), harsh).map((partial_json) => ({ type: "input_json_delta", partial_json }))
          : pieces(block.text, harsh).map((text) => ({ type: "text_delta", text }));
      for (const delta of deltas) stream.push(sse("content_block_delta", { type: "content_block_delta", index, delta }));
      stream.push(sse("content_block_stop", { type: "content_block_stop", index }));
      index++;
    }
    stream.push(
      sse("message_delta", {
        type: "message_delta",
        delta: { stop_reason: stopReason, stop_sequence: null },
        usage: { output_tokens: usage.output },
      }),
      sse("message_stop", { type: "message_stop" }),
    );
    return { whole: message, stream };
  },

  chat(answer, model, { harsh, id, usage, nullCall }) {
    const calls = (answer.kind === "call" ? answer.calls : []).map((call) => ({
      id: call.id,
      type: "function",
      function: { name: call.name, arguments: JSON.stringify(call.input) },
    }));
    const finish = calls.length ? "tool_calls" : "stop";
    const tokens = { prompt_tokens: usage.input, completion_tokens: usage.output, total_tokens: usage.input + usage.output };
    const base = { id: `chatcmpl-${id}`, created: 1767225600, model };
    const none = nullCall ? { function_call: null } : {};
    const chunk = (delta, finishReason = null) =>
      sse(undefined, { ...base, object: "chat.completion.chunk", choices: [{ index: 0, delta: { ...delta, ...none }, finish_reason: finishReason }] });
    const stream = [chunk({ role: "assistant", content: calls.length ? null : "" })];
    if (harsh) for (const piece of pieces(THOUGHT, harsh)) stream.push(chunk({ reasoning_content: piece }));
    // Parallel calls as the vendor streams them: each call's id and name first, then its arguments in pieces.
    calls.forEach((call, index) => {
      stream.push(chunk({ tool_calls: [{ index, id: call.id, type: "function", function: { name: call.function.name, arguments: "" } }] }));
      for (const piece of pieces(call.function.arguments, harsh)) {
        stream.push(chunk({ tool_calls: [{ index, function: { arguments: piece } }] }));
      }
    });
    if (!calls.length) for (const piece of pieces(answer.text, harsh)) stream.push(chunk({ content: piece }));
    stream.push(chunk({}, finish), sse(undefined, { ...base, object: "chat.completion.chunk", choices: [], usage: tokens }), "data: [DONE]\n\n");
    return {
      whole: {
        ...base,
        object: "chat.completion",
        choices: [
          {
            index: 0,
            message: { role: "assistant", content: calls.length ? null : answer.text, ...(calls.length ? { tool_calls: calls } : {}), ...none },
            finish_reason: finish,
          },
        ],
        usage: tokens,
      },
      stream,
    };
  },

  responses(answer, model, { harsh, id, usage }) {
    const calls = answer.kind === "call" ? answer.calls : [];
    const items = calls.length
      ? calls.map((call, n) => ({
          type: "function_call",
          id: `fc_fake_${n}`,
          call_id: call.id,
          name: call.name,
          arguments: JSON.stringify(call.input),
          status: "completed",
        }))
      : [
          {
            type: "message",
            id: "msg_fake",
            role: "assistant",
            status: "completed",
            content: [{ type: "output_text", text: answer.text, annotations: [] }],
          },
        ];
    const reasoning = harsh
      ? [{ type: "reasoning", id: "rs_fake", summary: [{ type: "summary_text", text: THOUGHT }], encrypted_content: SIGNATURE }]
      : [];
    const output = [...reasoning, ...items];
    const response = (status, out) => ({
      id: `resp_${id}`,
      object: "response",
      created_at: 1767225600,
      status,
      model,
      output: out,
      usage:
        status === "completed"
          ? {
              input_tokens: usage.input,
              output_tokens: usage.output,
              total_tokens: usage.input + usage.output,
              input_tokens_details: { cached_tokens: 0 },
              output_tokens_details: { reasoning_tokens: 0 },
            }
          : null,
    });
    let sequence = 0;
    const event = (type, fields) => sse(type, { type, sequence_number: sequence++, ...fields });
    const stream = [
      event("response.created", { response: response("in_progress", []) }),
      event("response.in_progress", { response: response("in_progress", []) }),
    ];
    output.forEach((item, output_index) => {
      if (item.type === "reasoning") {
        stream.push(event("response.output_item.added", { output_index, item: { ...item, summary: [] } }));
        stream.push(event("response.reasoning_summary_part.added", { output_index, item_id: item.id, summary_index: 0, part: { type: "summary_text", text: "" } }));
        for (const delta of pieces(THOUGHT, harsh)) {
          stream.push(event("response.reasoning_summary_text.delta", { output_index, item_id: item.id, summary_index: 0, delta }));
        }
        stream.push(event("response.reasoning_summary_text.done", { output_index, item_id: item.id, summary_index: 0, text: THOUGHT }));
        stream.push(event("response.reasoning_summary_part.done", { output_index, item_id: item.id, summary_index: 0, part: item.summary[0] }));
      } else if (item.type === "function_call") {
        stream.push(event("response.output_item.added", { output_index, item: { ...item, arguments: "", status: "in_progress" } }));
        for (const delta of pieces(item.arguments, harsh)) {
          stream.push(event("response.function_call_arguments.delta", { output_index, item_id: item.id, delta }));
        }
        stream.push(event("response.function_call_arguments.done", { output_index, item_id: item.id, arguments: item.arguments }));
      } else {
        stream.push(event("response.output_item.added", { output_index, item: { ...item, content: [], status: "in_progress" } }));
        stream.push(
          event("response.content_part.added", {
            output_index,
            item_id: item.id,
            content_index: 0,
            part: { type: "output_text", text: "", annotations: [] },
          }),
        );
        for (const delta of pieces(answer.text, harsh)) {
          stream.push(event("response.output_text.delta", { output_index, item_id: item.id, content_index: 0, delta }));
        }
        stream.push(event("response.output_text.done", { output_index, item_id: item.id, content_index: 0, text: answer.text }));
        stream.push(event("response.content_part.done", { output_index, item_id: item.id, content_index: 0, part: item.content[0] }));
      }
      stream.push(event("response.output_item.done", { output_index, item }));
    });
    stream.push(event("response.completed", { response: response("completed", output) }));
    return { whole: response("completed", output), stream };
  },

  gemini(answer, model, { harsh, id, usage }) {
    const calls = answer.kind === "call" ? answer.calls : [];
    const parts = calls.length
      ? calls.map((call) => ({ functionCall: { name: call.name, args: call.input } }))
      : [{ text: answer.text }];
    const usageMetadata = { promptTokenCount: usage.input, candidatesTokenCount: usage.output, totalTokenCount: usage.input + usage.output };
    const whole = {
      candidates: [{ content: { role: "model", parts }, finishReason: "STOP", index: 0 }],
      usageMetadata,
      modelVersion: model,
      responseId: id,
    };
    if (!harsh) return { whole, stream: [sse(undefined, whole)] };
    const chunk = (chunkParts, end) => ({
      candidates: [{ content: { role: "model", parts: chunkParts }, ...(end ? { finishReason: "STOP" } : {}), index: 0 }],
      ...(end ? { usageMetadata } : {}),
      modelVersion: model,
      responseId: id,
    });
    const stream = [sse(undefined, chunk([{ text: THOUGHT, thought: true, thoughtSignature: SIGNATURE }]))];
    if (calls.length) {
      stream.push(sse(undefined, chunk(parts, true)));
    } else {
      const texts = pieces(answer.text, harsh);
      texts.forEach((piece, n) => stream.push(sse(undefined, chunk([{ text: piece }], n === texts.length - 1))));
    }
    return { whole, stream };
  },
};
