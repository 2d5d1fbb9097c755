// OpenCode, OpenClaw and Hermes list several providers at once: a switch adds one beside the others, and
// the user's own entries and keys stay.
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";

const read = (home, path) => readFileSync(join(home, path), "utf8");

const tools = [
  {
    app: "opencode",
    file: ".config/opencode/opencode.json",
    text: JSON.stringify({
      $schema: "https://opencode.ai/config.json",
      theme: "night",
      provider: {
        hand: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "https://hand.example", apiKey: "hand-key" }, models: { m: { name: "M", limit: { context: 1, output: 2, extra: 3 } } }, keepMe: true },
      },
    }),
    other: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "https://other.example", apiKey: "other-key" }, models: { o: { name: "O" } } },
    ids: (home) => Object.keys(JSON.parse(read(home, ".config/opencode/opencode.json")).provider),
    kept: (home) => {
      const config = JSON.parse(read(home, ".config/opencode/opencode.json"));
      assert.equal(config.theme, "night");
      assert.equal(config.provider.hand.keepMe, true);
      assert.equal(config.provider.hand.models.m.limit.extra, 3);
    },
  },
  {
    app: "openclaw",
    file: ".openclaw/openclaw.json",
    text: `// my OpenClaw setup
{
  models: {
    providers: {
      hand: { baseUrl: "https://hand.example", apiKey: "hand-key", api: "openai-completions", models: [{ id: "m", name: "Hand M" }] },
    },
  },
  agents: { defaults: { workspace: "~/work" } },
}
`,
    other: { baseUrl: "https://other.example", apiKey: "other-key", api: "openai-completions", models: [{ id: "o", name: "O" }] },
    ids: (home) => [...read(home, ".openclaw/openclaw.json").matchAll(/^ {6}"?(\w+)"?: \{/gm)].map((m) => m[1]),
    kept: (home) => {
      const text = read(home, ".openclaw/openclaw.json");
      assert.match(text, /my OpenClaw setup/);
      assert.match(text, /workspace/);
    },
  },
  {
    app: "hermes",
    file: ".hermes/config.yaml",
    text: "# my Hermes setup\nmodel:\n  default: m\ncustom_providers:\n  - name: hand\n    base_url: https://hand.example\n    api_key: hand-key\n    note: mine\n",
    other: { base_url: "https://other.example", api_key: "other-key", models: [{ id: "o" }] },
    ids: (home) => [...read(home, ".hermes/config.yaml").matchAll(/^\s*(?:- )?name: (\w+)$/gm)].map((m) => m[1]),
    kept: (home) => {
      const text = read(home, ".hermes/config.yaml");
      assert.match(text, /# my Hermes setup/);
      assert.match(text, /note: mine/);
    },
  },
];

for (const tool of tools) {
  test(`${tool.app}: import, add, switch, switch back and remove keep the other entries`, async () => {
    const home = homeWith({ [tool.file]: tool.text });
    const driver = await Driver.start({ home });
    try {
      const imported = await driver.call("get_providers", { app: tool.app });
      assert.ok(imported.hand, `the hand-written ${tool.app} entry was imported`);
      assert.equal(imported.hand.meta.liveConfigManaged, true);

      await driver.call("add_provider", { app: tool.app, provider: { id: "other", name: "Other", settingsConfig: tool.other }, addToLive: false });
      assert.deepEqual(tool.ids(home), ["hand"], "a provider added without the live file stays out of it");

      const switched = await driver.call("switch_provider", { app: tool.app, id: "other" });
      assert.ok(Array.isArray(switched.warnings));
      assert.deepEqual(tool.ids(home).sort(), ["hand", "other"]);
      assert.match(read(home, tool.file), /other-key/);
      tool.kept(home);

      await driver.call("switch_provider", { app: tool.app, id: "hand" });
      assert.deepEqual(tool.ids(home).sort(), ["hand", "other"]);
      tool.kept(home);

      assert.equal(await driver.call("remove_provider_from_live_config", { app: tool.app, id: "other" }), true);
      assert.deepEqual(tool.ids(home), ["hand"]);
      assert.equal((await driver.call("get_providers", { app: tool.app })).other.meta.liveConfigManaged, false);
      assert.equal(await driver.call("delete_provider", { app: tool.app, id: "other" }), true);
      assert.equal((await driver.call("get_providers", { app: tool.app })).other, undefined);
      assert.match(read(home, tool.file), /hand-key/);
      tool.kept(home);
    } finally {
      await driver.quit();
    }
  });
}

test("opencode: switching to an OMO Slim provider writes its plugin file and takes the OMO plugin out", async () => {
  const home = homeWith({ ".config/opencode/opencode.json": JSON.stringify({ plugin: ["oh-my-openagent@latest"], theme: "night" }) });
  const driver = await Driver.start({ home });
  try {
    const provider = { id: "slim", name: "Slim", category: "omo-slim", settingsConfig: { agents: { a: { model: "m" } } } };
    await driver.call("add_provider", { app: "opencode", provider });
    assert.deepEqual(await driver.call("switch_provider", { app: "opencode", id: "slim" }), { warnings: [] });
    const config = JSON.parse(read(home, ".config/opencode/opencode.json"));
    assert.deepEqual(config.plugin, ["oh-my-opencode-slim@latest"]);
    assert.equal(config.theme, "night");
    assert.match(read(home, ".config/opencode/oh-my-opencode-slim.jsonc"), /"model": "m"/);
    assert.equal(await driver.call("delete_provider", { app: "opencode", id: "slim" }), true);
    assert.deepEqual(JSON.parse(read(home, ".config/opencode/opencode.json")).plugin ?? [], []);
  } finally {
    await driver.quit();
  }
});

test("opencode: a plugin file found at the first start becomes that plugin's provider, once", async () => {
  const home = homeWith({
    ".config/opencode/opencode.json": JSON.stringify({ theme: "night" }),
    ".config/opencode/oh-my-openagent.jsonc": '{\n  // mine\n  "agents": { "a": { "model": "m" } },\n  "theme": "dark"\n}\n',
  });
  try {
    for (let start = 0; start < 2; start++) {
      const driver = await Driver.start({ home });
      try {
        const plugins = Object.values(await driver.call("get_providers", { app: "opencode" })).filter((p) => p.category);
        assert.equal(plugins.length, 1);
        assert.equal(plugins[0].category, "omo");
        assert.match(plugins[0].name, /^Imported \d{4}-\d\d-\d\d \d\d:\d\d$/);
        assert.deepEqual(plugins[0].settingsConfig, { agents: { a: { model: "m" } }, otherFields: { theme: "dark" } });
        assert.equal(await driver.call("get_current_omo_provider_id"), plugins[0].id);
        const config = JSON.parse(read(home, ".config/opencode/opencode.json"));
        assert.deepEqual(config.plugin, ["oh-my-openagent@latest"]);
        assert.equal(config.theme, "night");
      } finally {
        await driver.quit();
      }
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("opencode: editing the current plugin provider rewrites its plugin file, editing another does not", async () => {
  const driver = await Driver.start();
  try {
    const provider = (id, model) => ({ id, name: id, category: "omo", settingsConfig: { agents: { a: { model } } } });
    await driver.call("add_provider", { app: "opencode", provider: provider("one", "m1") });
    await driver.call("add_provider", { app: "opencode", provider: provider("two", "m2") });
    await driver.call("switch_provider", { app: "opencode", id: "one" });
    const file = ".config/opencode/oh-my-openagent.jsonc";
    assert.match(read(driver.home, file), /"model": "m1"/);
    assert.deepEqual(await driver.call("update_provider", { app: "opencode", provider: provider("one", "edited") }), { warnings: [] });
    assert.match(read(driver.home, file), /"model": "edited"/);
    assert.deepEqual(await driver.call("update_provider", { app: "opencode", provider: provider("two", "other") }), { warnings: [] });
    assert.match(read(driver.home, file), /"model": "edited"/);
    const stored = await driver.call("get_providers", { app: "opencode" });
    assert.equal(stored.two.settingsConfig.agents.a.model, "other");
    assert.equal(await driver.call("get_current_omo_provider_id"), "one");
  } finally {
    await driver.quit();
  }
});
