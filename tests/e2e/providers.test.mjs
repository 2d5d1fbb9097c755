// Each tool on a home the user set up by hand: the first start imports it, and adding, switching and
// removing providers rewrite the tool's own files while keeping what the user changed there.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { serveVendors } from "./support/fake-vendor.mjs";
import { runToolCommand } from "./support/real-clients.mjs";
import { codexConfig as codexConfigFor, grokConfig as grokConfigFor } from "./support/taken_over_files.mjs";

const read = (home, path) => readFileSync(join(home, path), "utf8");

const grokConfig = (key, url) => `# my Grok setup\n${grokConfigFor(key, url)}`;

const codexConfig = (url) => `# my Codex setup\n${codexConfigFor(url)}`;

// A third-party key may live in auth.json or as the provider table's bearer token.
const codexKey = (home) =>
  existsSync(join(home, ".codex/auth.json"))
    ? JSON.parse(read(home, ".codex/auth.json")).OPENAI_API_KEY
    : /experimental_bearer_token = "(.*)"/.exec(read(home, ".codex/config.toml"))?.[1];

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
    liveKey: (home) => codexKey(home),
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

test("switches sent at once leave each tool on one provider, with its own key in the files", async () => {
  const home = homeWith(Object.assign({}, ...tools.map((tool) => tool.files)));
  const driver = await Driver.start({ home });
  try {
    for (const tool of tools) {
      await driver.call("add_provider", { app: tool.app, provider: { id: "other", name: "Other", settingsConfig: tool.other } });
    }
    const switches = [];
    for (let i = 0; i < 12; i++) {
      for (const tool of tools) switches.push(driver.call("switch_provider", { app: tool.app, id: i % 2 ? "other" : "default" }));
    }
    await Promise.all(switches);
    for (const tool of tools) {
      const current = await driver.call("get_current_provider", { app: tool.app });
      assert.equal(tool.liveKey(home), current === "other" ? "other-key" : "hand-key", tool.app);
      // Switching to the other one shows that neither took the other's key through a backfill.
      await driver.call("switch_provider", { app: tool.app, id: current === "other" ? "default" : "other" });
      assert.equal(tool.liveKey(home), current === "other" ? "hand-key" : "other-key", tool.app);
    }
  } finally {
    await driver.quit();
  }
});

