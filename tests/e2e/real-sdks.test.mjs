// The vendors' SDKs read our converted streams: each rebuilds the same final message (the tool call, then
// the answer) that it would get from a provider of its own format. Also shows that the fake provider
// refuses what a real one would, so that a turn passing through it means something.
import assert from "node:assert/strict";
import { test } from "node:test";

import Anthropic from "@anthropic-ai/sdk";
import OpenAI from "openai";

import { Driver, requireProxy } from "./support/driver.mjs";
import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";

const KEY = "sk-sdk-right-key";
await requireProxy(["start_proxy_server", "update_proxy_config"]);

const weather = {
  name: "get_weather",
  description: "The weather in a city",
  schema: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
};

test("the fake provider refuses a wrong key and a tool result without its call, in every format", async () => {
  const provider = await FakeProvider.start({ key: KEY });
  try {
    const post = (path, body, headers = {}) =>
      fetch(`${provider.url}${path}`, {
        method: "POST",
        headers: { "content-type": "application/json", ...headers },
        body: JSON.stringify(body),
      }).then(async (r) => ({ status: r.status, body: await r.json() }));
    const cases = [
      {
        path: "/v1/messages",
        auth: { "x-api-key": KEY },
        orphan: { model: "m", max_tokens: 10, messages: [{ role: "user", content: [{ type: "tool_result", tool_use_id: "toolu_x", content: "1" }] }] },
      },
      {
        path: "/v1/chat/completions",
        auth: { authorization: `Bearer ${KEY}` },
        orphan: { model: "m", messages: [{ role: "user", content: "hi" }, { role: "tool", tool_call_id: "call_x", content: "1" }] },
      },
      {
        path: "/v1/responses",
        auth: { authorization: `Bearer ${KEY}` },
        orphan: { model: "m", input: [{ type: "function_call_output", call_id: "call_x", output: "1" }] },
      },
      {
        path: "/v1beta/models/gemini-2.5-pro:generateContent",
        auth: { "x-goog-api-key": KEY },
        orphan: { contents: [{ role: "user", parts: [{ functionResponse: { name: "get_weather", response: { ok: 1 } } }] }] },
      },
    ];
    for (const { path, auth, orphan } of cases) {
      assert.equal((await post(path, orphan, { authorization: "Bearer sk-wrong", "x-api-key": "sk-wrong", "x-goog-api-key": "sk-wrong" })).status, 401, path);
      const refused = await post(path, orphan, auth);
      assert.equal(refused.status, 400, path);
      assert.match(JSON.stringify(refused.body), /No tool call found/, path);
    }
  } finally {
    await provider.close();
  }
});

/** A driver whose proxy runs, with the app's current provider at the fake one in `apiFormat`. */
async function proxyTo(app, provider, apiFormat) {
  const driver = await Driver.start();
  const settingsConfig =
    app === "claude"
      ? { env: { ANTHROPIC_BASE_URL: provider.url, ANTHROPIC_AUTH_TOKEN: KEY } }
      : {
          auth: { OPENAI_API_KEY: KEY },
          config: `model_provider = "fake"\nmodel = "gpt-5"\n\n[model_providers.fake]\nname = "fake"\nbase_url = "${provider.url}/v1"\nwire_api = "responses"\n`,
        };
  await driver.call("add_provider", { app, provider: { id: "fake", name: "Fake", settingsConfig, meta: { apiFormat } } });
  await driver.call("switch_provider", { app, id: "fake" });
  const config = await driver.call("get_proxy_config");
  await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
  const { port } = await driver.call("start_proxy_server");
  return { driver, url: `http://127.0.0.1:${port}` };
}

