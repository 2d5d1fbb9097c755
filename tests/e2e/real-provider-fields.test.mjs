// The provider form's fields checked against the real tools: a provider made from an address, key and model
// alone (as the form writes them, through the core's commands), or those fields written over a shape the tool's
// users keep, is switched to; the real Claude Code, Codex, Gemini CLI and Pi then reach that address with
// that key and ask that model.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";
import { KEY, runClient, withDriver } from "./support/real-clients.mjs";

const clientFormat = { claude: "anthropic", codex: "responses", gemini: "gemini" };

// `settings`: what the fields are written over; `path`: what the address has after the fake's root.
const cells = [
  { app: "claude", label: "a new provider", settings: {}, path: "", model: "claude-sonnet-4-5" },
  { app: "claude", label: "a key kept as ANTHROPIC_API_KEY", settings: { env: { ANTHROPIC_API_KEY: "sk-old", ANTHROPIC_BASE_URL: "https://old.example" } }, path: "", model: "claude-sonnet-4-5" },
  { app: "gemini", label: "a new provider", settings: {}, path: "", model: "gemini-2.5-pro" },
  { app: "codex", label: "a new provider, a table of its own", settings: {}, path: "/v1", model: "gpt-5.1-fields" },
  { app: "codex", label: "Codex's own provider", settings: { auth: { OPENAI_API_KEY: "sk-old" }, config: 'model = "gpt-5"\n' }, path: "/v1", model: "gpt-5.1-fields" },
];

describe("a provider written from the form's fields is used by the real tool", { concurrency: 3 }, () => {
  for (const cell of cells) {
    test(`${cell.app}: ${cell.label}`, async () => {
      const provider = await FakeProvider.start({ key: KEY });
      try {
        await withDriver(async (driver) => {
          const fields = { url: provider.url + cell.path, key: KEY, model: cell.model };
          const settingsConfig = await driver.call("write_provider_fields", { app: cell.app, settings: cell.settings, fields, id: "fields", name: "Fields" });
          const [read] = await driver.call("read_provider_fields", { app: cell.app, settings: [settingsConfig] });
          assert.deepEqual({ url: read.url, key: read.key, model: read.model }, fields);
          assert.equal(await driver.call("add_provider", { app: cell.app, provider: { id: "fields", name: "Fields", settingsConfig } }), true);
          await driver.call("switch_provider", { app: cell.app, id: "fields" });
          const run = await runClient(cell.app, driver.home, [provider]);
          const detail = `${run.output}\n${JSON.stringify(settingsConfig)}\n${JSON.stringify(provider.requests.map(({ path, status, model }) => ({ path, status, model })))}`;
          assert.equal(run.code, 0, detail);
          assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
          const served = provider.served(clientFormat[cell.app]);
          assert.ok(served.length > 0, detail);
          assert.ok(served.some((request) => request.model === cell.model), detail);
        });
      } finally {
        await provider.close();
      }
    });
  }
});

// Wherever a provider declares its format, the window's record and the switch read the same one.
test("the format a provider declares reads the same for the window and the switch, wherever it is declared", async () => {
  await withDriver(async (driver) => {
    const env = { ANTHROPIC_BASE_URL: "http://127.0.0.1:9/v1", ANTHROPIC_AUTH_TOKEN: KEY };
    const declarations = [
      { id: "in-meta", settingsConfig: { env }, meta: { apiFormat: "openai_chat" } },
      { id: "in-settings", settingsConfig: { env, api_format: "openai_chat" } },
      { id: "by-name", settingsConfig: { env, apiFormat: "Chat" } },
    ];
    for (const { id, settingsConfig, meta } of declarations) {
      const [read] = await driver.call("read_provider_fields", { app: "claude", settings: [settingsConfig], metas: [meta ?? null] });
      assert.equal(read.format, "openai_chat", id);
      assert.equal(await driver.call("add_provider", { app: "claude", provider: { id, name: id, settingsConfig, ...(meta ? { meta } : {}) } }), true);
      const { warnings } = await driver.call("switch_provider", { app: "claude", id });
      assert.deepEqual(warnings, [{ kind: "format_needs_takeover", params: { format: "openai_chat" }, detail: "" }], id);
    }
  });
});

// Pi sends a model's requests to the model's own address where it names one, not to its provider's: the form
// shows and writes that address, and the stream check reaches it, where the real Pi sends its turn.
test("pi: a model at an address of its own is shown, written and checked where the real Pi sends it", async () => {
  const model = await FakeProvider.start({ key: KEY });
  const entry = await FakeProvider.start({ key: KEY });
  try {
    await withDriver(async (driver) => {
      const settings = { baseUrl: `${entry.url}/v1`, apiKey: "sk-old", api: "openai-completions", models: [{ id: "fake-model", baseUrl: "https://old.example/v1" }] };
      const fields = { url: `${model.url}/v1`, key: KEY, model: "fake-model" };
      const settingsConfig = await driver.call("write_provider_fields", { app: "pi", settings, fields, id: "fake", name: "Fake" });
      const [read] = await driver.call("read_provider_fields", { app: "pi", settings: [settingsConfig] });
      assert.deepEqual({ url: read.url, key: read.key, model: read.model }, fields);
      assert.equal(await driver.call("add_provider", { app: "pi", provider: { id: "fake", name: "Fake", settingsConfig } }), true);
      await driver.call("switch_provider", { app: "pi", id: "fake" });
      const run = await runClient("pi", driver.home, [model]);
      const detail = `${run.output}\n${JSON.stringify(settingsConfig)}\n${JSON.stringify([model, entry].map((p) => p.requests.map(({ method, path, status }) => ({ method, path, status }))))}`;
      assert.equal(run.code, 0, detail);
      assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
      assert.ok(model.served("chat").length > 0, detail);

      const checked = await driver.call("stream_check_provider", { appType: "pi", providerId: "fake" });
      assert.equal(checked.success, true, JSON.stringify(checked));
      assert.ok(model.requests.some((request) => request.method === "GET" && request.path === "/v1"), detail);
      assert.deepEqual(entry.requests, [], detail);
    });
  } finally {
    await model.close();
    await entry.close();
  }
});