test("codex: a provider bound to a ChatGPT account writes the account's login and never stores its tokens", async () => {
  const home = homeWith({
    ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }),
    ".codex/config.toml": codexConfig("https://hand.example/v1"),
  });
  const { server } = await serveVendors(home, mkdtempSync(join(tmpdir(), "quilvane-ca-")));
  const driver = await Driver.start({ home });
  const auth = () => JSON.parse(read(home, ".codex/auth.json"));
  const marker = join(home, ".quilvane", "codex_managed_oauth_live_auth.json");
  const stored = async (id) => (await driver.call("get_providers", { app: "codex" }))[id].settingsConfig;
  const bound = (id, accountId) => ({
    id, name: id, category: "official", settingsConfig: { auth: {}, config: "" },
    meta: { authBinding: { source: "managed_account", authProvider: "codex_oauth", accountId } },
  });
  try {
    const code = await driver.call("auth_start_login", { authProvider: "codex_oauth" });
    const account = await driver.call("auth_poll_for_account", { authProvider: "codex_oauth", deviceCode: code.device_code });
    await driver.call("add_provider", { app: "codex", provider: bound("chatgpt", account.id) });
    assert.equal(auth().OPENAI_API_KEY, "hand-key", "adding leaves the live login alone");

    assert.deepEqual(await driver.call("switch_provider", { app: "codex", id: "chatgpt" }), { warnings: [] });
    const login = auth();
    assert.equal(login.auth_mode, "chatgpt");
    assert.equal(login.OPENAI_API_KEY, null);
    assert.equal(login.tokens.access_token, "cx-e2e-access");
    assert.equal(login.tokens.refresh_token, "cx-e2e-refresh");
    assert.equal(login.tokens.account_id, "ws-1");
    assert.ok(login.tokens.id_token);
    assert.match(login.last_refresh, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$/);
    assert.doesNotMatch(read(home, ".codex/config.toml"), /hand\.example/);
    assert.deepEqual((await stored("chatgpt")).auth, {});
    assert.ok(existsSync(marker), "the login is marked as written for the account");

    assert.deepEqual(await driver.call("switch_provider", { app: "codex", id: "default" }), { warnings: [] });
    assert.equal(codexKey(home), "hand-key");
    assert.equal(existsSync(marker), false, "leaving the account takes its mark away");
    assert.deepEqual((await stored("chatgpt")).auth, {}, "the account's tokens stay out of the provider");
    assert.equal((await stored("default")).auth.OPENAI_API_KEY, "hand-key");

    // An account that is not signed in stops the switch before anything is written.
    assert.equal(await driver.call("add_provider", { app: "codex", provider: bound("gone", "no-such-account") }), true);
    const files = () => ["auth.json", "config.toml"].map((name) => existsSync(join(home, ".codex", name)) && read(home, `.codex/${name}`));
    const before = files();
    await assert.rejects(driver.call("switch_provider", { app: "codex", id: "gone" }), /Codex OAuth 账号 no-such-account 认证失败/);
    assert.equal(await driver.call("get_current_provider", { app: "codex" }), "default");
    assert.deepEqual(files(), before);

    // Editing the current provider so that it no longer uses the account leaves the account's login too.
    await driver.call("switch_provider", { app: "codex", id: "chatgpt" });
    assert.ok(existsSync(marker));
    const keyed = { id: "chatgpt", name: "chatgpt", settingsConfig: { auth: { OPENAI_API_KEY: "typed-key" }, config: codexConfig("https://typed.example/v1") } };
    assert.deepEqual(await driver.call("update_provider", { app: "codex", provider: keyed }), { warnings: [] });
    assert.equal(codexKey(home), "typed-key");
    assert.equal(existsSync(marker), false);
  } finally {
    await driver.quit();
    server.close();
  }
  const log = readFileSync(join(home, ".quilvane", "logs", "quilvane.log"), "utf8");
  for (const secret of ["cx-e2e-access", "cx-e2e-refresh"]) assert.equal(log.includes(secret), false, secret);
  rmSync(home, { recursive: true, force: true });
});

// The form offers the account's id as "empty: the default": so left, the provider takes the default
// account, as the proxy does, and the real Codex is logged in with it after the switch.
test("codex: a provider bound to a ChatGPT account with the id left empty takes the default account, and the real Codex is logged in", async () => {
  const home = homeWith({
    ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }),
    ".codex/config.toml": codexConfig("https://hand.example/v1"),
  });
  const { server } = await serveVendors(home, mkdtempSync(join(tmpdir(), "quilvane-ca-")));
  const driver = await Driver.start({ home });
  const official = async () => (await driver.call("get_providers", { app: "codex" }))["codex-official"];
  const bindDefault = async () => ({ ...(await official()), meta: { ...((await official()).meta ?? {}), authBinding: { source: "managed_account", authProvider: "codex_oauth" } } });
  try {
    // With no account signed in there is no default to take: the edit is refused, saying so.
    await assert.rejects(driver.call("update_provider", { app: "codex", provider: await bindDefault(), originalId: "codex-official" }), (error) => error.refusal === "no_signed_in_account");
    const code = await driver.call("auth_start_login", { authProvider: "codex_oauth" });
    const account = await driver.call("auth_poll_for_account", { authProvider: "codex_oauth", deviceCode: code.device_code });
    await driver.call("update_provider", { app: "codex", provider: await bindDefault(), originalId: "codex-official" });
    assert.equal((await official()).meta.authBinding.accountId, account.id);
    assert.deepEqual(await driver.call("switch_provider", { app: "codex", id: "codex-official" }), { warnings: [] });
    const login = JSON.parse(read(home, ".codex/auth.json"));
    assert.equal(login.tokens.access_token, "cx-e2e-access");
  } finally {
    await driver.quit();
    server.close();
  }
  const status = await runToolCommand("codex", home, ["login", "status"]);
  assert.match(status.output, /Logged in using ChatGPT/, status.output);
  rmSync(home, { recursive: true, force: true });
});

