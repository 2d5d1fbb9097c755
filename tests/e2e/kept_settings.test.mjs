// What the user has in a tool's own files outlives everything Quilvane does to them: a common snippet taken at
// first start stays through a new provider, a switch, a failover and a restore, and MCP servers changed while
// the proxy holds a tool are there when the tool gets its files back.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { KillHome, proxyRequests } from "./support/kill_loop.mjs";
import { anthropicMessage, jsonUpstream } from "./support/messages.mjs";
import { codexConfig as codexConfigFor, grokConfig as grokConfigFor } from "./support/taken_over_files.mjs";

const read = (home, path) => {
  try {
    return readFileSync(join(home, path), "utf8");
  } catch {
    return "";
  }
};

/** The lines of a TOML table, up to the next header, or undefined. */
function tomlTable(text, name) {
  const start = text.indexOf(`[${name}]\n`);
  if (start < 0) return undefined;
  const rest = text.slice(start + name.length + 3);
  const end = rest.search(/^\[/m);
  return end < 0 ? rest : rest.slice(0, end);
}

const codexConfig = (url) => `${codexConfigFor(url)}\n[mcp_servers.hand]\ncommand = "h"\n`;

const grokConfig = `${grokConfigFor("hand-key", "https://hand.example/v1")}\n[mcp_servers.hand]\ncommand = "h"\n`;

// Each tool that the proxy takes over and that has MCP servers: its files, and a server's entry in them.
const mcpTools = [
  {
    app: "claude",
    files: {
      ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example" } }),
      ".claude.json": JSON.stringify({ mcpServers: { hand: { command: "h" } } }),
    },
    entry: (home, id) => JSON.parse(read(home, ".claude.json") || "{}").mcpServers?.[id],
    taken: (home) => read(home, ".claude/settings.json").includes("PROXY_MANAGED"),
  },
  {
    app: "codex",
    files: { ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }), ".codex/config.toml": codexConfig("https://hand.example/v1") },
    entry: (home, id) => tomlTable(read(home, ".codex/config.toml"), `mcp_servers.${id}`),
    taken: (home) => (read(home, ".codex/config.toml") + read(home, ".codex/auth.json")).includes("PROXY_MANAGED"),
  },
  {
    app: "gemini",
    files: {
      ".gemini/.env": "GEMINI_API_KEY=hand-key\nGOOGLE_GEMINI_BASE_URL=https://hand.example\n",
      ".gemini/settings.json": JSON.stringify({ mcpServers: { hand: { command: "h" } } }),
    },
    entry: (home, id) => JSON.parse(read(home, ".gemini/settings.json") || "{}").mcpServers?.[id],
    taken: (home) => read(home, ".gemini/.env").includes("PROXY_MANAGED"),
  },
  {
    app: "grokbuild",
    files: { ".grok/config.toml": grokConfig },
    entry: (home, id) => tomlTable(read(home, ".grok/config.toml"), `mcp_servers.${id}`),
    taken: (home) => read(home, ".grok/config.toml").includes("PROXY_MANAGED"),
  },
];

for (const tool of mcpTools) {
  test(`${tool.app}: MCP changes made under takeover are in the tool's files after Stop and restore`, async () => {
    const home = homeWith(tool.files);
    const driver = await Driver.start({ home });
    try {
      await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
      await driver.call("set_proxy_takeover_for_app", { appType: tool.app, enabled: true });
      assert.ok(tool.taken(home));

      const apps = { [tool.app]: true };
      await driver.call("upsert_mcp_server", { server: { id: "fetch", name: "Fetch", server: { type: "stdio", command: "uvx", args: ["fetch"] }, apps } });
      await driver.call("toggle_mcp_app", { serverId: "hand", app: tool.app, enabled: false });
      assert.ok(tool.entry(home, "fetch"), "the server reaches the tool while it is taken over");

      await driver.call("stop_proxy_with_restore");
      assert.ok(!tool.taken(home));
      assert.ok(tool.entry(home, "fetch"), `the added server is still there after the restore: ${tool.app}`);
      assert.equal(tool.entry(home, "hand"), undefined, "the server turned off stays off");
      const listed = await driver.call("get_mcp_servers");
      assert.equal(listed.fetch.apps[tool.app], true);
    } finally {
      await driver.quit();
    }
  });
}

