// One list of MCP servers for six tools: each tool's file gets a server in its own form, provider switches
// keep it there, and the user's own entries are never touched.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { serveVendors } from "./support/fake-vendor.mjs";
import { grokConfig as grokConfigFor } from "./support/taken_over_files.mjs";

const grokConfig = (key) => `${grokConfigFor(key, `https://${key}.example/v1`)}\n[mcp_servers.hand]\ncommand = "h"\n`;

const codexConfig = (key) => `model_provider = "relay"

[model_providers.relay]
name = "relay"
base_url = "https://${key}.example/v1"
wire_api = "responses"

[mcp_servers.hand]
command = "h"
`;

// Where each tool keeps its servers, and how to read the entry of one server from its file.
const tools = {
  claude: { file: ".claude.json", entry: (text, id) => JSON.parse(text).mcpServers?.[id] },
  codex: { file: ".codex/config.toml", entry: (text, id) => tomlTable(text, `mcp_servers.${id}`) },
  gemini: { file: ".gemini/settings.json", entry: (text, id) => JSON.parse(text).mcpServers?.[id] },
  grokbuild: { file: ".grok/config.toml", entry: (text, id) => tomlTable(text, `mcp_servers.${id}`) },
  opencode: { file: ".config/opencode/opencode.json", entry: (text, id) => JSON.parse(text).mcp?.[id] },
  hermes: { file: ".hermes/config.yaml", entry: (text, id) => new RegExp(`^  ${id}:\\n((?:    .*\\n?)+)`, "m").exec(text)?.[1] },
};

/** The lines of a TOML table and its sub-tables, up to the next other header, or undefined. */
function tomlTable(text, name) {
  const start = text.indexOf(`[${name}]\n`);
  if (start < 0) return undefined;
  const rest = text.slice(start + name.length + 3);
  const end = rest.search(new RegExp(`^\\[(?!${name.replaceAll(".", "\\.")}\\.)`, "m"));
  return end < 0 ? rest : rest.slice(0, end);
}