test("codex: under takeover, editing the current ChatGPT provider to a key goes to the proxy's backup and leaves the account's login", async () => {
  const home = homeWith({
    ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }),
    ".codex/config.toml": codexConfig("https://hand.example/v1"),
  });
  const { server } = await serveVendors(home, mkdtempSync(join(tmpdir(), "quilvane-ca-")));
  const driver = await Driver.start({ home });
  const marker = join(home, ".quilvane", "codex_managed_oauth_live_auth.json");
  try {
    const code = await driver.call("auth_start_login", { authProvider: "codex_oauth" });
    const account = await driver.call("auth_poll_for_account", { authProvider: "codex_oauth", deviceCode: code.device_code });
    const bound = {
      id: "chatgpt", name: "chatgpt", category: "official", settingsConfig: { auth: {}, config: "" },
      meta: { authBinding: { source: "managed_account", authProvider: "codex_oauth", accountId: account.id } },
    };
    await driver.call("add_provider", { app: "codex", provider: bound });
    await driver.call("switch_provider", { app: "codex", id: "chatgpt" });
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: true }), { warnings: [] });
    assert.ok(existsSync(marker));

    const keyed = { id: "chatgpt", name: "chatgpt", settingsConfig: { auth: { OPENAI_API_KEY: "typed-key" }, config: codexConfig("https://typed.example/v1") } };
    assert.deepEqual(await driver.call("update_provider", { app: "codex", provider: keyed }), { warnings: [] });
    assert.equal(existsSync(marker), false, "the account's login is left");
    assert.match(read(home, ".codex/config.toml"), /PROXY_MANAGED/, "the files still point at the proxy");
    assert.doesNotMatch(read(home, ".codex/config.toml"), /typed/);

    // The backup took the edit: giving the files back writes the typed key, and none of the account's tokens.
    assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: false }), { warnings: [] });
    assert.equal(codexKey(home), "typed-key");
    assert.match(read(home, ".codex/config.toml"), /typed\.example/);
    assert.equal(existsSync(join(home, ".codex/auth.json")) && read(home, ".codex/auth.json").includes("cx-e2e-refresh"), false);
  } finally {
    await driver.quit();
    server.close();
  }
  rmSync(home, { recursive: true, force: true });
});

test("a provider a deep link imports is listed in the tray, as one the window adds is", async () => {
  const driver = await Driver.start();
  try {
    const labels = async () => {
      const all = [];
      const walk = (items) => items.forEach((item) => (all.push(item.label ?? ""), walk(item.children ?? [])));
      walk((await driver.shell("tray_menu")).ok.items);
      return all;
    };
    await driver.call("import_from_deeplink_unified", { request: { version: "v1", resource: "provider", app: "claude", name: "Linked relay", endpoint: "https://relay.example/v1", apiKey: "sk-link" } });
    let listed = false;
    for (let i = 0; i < 100 && !listed; i++) {
      listed = (await labels()).some((label) => label.includes("Linked relay"));
      if (!listed) await new Promise((done) => setTimeout(done, 50));
    }
    assert.ok(listed, `the tray lists ${JSON.stringify(await labels())}`);
  } finally {
    await driver.quit();
  }
});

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

