// A fake model provider on 127.0.0.1, port 0, for the end-to-end tests with real clients. It speaks
// Anthropic Messages, OpenAI Chat Completions, OpenAI Responses and Gemini, whole and streamed. Offered
// tools, it asks for one tool call; handed that call's result, it answers with `FINAL_ANSWER`. Like a real
// provider it refuses a wrong key and a tool result without its call, and it tells what it received.
import { createServer } from "node:http";

export const FINAL_ANSWER = "The fake provider got the tool's result.";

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

  constructor({ key = "sk-fake-key", file = "/dev/null", failWith, tool } = {}) {
    this.key = key;
    this.file = file;
    this.failWith = failWith;
    this.chooseTool = tool ?? ((tools) => chooseToolCall(tools, { file: this.file }));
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

    const reader = readers[format];
    const conversation = reader.conversation(body);
    const orphan = findOrphanResult(conversation);
    if (orphan) return reply(400, errorBody(format, 400, orphan));

    record.toolNames = reader.tools(body).map((t) => t.name);
    record.toolResults = conversation.filter((item) => item.kind === "result").map((item) => item.text);
    const answer = this.decide(format, body, conversation, reader.tools(body));
    record.answered = answer.kind;

    const events = writers[format](answer, record.model ?? "fake-model");
    if (record.stream && format === "gemini" && url.searchParams.get("alt") !== "sse") {
      return reply(200, [events.whole]); // Gemini streams a JSON array unless asked for events
    }
    if (record.stream) {
      record.status = 200;
      response.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      for (const event of events.stream) response.write(event);
      return response.end();
    }
    reply(200, events.whole);
  }

  /** A tool call when none was made yet and one fits, else the final text. */
  decide(format, body, conversation, tools) {
    const last = conversation.at(-1);
    if (last?.kind === "result") return { kind: "text", text: FINAL_ANSWER };
    const madeCall = conversation.some((item) => item.kind === "call");
    if (format === "gemini" && wantsJson(body)) return { kind: "text", text: JSON.stringify(jsonReply) };
    if (!madeCall && tools.length > 0) {
      const call = this.chooseTool(tools);
      if (call) return { kind: "call", id: `call_fake_${this.nextCall++}`, ...call };
    }
    return { kind: "text", text: "Ready." };
  }
}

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
const usage = { input: 11, output: 7 };
// Each answer has an id of its own, as the vendor's have.
let answers = 0;