for (const apiFormat of ["openai_chat", "openai_responses", "gemini_native"]) {
  test(`the Anthropic SDK rebuilds a tool turn streamed from an ${apiFormat} provider`, async () => {
    const provider = await FakeProvider.start({ key: KEY });
    const { driver, url } = await proxyTo("claude", provider, apiFormat);
    try {
      const client = new Anthropic({ baseURL: url, apiKey: "PROXY_MANAGED", maxRetries: 0 });
      const tools = [{ name: weather.name, description: weather.description, input_schema: weather.schema }];
      const messages = [{ role: "user", content: "Weather in Paris?" }];
      const first = await client.messages.stream({ model: "claude-sonnet-4-5", max_tokens: 256, tools, messages }).finalMessage();
      assert.equal(first.stop_reason, "tool_use");
      const call = first.content.find((block) => block.type === "tool_use");
      assert.deepEqual({ name: call.name, input: call.input }, { name: "get_weather", input: { city: "Paris" } });
      assert.ok(call.id, "the call has an id to answer");

      messages.push({ role: "assistant", content: first.content });
      messages.push({ role: "user", content: [{ type: "tool_result", tool_use_id: call.id, content: "sunny" }] });
      const second = await client.messages.stream({ model: "claude-sonnet-4-5", max_tokens: 256, tools, messages }).finalMessage();
      assert.equal(second.stop_reason, "end_turn");
      assert.deepEqual(second.content.map((b) => b.type === "text" && b.text).filter(Boolean), [FINAL_ANSWER]);
      assert.ok(second.usage.output_tokens > 0);
      assert.ok(provider.requests.at(-1).toolResults.some((result) => result.includes("sunny")));
    } finally {
      await driver.quit();
      await provider.close();
    }
  });
}

for (const apiFormat of ["openai_chat", "anthropic"]) {
  test(`the OpenAI SDK rebuilds a Responses tool turn streamed from an ${apiFormat} provider`, async () => {
    const provider = await FakeProvider.start({ key: KEY });
    const { driver, url } = await proxyTo("codex", provider, apiFormat);
    try {
      const client = new OpenAI({ baseURL: `${url}/v1`, apiKey: "PROXY_MANAGED", maxRetries: 0 });
      const tools = [{ type: "function", name: weather.name, description: weather.description, parameters: weather.schema, strict: false }];
      const input = [{ role: "user", content: "Weather in Paris?" }];
      const first = await client.responses.stream({ model: "gpt-5", tools, input }).finalResponse();
      const call = first.output.find((item) => item.type === "function_call");
      assert.ok(call, JSON.stringify(first.output));
      assert.deepEqual({ name: call.name, args: JSON.parse(call.arguments) }, { name: "get_weather", args: { city: "Paris" } });

      input.push(call, { type: "function_call_output", call_id: call.call_id, output: "sunny" });
      const second = await client.responses.stream({ model: "gpt-5", tools, input }).finalResponse();
      assert.equal(second.output_text, FINAL_ANSWER);
      assert.equal(second.status, "completed");
      assert.ok(provider.requests.at(-1).toolResults.some((result) => result.includes("sunny")));
    } finally {
      await driver.quit();
      await provider.close();
    }
  });
}

// Codex sends a tool's output without the call it answers when the call came from a Chat provider: the proxy
// puts the call it recorded from its own answer (whole or streamed) back in front of the output, which the
// provider would refuse alone.
for (const streamed of [true, false]) {
  test(`a Codex turn that sends a tool output alone is completed from the ${streamed ? "streamed" : "whole"} answer before it`, async () => {
    const provider = await FakeProvider.start({ key: KEY });
    const { driver, url } = await proxyTo("codex", provider, "openai_chat");
    try {
      const client = new OpenAI({ baseURL: `${url}/v1`, apiKey: "PROXY_MANAGED", maxRetries: 0 });
      const tools = [{ type: "function", name: weather.name, description: weather.description, parameters: weather.schema, strict: false }];
      const question = { role: "user", content: "Weather in Paris?" };
      const first = streamed
        ? await client.responses.stream({ model: "gpt-5", tools, input: [question] }).finalResponse()
        : await client.responses.create({ model: "gpt-5", tools, input: [question] });
      const call = first.output.find((item) => item.type === "function_call");
      assert.ok(call, JSON.stringify(first.output));

      const second = await client.responses.create({ model: "gpt-5", tools, input: [question, { type: "function_call_output", call_id: call.call_id, output: "sunny" }] });
      assert.equal(second.output_text, FINAL_ANSWER);
      const sent = provider.requests.at(-1);
      assert.ok(sent.toolResults.some((result) => result.includes("sunny")));
      assert.equal(sent.status, 200);
      const restored = sent.body.messages.find((message) => message.role === "assistant" && message.tool_calls);
      assert.deepEqual(restored?.tool_calls.map((c) => [c.id, c.function.name]), [[call.call_id, "get_weather"]], JSON.stringify(sent.body.messages));
    } finally {
      await driver.quit();
      await provider.close();
    }
  });
}