test("one MCP server reaches six tools in their forms, survives switches and leaves the user's own entries", async () => {
  const home = homeWith({
    ".claude.json": JSON.stringify({ numStartups: 3, mcpServers: { hand: { command: "h" } } }),
    ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "a" } }),
    ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "a" }),
    ".codex/config.toml": codexConfig("a"),
    ".gemini/.env": "GEMINI_API_KEY=a\n",
    ".gemini/settings.json": JSON.stringify({ theme: "Dracula", mcpServers: { hand: { command: "h" } } }),
    ".grok/config.toml": grokConfig("a"),
    ".config/opencode/opencode.json": JSON.stringify({ theme: "night", mcp: { hand: { type: "local", command: ["h"], enabled: true } } }),
    ".hermes/config.yaml": "# mine\nmcp_servers:\n  hand:\n    command: h\n",
  });
  const driver = await Driver.start({ home });
  const entry = (app, id) => tools[app].entry(readFileSync(join(home, tools[app].file), "utf8"), id);
  try {
    const apps = Object.fromEntries(Object.keys(tools).map((app) => [app, true]));
    const server = { type: "stdio", command: "uvx", args: ["fetch"], env: { A: "1" } };
    await driver.call("upsert_mcp_server", { server: { id: "fetch", name: "Fetch", server, apps } });

    // Each tool's own form.
    assert.deepEqual(entry("claude", "fetch"), server);
    assert.match(entry("codex", "fetch"), /command = "uvx"\nargs = \["fetch"\]/);
    assert.deepEqual(entry("gemini", "fetch"), { command: "uvx", args: ["fetch"], env: { A: "1" }, timeout: 60000 });
    assert.match(entry("grokbuild", "fetch"), /command = "uvx"/);
    assert.deepEqual(entry("opencode", "fetch"), { type: "local", command: ["uvx", "fetch"], environment: { A: "1" }, enabled: true });
    assert.match(entry("hermes", "fetch"), /command: uvx/);

    // Switching the tools whose provider files also hold the servers keeps them, and no provider takes them.
    const others = {
      codex: { auth: { OPENAI_API_KEY: "b" }, config: codexConfig("b").replace(/\n\[mcp_servers[^]*$/, "\n") },
      gemini: { env: { GEMINI_API_KEY: "b" }, config: {} },
      grokbuild: { config: grokConfig("b").replace(/\n\[mcp_servers[^]*$/, "\n") },
    };
    for (const [app, settingsConfig] of Object.entries(others)) {
      await driver.call("add_provider", { app, provider: { id: "other", name: "Other", settingsConfig } });
      await driver.call("switch_provider", { app, id: "other" });
      assert.ok(entry(app, "fetch"), `${app} keeps the server after a switch`);
      await driver.call("switch_provider", { app, id: "default" });
      assert.ok(entry(app, "fetch"), `${app} keeps the server after switching back`);
      assert.ok(entry(app, "hand"), `${app} keeps the user's own server`);
      const stored = JSON.stringify((await driver.call("get_providers", { app })).default.settingsConfig);
      assert.doesNotMatch(stored, /uvx/, `${app}'s provider does not store the list's servers`);
    }

    await driver.call("toggle_mcp_app", { serverId: "fetch", app: "gemini", enabled: false });
    assert.equal(entry("gemini", "fetch"), undefined);
    assert.ok(entry("codex", "fetch"));

    assert.equal(await driver.call("delete_mcp_server", { id: "fetch" }), true);
    for (const app of Object.keys(tools)) {
      assert.equal(entry(app, "fetch"), undefined, `${app} loses the deleted server`);
      assert.ok(entry(app, "hand"), `${app} keeps the user's own server`);
    }
    assert.equal(JSON.parse(readFileSync(join(home, ".claude.json"), "utf8")).numStartups, 3);
    assert.equal(JSON.parse(readFileSync(join(home, ".gemini/settings.json"), "utf8")).theme, "Dracula");
    assert.match(readFileSync(join(home, ".hermes/config.yaml"), "utf8"), /^# mine\n/);
  } finally {
    await driver.quit();
  }
});

// A reader of the file in a tight loop while switches run, as a Codex started then reads it: told once
// stopped, how many reads it made and the fewest MCP tables one found.
const tableReader = `
import { readFileSync } from "node:fs";
const [file] = process.argv.slice(1);
let stopped = false;
process.stdin.on("data", () => (stopped = true)).resume();
let reads = 0;
let fewest = Infinity;
while (!stopped) {
  for (let i = 0; i < 200; ++i, ++reads) fewest = Math.min(fewest, (readFileSync(file, "utf8").match(/^\\[mcp_servers\\.[^.\\]]+\\]$/gm) ?? []).length);
  await new Promise((done) => setImmediate(done));
}
console.log(JSON.stringify({ reads, fewest }));
`;

// Each tool's switches between a provider of its own and another; Codex's to and from a ChatGPT account's
// login too, which writes `auth.json` beside `config.toml`.
const switchRows = [
  { app: "codex", between: "another provider" },
  { app: "codex", between: "a ChatGPT account" },
  { app: "grokbuild", between: "another provider" },
];
for (const { app, between } of switchRows) {
  test(`${app}: a reader of ${tools[app].file} during switches to and from ${between} never finds fewer MCP servers than it holds`, async () => {
    const config = app === "codex" ? codexConfig : grokConfig;
    const home = homeWith({ ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "a" }), [tools[app].file]: config("a") });
    const certificates = mkdtempSync(join(tmpdir(), "quilvane-ca-"));
    const vendor = between === "a ChatGPT account" ? await serveVendors(home, certificates) : undefined;
    const driver = await Driver.start({ home });
    let reader;
    try {
      for (let n = 0; n < 4; ++n) {
        await driver.call("upsert_mcp_server", { server: { id: `s${n}`, name: `S${n}`, server: { type: "stdio", command: "uvx", args: [`s${n}`] }, apps: { [app]: true } } });
      }
      const other = app === "codex" ? { auth: { OPENAI_API_KEY: "b" }, config: codexConfig("b").replace(/\n\[mcp_servers[^]*$/, "\n") } : { config: grokConfig("b").replace(/\n\[mcp_servers[^]*$/, "\n") };
      if (vendor) {
        const code = await driver.call("auth_start_login", { authProvider: "codex_oauth" });
        const account = await driver.call("auth_poll_for_account", { authProvider: "codex_oauth", deviceCode: code.device_code });
        const meta = { authBinding: { source: "managed_account", authProvider: "codex_oauth", accountId: account.id } };
        await driver.call("add_provider", { app, provider: { id: "other", name: "ChatGPT", category: "official", settingsConfig: { auth: {}, config: "" }, meta } });
      } else {
        await driver.call("add_provider", { app, provider: { id: "other", name: "Other", settingsConfig: other } });
      }
      const held = (readFileSync(join(home, tools[app].file), "utf8").match(/^\[mcp_servers\.[^.\]]+\]$/gm) ?? []).length;
      assert.equal(held, 5, "the user's server and the four of the list");
      reader = spawn(process.execPath, ["--input-type=module", "-e", tableReader, join(home, tools[app].file)], { stdio: ["pipe", "pipe", "inherit"] });
      const told = new Promise((done) => createInterface({ input: reader.stdout }).on("line", (line) => done(JSON.parse(line))));
      for (let turn = 0; turn < 60; ++turn) await driver.call("switch_provider", { app, id: turn % 2 === 0 ? "other" : "default" });
      reader.stdin.end("stop\n");
      const { reads, fewest } = await told;
      assert.ok(reads > 60, `the reader read ${reads} times`);
      assert.equal(fewest, 5, `a read of ${reads} found ${fewest} MCP servers`);
    } finally {
      reader?.kill("SIGKILL");
      await driver.quit();
      vendor?.server.close();
      rmSync(certificates, { recursive: true, force: true });
    }
  });
}