test("a switch sent with the first start waits for the start-up steps that rewrite the providers", async () => {
  const home = homeWith({
    ".claude/settings.json": JSON.stringify({
      env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example", MY_FLAG: "1" },
      permissions: { allow: ["Bash(ls)"] },
    }),
  });
  // Sent before the driver says it is ready: the calls wait in its queue and run the moment it serves.
  const driver = new Driver(home, {});
  try {
    const first = driver.call("switch_provider", { app: "claude", id: "default" });
    await driver.ready;
    await first;
    await driver.call("add_provider", {
      app: "claude",
      provider: { id: "other", name: "Other", meta: { commonConfigEnabled: true }, settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: "other-key", ANTHROPIC_BASE_URL: "https://other.example" } } },
    });
    await driver.call("switch_provider", { app: "claude", id: "other" });
    const providers = await driver.call("get_providers", { app: "claude" });
    assert.equal(providers.default.meta?.commonConfigEnabled, true, JSON.stringify(providers.default));
    const live = JSON.parse(read(home, ".claude/settings.json"));
    assert.equal(live.env.ANTHROPIC_AUTH_TOKEN, "other-key");
    assert.equal(live.env.MY_FLAG, "1", "the user's own env entry is applied to every provider");
    assert.deepEqual(live.permissions, { allow: ["Bash(ls)"] });
    await driver.call("switch_provider", { app: "claude", id: "default" });
    const back = JSON.parse(read(home, ".claude/settings.json"));
    assert.equal(back.env.ANTHROPIC_AUTH_TOKEN, "hand-key");
    assert.deepEqual(back.permissions, { allow: ["Bash(ls)"] });
  } finally {
    await driver.quit();
    rmSync(home, { recursive: true, force: true });
  }
});

// The account of the current provider removed: the removal names the providers bound to it, and each of them
// can still be left, edited and deleted.
test("codex: removing the current provider's ChatGPT account says which providers used it, and leaves none stuck", async () => {
  const home = homeWith({
    ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }),
    ".codex/config.toml": codexConfig("https://hand.example/v1"),
  });
  const { server } = await serveVendors(home, mkdtempSync(join(tmpdir(), "quilvane-ca-")));
  const driver = await Driver.start({ home });
  const bound = (id, accountId) => ({
    id, name: `${id} plan`, category: "official", settingsConfig: { auth: {}, config: "" },
    meta: { authBinding: { source: "managed_account", authProvider: "codex_oauth", accountId } },
  });
  try {
    const code = await driver.call("auth_start_login", { authProvider: "codex_oauth" });
    const account = await driver.call("auth_poll_for_account", { authProvider: "codex_oauth", deviceCode: code.device_code });
    for (const id of ["chatgpt", "spare"]) await driver.call("add_provider", { app: "codex", provider: bound(id, account.id) });
    await driver.call("switch_provider", { app: "codex", id: "chatgpt" });
    const removed = await driver.request({ command: "auth_remove_account", args: { authProvider: "codex_oauth", accountId: account.id } });
    assert.equal(removed.ok, null, JSON.stringify(removed));
    const [warning] = removed.warnings ?? [];
    assert.equal(warning?.kind, "localized", JSON.stringify(removed));
    for (const words of [warning.params.en, warning.params.zh]) assert.match(words, /chatgpt plan.*spare plan|spare plan.*chatgpt plan/, words);
    // Left for the hand-configured provider, the spare one edited to a key, and the first one deleted.
    assert.deepEqual(await driver.call("switch_provider", { app: "codex", id: "default" }), { warnings: [] });
    assert.equal(codexKey(home), "hand-key");
    await driver.call("switch_provider", { app: "codex", id: "spare" }).catch(() => undefined);
    await driver.call("switch_provider", { app: "codex", id: "chatgpt" }).catch(() => undefined);
    const keyed = { id: "spare", name: "spare", settingsConfig: { auth: { OPENAI_API_KEY: "typed-key" }, config: codexConfig("https://typed.example/v1") } };
    assert.deepEqual(await driver.call("update_provider", { app: "codex", provider: keyed }), { warnings: [] });
    await driver.call("switch_provider", { app: "codex", id: "spare" });
    assert.equal(codexKey(home), "typed-key");
    assert.equal(await driver.call("delete_provider", { app: "codex", id: "chatgpt" }), true);
    assert.equal("chatgpt" in (await driver.call("get_providers", { app: "codex" })), false);
  } finally {
    await driver.quit();
    server.close();
  }
  rmSync(home, { recursive: true, force: true });
});
