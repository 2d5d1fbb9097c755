// Each tool on a home the user set up by hand: the first start imports it, and adding, switching and
// removing providers rewrite the tool's own files while keeping what the user changed there.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { Driver } from "./support/driver.mjs";

function homeWith(files) {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(home, path)), { recursive: true });
    writeFileSync(join(home, path), text);
  }
  return home;
}

const read = (home, path) => readFileSync(join(home, path), "utf8");

const grokConfig = (key, url) => `# my Grok setup
[models]
default = "fast"

[model.fast]
model = "grok-code"
base_url = "${url}"
name = "Fast"
api_key = "${key}"
api_backend = "responses"
context_window = 256000
`;

const codexConfig = (url) => `# my Codex setup
model_provider = "relay"
model = "gpt-5"

[model_providers.relay]
name = "relay"
base_url = "${url}"
wire_api = "responses"
`;

// What each tool starts with, what another provider looks like, and how to tell from the files which one
// is live. `handEdit` changes the live files the way a user would; `kept` checks that it survived.
const tools = [
  {
    app: "claude",
    files: {
      ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example" } }),
    },
    other: { env: { ANTHROPIC_AUTH_TOKEN: "other-key", ANTHROPIC_BASE_URL: "https://other.example" } },
    liveKey: (home) => JSON.parse(read(home, ".claude/settings.json")).env.ANTHROPIC_AUTH_TOKEN,
    handEdit: (home) => {
      const settings = JSON.parse(read(home, ".claude/settings.json"));
      settings.permissions = { allow: ["Bash"] };
      writeFileSync(join(home, ".claude/settings.json"), JSON.stringify(settings));
    },
    kept: (home) => assert.deepEqual(JSON.parse(read(home, ".claude/settings.json")).permissions, { allow: ["Bash"] }),
  },
  {
    app: "codex",
    files: {
      ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }),
      ".codex/config.toml": codexConfig("https://hand.example/v1"),
    },
    other: { auth: { OPENAI_API_KEY: "other-key" }, config: codexConfig("https://other.example/v1") },
    // A third-party key may live in auth.json or as the provider table's bearer token.
    liveKey: (home) =>
      existsSync(join(home, ".codex/auth.json"))
        ? JSON.parse(read(home, ".codex/auth.json")).OPENAI_API_KEY
        : /experimental_bearer_token = "(.*)"/.exec(read(home, ".codex/config.toml"))?.[1],
    handEdit: (home) => writeFileSync(join(home, ".codex/config.toml"), read(home, ".codex/config.toml") + "\n# my note\nhide_agent_reasoning = true\n"),
    kept: (home) => assert.match(read(home, ".codex/config.toml"), /hide_agent_reasoning = true/),
  },
  {
    app: "gemini",
    files: {
      ".gemini/.env": "GEMINI_API_KEY=hand-key\nGOOGLE_GEMINI_BASE_URL=https://hand.example\n",
      ".gemini/settings.json": JSON.stringify({ theme: "Dracula" }),
    },
    other: { env: { GEMINI_API_KEY: "other-key", GOOGLE_GEMINI_BASE_URL: "https://other.example" }, config: {} },
    liveKey: (home) => /GEMINI_API_KEY=(.*)/.exec(read(home, ".gemini/.env"))[1],
    handEdit: (home) => writeFileSync(join(home, ".gemini/.env"), read(home, ".gemini/.env") + "GEMINI_MODEL=gemini-2.5-pro\n"),
    kept: (home) => {
      assert.match(read(home, ".gemini/.env"), /GEMINI_MODEL=gemini-2.5-pro/);
      assert.equal(JSON.parse(read(home, ".gemini/settings.json")).theme, "Dracula");
    },
  },
  {
    app: "grokbuild",
    files: { ".grok/config.toml": grokConfig("hand-key", "https://hand.example/v1") },
    other: { config: grokConfig("other-key", "https://other.example/v1") },
    liveKey: (home) => /api_key = "(.*)"/.exec(read(home, ".grok/config.toml"))[1],
    handEdit: (home) => writeFileSync(join(home, ".grok/config.toml"), read(home, ".grok/config.toml") + "\n[ui]\ntheme = \"night\"\n"),
    kept: (home) => assert.match(read(home, ".grok/config.toml"), /theme = "night"/),
  },
];

for (const tool of tools) {
  test(`${tool.app}: import, add, switch, switch back and remove keep the user's own edits`, async () => {
    const home = homeWith(tool.files);
    const driver = await Driver.start({ home });
    try {
      const imported = await driver.call("get_providers", { app: tool.app });
      assert.ok(imported.default, `the hand-written ${tool.app} files were imported`);
      assert.equal(await driver.call("get_current_provider", { app: tool.app }), "default");

      assert.equal(await driver.call("add_provider", { app: tool.app, provider: { id: "other", name: "Other", settingsConfig: tool.other } }), true);
      assert.equal(tool.liveKey(home), "hand-key", "adding a second provider leaves the live files alone");

      tool.handEdit(home);
      assert.deepEqual(await driver.call("switch_provider", { app: tool.app, id: "other" }), { warnings: [] });
      assert.equal(tool.liveKey(home), "other-key");
      assert.equal(await driver.call("get_current_provider", { app: tool.app }), "other");

      assert.deepEqual(await driver.call("switch_provider", { app: tool.app, id: "default" }), { warnings: [] });
      assert.equal(tool.liveKey(home), "hand-key");
      tool.kept(home);

      await assert.rejects(driver.call("delete_provider", { app: tool.app, id: "default" }), /无法删除当前正在使用的供应商/);
      assert.equal(await driver.call("delete_provider", { app: tool.app, id: "other" }), true);
      assert.deepEqual(Object.keys(await driver.call("get_providers", { app: tool.app })).filter((id) => !id.endsWith("-official")), ["default"]);
      assert.equal(tool.liveKey(home), "hand-key");
    } finally {
      await driver.quit();
    }
  });
}

test("snippets and configuration folders through the driver", async () => {
  const home = homeWith({ ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "hand-key" } }) });
  const driver = await Driver.start({ home });
  try {
    assert.deepEqual(await driver.call("get_config_status", { app: "claude" }), { exists: true, path: join(home, ".claude/settings.json") });
    assert.equal((await driver.call("get_config_status", { app: "gemini" })).exists, false);
    await assert.rejects(driver.call("set_common_config_snippet", { appType: "claude", snippet: "[]" }), /JSON/);
    assert.equal(await driver.call("get_common_config_snippet", { appType: "claude" }), null);
    assert.equal(
      await driver.call("update_toml_common_config_snippet", { configToml: "model = \"a\"\n", snippetToml: "x = 1\n", enabled: true }),
      "model = \"a\"\nx = 1\n",
    );
    await assert.rejects(driver.call("get_providers", { app: "nope" }), /unsupported_app|nope/);
  } finally {
    await driver.quit();
  }
});