test("a server saved for one app with the other side reaches Claude, Codex, Gemini and OpenCode too", async () => {
  const home = homeWith({
    ".claude.json": JSON.stringify({ mcpServers: {} }),
    ".codex/config.toml": codexConfig("a"),
    ".gemini/settings.json": JSON.stringify({}),
    ".grok/config.toml": grokConfig("a"),
    ".config/opencode/opencode.json": JSON.stringify({}),
    ".hermes/config.yaml": "mcp_servers: {}\n",
  });
  const driver = await Driver.start({ home });
  const entry = (app, id) => tools[app].entry(readFileSync(join(home, tools[app].file), "utf8"), id);
  try {
    const spec = { type: "stdio", command: "uvx", args: ["fetch"] };
    const args = { app: "hermes", id: "fetch", spec, syncOtherSide: true };
    assert.equal(await driver.call("upsert_mcp_server_in_config", args), true);
    const apps = (await driver.call("get_mcp_servers")).fetch.apps;
    assert.deepEqual(
      Object.keys(apps).filter((app) => apps[app]).sort(),
      ["claude", "codex", "gemini", "hermes", "opencode"],
    );
    for (const app of ["claude", "codex", "gemini", "opencode", "hermes"]) assert.ok(entry(app, "fetch"), app);
    assert.equal(entry("grokbuild", "fetch"), undefined);
  } finally {
    await driver.quit();
  }
});

test("after an import, the older Claude commands' edit and delete of a server the list holds outlast the next switch", async () => {
  const home = homeWith({
    ".claude.json": JSON.stringify({ mcpServers: { mine: { command: "old" } } }),
    ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "a" } }),
    ".codex/config.toml": codexConfig("a"),
  });
  const driver = await Driver.start({ home });
  const entry = (id) => tools.claude.entry(readFileSync(join(home, tools.claude.file), "utf8"), id);
  try {
    for (const id of ["a", "b"]) {
      await driver.call("add_provider", { app: "claude", provider: { id, name: id, settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: `key-${id}`, ANTHROPIC_BASE_URL: `https://${id}.example` } } } });
    }
    await driver.call("import_mcp_from_apps");
    assert.ok((await driver.call("get_mcp_servers")).mine?.apps.claude);
    const switchAway = async () => {
      await driver.call("switch_provider", { app: "claude", id: "a" });
      await driver.call("switch_provider", { app: "claude", id: "b" });
    };

    assert.equal(await driver.call("upsert_claude_mcp_server", { id: "mine", spec: { command: "new" } }), true);
    await switchAway();
    assert.equal(entry("mine")?.command, "new");
    assert.equal((await driver.call("get_mcp_servers")).mine.server.command, "new");

    assert.equal(await driver.call("delete_claude_mcp_server", { id: "mine" }), true);
    await switchAway();
    assert.equal(entry("mine"), undefined);
    assert.equal((await driver.call("get_mcp_servers")).mine?.apps.claude ?? false, false);
  } finally {
    await driver.quit();
  }
});