test("claude: permissions and a hand-written key outlive first start, a new provider, a switch, a failover and the restore", async () => {
  const home = homeWith({
    ".claude/settings.json": JSON.stringify({
      env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example" },
      permissions: { allow: ["Bash(ls)"], deny: ["Read(.env)"] },
      myOwnKey: { keep: true },
    }),
  });
  // One upstream that is down and one that answers, so that the proxy fails over from the first to the second.
  const upstream = (status) => jsonUpstream(status, status === 200 ? anthropicMessage() : { error: { message: "down" } });
  const down = await upstream(503);
  const up = await upstream(200);
  const address = (server) => `http://127.0.0.1:${server.address().port}`;
  const driver = await Driver.start({ home });
  const kept = () => {
    const live = JSON.parse(read(home, ".claude/settings.json"));
    assert.deepEqual(live.permissions, { allow: ["Bash(ls)"], deny: ["Read(.env)"] }, JSON.stringify(live));
    assert.deepEqual(live.myOwnKey, { keep: true });
    return live;
  };
  try {
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    // What the form sends for a new provider: its own fields, nothing said of the common snippet.
    for (const [id, server] of [["relay", down], ["spare", up]]) {
      const settingsConfig = { env: { ANTHROPIC_AUTH_TOKEN: `${id}-key`, ANTHROPIC_BASE_URL: address(server) } };
      await driver.call("add_provider", { app: "claude", provider: { id, name: id, settingsConfig } });
    }
    const added = (await driver.call("get_providers", { app: "claude" })).relay;
    assert.equal(added.meta?.commonConfigEnabled, true, "a new provider takes the tool's common snippet");

    await driver.call("switch_provider", { app: "claude", id: "relay" });
    assert.equal(kept().env.ANTHROPIC_AUTH_TOKEN, "relay-key");

    await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
    for (const providerId of ["relay", "spare"]) await driver.call("add_to_failover_queue", { appType: "claude", providerId });
    await driver.call("set_auto_failover_enabled", { appType: "claude", enabled: true });
    const proxy = JSON.parse(read(home, ".claude/settings.json")).env.ANTHROPIC_BASE_URL;
    const reply = await fetch(`${proxy}/v1/messages`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
      body: JSON.stringify({ model: "m", max_tokens: 8, messages: [{ role: "user", content: "hi" }] }),
    });
    assert.equal(reply.status, 200, await reply.text());
    const end = Date.now() + 10000;
    while ((await driver.call("get_current_provider", { app: "claude" })) !== "spare") {
      if (Date.now() > end) throw new Error("the failover did not make the spare current");
      await new Promise((done) => setTimeout(done, 50));
    }

    // The failover's switch was not the user's: the files given back run on the provider the user chose.
    await driver.call("stop_proxy_with_restore");
    assert.equal(kept().env.ANTHROPIC_AUTH_TOKEN, "relay-key");
    assert.equal(await driver.call("get_current_provider", { app: "claude" }), "relay");
  } finally {
    await driver.quit();
    down.close();
    up.close();
  }
});

// With failover on under takeover the provider current may be one the proxy chose. A variable named as a
// credential that the user writes into the taken-over file then is the user's own, as it is without failover:
// it is in the file given back at takeover off, and in the row of no provider but the one the user chose.
for (const [app, file, add] of [
  ["claude", ".claude/settings.json", (text, vars) => JSON.stringify({ ...JSON.parse(text), env: { ...JSON.parse(text).env, ...vars } }, null, 2)],
  ["gemini", ".gemini/.env", (text, vars) => `${text.replace(/\n?$/, "\n")}${Object.entries(vars).map(([name, value]) => `${name}=${value}`).join("\n")}\n`],
]) {
  test(`${app}: a credential-like variable the user adds to the taken-over file while failover is on stays the user's, in the file given back`, { timeout: 120000 }, async () => {
    const prepared = await KillHome.prepare();
    const { home } = prepared;
    const driver = await Driver.start({ home });
    const mine = { MY_SERVICE_KEY: "mine-key", MY_TOKEN: "mine-token", MY_SECRET: "mine-secret" };
    try {
      await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
      for (const providerId of ["down", "up"]) await driver.call("add_to_failover_queue", { appType: app, providerId });
      // Failover on makes the head of the queue current; the user's choice is the provider before it.
      await driver.call("set_auto_failover_enabled", { appType: app, enabled: true });
      assert.equal(await driver.call("get_current_provider", { app }), "down");
      writeFileSync(join(home, file), add(readFileSync(join(home, file), "utf8"), mine));
      // And the proxy fails over from the provider that is down to the one that answers.
      const { port } = await driver.call("get_proxy_status");
      const { path, headers, body } = proxyRequests[app];
      const reply = await fetch(`http://127.0.0.1:${port}${path}`, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: JSON.stringify(body) });
      assert.equal(reply.status, 200, await reply.text());
      for (const end = Date.now() + 10000; (await driver.call("get_current_provider", { app })) !== "up"; ) {
        assert.ok(Date.now() < end, "the proxy did not fail over");
        await new Promise((done) => setTimeout(done, 20));
      }
      await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false });
      const text = readFileSync(join(home, file), "utf8");
      for (const [name, value] of Object.entries(mine)) assert.ok(text.includes(value), `${name} is gone from ${file}: ${text}`);
      const rows = await driver.call("get_providers", { app });
      for (const [id, provider] of Object.entries(rows)) if (id !== "default") assert.doesNotMatch(JSON.stringify(provider.settingsConfig), /mine-(key|token|secret)/, `${id} holds the user's variable`);
    } finally {
      await driver.quit();
      await prepared.remove();
    }
  });
}