// Each writer gives an answer whole and as the events of a stream.
const writers = {
  anthropic(answer, model) {
    const block =
      answer.kind === "call"
        ? { type: "tool_use", id: answer.id, name: answer.name, input: answer.input }
        : { type: "text", text: answer.text };
    const stopReason = answer.kind === "call" ? "tool_use" : "end_turn";
    const message = {
      id: `msg_fake_${++answers}`,
      type: "message",
      role: "assistant",
      model,
      content: [block],
      stop_reason: stopReason,
      stop_sequence: null,
      usage: { input_tokens: usage.input, output_tokens: usage.output },
    };
    const started = { ...block, ...(answer.kind === "call" ? { input: {} } : { text: "" }) };
    const delta =
      answer.kind === "call"
        ? { type: "input_json_delta", partial_json: JSON.stringify(answer.input) }
        : { type: "text_delta", text: answer.text };
    return {
      whole: message,
      stream: [
        sse("message_start", {
          type: "message_start",
          message: { ...message, content: [], stop_reason: null, usage: { input_tokens: usage.input, output_tokens: 1 } },
        }),
        sse("content_block_start", { type: "content_block_start", index: 0, content_block: started }),
        sse("content_block_delta", { type: "content_block_delta", index: 0, delta }),
        sse("content_block_stop", { type: "content_block_stop", index: 0 }),
        sse("message_delta", {
          type: "message_delta",
          delta: { stop_reason: stopReason, stop_sequence: null },
          usage: { output_tokens: usage.output },
        }),
        sse("message_stop", { type: "message_stop" }),
      ],
    };
  },

  chat(answer, model) {
    const call =
      answer.kind === "call"
        ? { id: answer.id, type: "function", function: { name: answer.name, arguments: JSON.stringify(answer.input) } }
        : undefined;
    const finish = call ? "tool_calls" : "stop";
    const tokens = { prompt_tokens: usage.input, completion_tokens: usage.output, total_tokens: usage.input + usage.output };
    const base = { id: "chatcmpl-fake", created: 1767225600, model };
    const chunk = (delta, finishReason = null) =>
      sse(undefined, { ...base, object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: finishReason }] });
    return {
      whole: {
        ...base,
        object: "chat.completion",
        choices: [
          {
            index: 0,
            message: { role: "assistant", content: call ? null : answer.text, ...(call ? { tool_calls: [call] } : {}) },
            finish_reason: finish,
          },
        ],
        usage: tokens,
      },
      stream: [
        chunk({ role: "assistant", content: call ? null : "" }),
        call
          ? chunk({ tool_calls: [{ index: 0, ...call }] })
          : chunk({ content: answer.text }),
        chunk({}, finish),
        sse(undefined, { ...base, object: "chat.completion.chunk", choices: [], usage: tokens }),
        "data: [DONE]\n\n",
      ],
    };
  },

  responses(answer, model) {
    const item =
      answer.kind === "call"
        ? {
            type: "function_call",
            id: "fc_fake",
            call_id: answer.id,
            name: answer.name,
            arguments: JSON.stringify(answer.input),
            status: "completed",
          }
        : {
            type: "message",
            id: `msg_fake_${++answers}`,
            role: "assistant",
            status: "completed",
            content: [{ type: "output_text", text: answer.text, annotations: [] }],
          };
    const response = (status, output) => ({
      id: "resp_fake",
      object: "response",
      created_at: 1767225600,
      status,
      model,
      output,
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
    const middle =
      answer.kind === "call"
        ? [
            event("response.output_item.added", { output_index: 0, item: { ...item, arguments: "", status: "in_progress" } }),
            event("response.function_call_arguments.delta", { output_index: 0, item_id: item.id, delta: item.arguments }),
            event("response.function_call_arguments.done", { output_index: 0, item_id: item.id, arguments: item.arguments }),
          ]
        : [
            event("response.output_item.added", { output_index: 0, item: { ...item, content: [], status: "in_progress" } }),
            event("response.content_part.added", {
              output_index: 0,
              item_id: item.id,
              content_index: 0,
              part: { type: "output_text", text: "", annotations: [] },
            }),
            event("response.output_text.delta", { output_index: 0, item_id: item.id, content_index: 0, delta: answer.text }),
            event("response.output_text.done", { output_index: 0, item_id: item.id, content_index: 0, text: answer.text }),
            event("response.content_part.done", { output_index: 0, item_id: item.id, content_index: 0, part: item.content[0] }),
          ];
    return {
      whole: response("completed", [item]),
      stream: [
        event("response.created", { response: response("in_progress", []) }),
        event("response.in_progress", { response: response("in_progress", []) }),
        ...middle,
        event("response.output_item.done", { output_index: 0, item }),
        event("response.completed", { response: response("completed", [item]) }),
      ],
    };
  },

  gemini(answer, model) {
    const part = answer.kind === "call" ? { functionCall: { name: answer.name, args: answer.input } } : { text: answer.text };
    const whole = {
      candidates: [{ content: { role: "model", parts: [part] }, finishReason: "STOP", index: 0 }],
      usageMetadata: { promptTokenCount: usage.input, candidatesTokenCount: usage.output, totalTokenCount: usage.input + usage.output },
      modelVersion: model,
    };
    return { whole, stream: [sse(undefined, whole)] };
  },
};