// A provider added before the tool had a common snippet carries in its own settings what a later start takes
// into the snippet from the files. The files it is written into keep those values through every command that
// reads the files back first: a switch away and back, a sync, an edit, a replace of the data by the same
// data, a takeover and its end.
const carriers = [
  { app: "claude", file: ".claude/settings.json", settings: (url) => ({ env: { ANTHROPIC_AUTH_TOKEN: "own-key", ANTHROPIC_BASE_URL: url }, permissions: { allow: ["Bash(ls)"] } }), kept: (text) => JSON.parse(text).permissions?.allow?.[0] === "Bash(ls)" },
  { app: "codex", file: ".codex/config.toml", settings: (url) => ({ auth: { OPENAI_API_KEY: "own-key" }, config: `model_provider = "own"\nmodel = "gpt-5"\nmodel_reasoning_effort = "high"\n\n[model_providers.own]\nname = "own"\nbase_url = "${url}"\nwire_api = "responses"\n` }), kept: (text) => text.includes('model_reasoning_effort = "high"') },
  { app: "gemini", file: ".gemini/.env", settings: (url) => ({ env: { GEMINI_API_KEY: "own-key", GOOGLE_GEMINI_BASE_URL: url, GEMINI_MODEL: "gemini-2.5-pro" }, config: {} }), kept: (text) => text.includes("GEMINI_MODEL=gemini-2.5-pro\n") },
];
const carrierWriters = {
  "a switch away and back": async (driver, { app, settings }) => {
    await driver.call("add_provider", { app, provider: { id: "two", name: "Two", settingsConfig: settings("https://two.example/v1") } });
    await driver.call("switch_provider", { app, id: "two" });
    await driver.call("switch_provider", { app, id: "own" });
  },
  sync_current_providers_live: (driver) => driver.call("sync_current_providers_live", {}),
  "an edit of the current provider": async (driver, { app }) => {
    const own = (await driver.call("get_providers", { app })).own;
    await driver.call("update_provider", { app, provider: { ...own, name: "Own, renamed" } });
  },
  "an SQL import of the same data": async (driver, { home }) => {
    const file = join(home, "same.sql");
    await driver.call("export_config_to_file", { filePath: file });
    assert.equal((await driver.call("import_config_from_file", { filePath: file })).success, true);
  },
  "a takeover and its end": async (driver, { app }) => {
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
    await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false });
  },
};
for (const tool of carriers) {
  test(`${tool.app}: a provider from before the snippet keeps in its files what the snippet took from them, through every writer that reads them back`, { timeout: 240000 }, async () => {
    const broken = [];
    for (const [writer, run] of Object.entries(carrierWriters)) {
      const home = homeWith({});
      let driver = await Driver.start({ home });
      try {
        await driver.call("add_provider", { app: tool.app, provider: { id: "own", name: "Own", settingsConfig: tool.settings("https://own.example/v1") } });
        await driver.call("switch_provider", { app: tool.app, id: "own" });
        assert.ok(tool.kept(read(home, tool.file)), read(home, tool.file));
        // The next start takes the snippet from the files.
        await driver.quit();
        driver = await Driver.start({ home });
        assert.ok(await driver.call("get_common_config_snippet", { appType: tool.app }), "a snippet was taken at start");
        await run(driver, { ...tool, home });
        if (!tool.kept(read(home, tool.file))) broken.push(`${writer}: ${read(home, tool.file)}`);
      } finally {
        await driver.quit();
      }
    }
    assert.deepEqual(broken, []);
  });
}
