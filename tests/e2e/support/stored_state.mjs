// A home that an earlier build of Quilvane wrote for all nine tools (hand-written files, imported and added
// providers, an MCP server, a failover queue, the visible tools), and the steps that read it back and switch
// every tool on it. tests/e2e/stored-state.test.mjs runs those steps with this build and holds the result
// against the one kept beside the home; scripts/stored-state writes both with any build.
import { cpSync, existsSync, lstatSync, mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { Driver, homeWith } from "./driver.mjs";
import { grokConfig } from "./taken_over_files.mjs";

export const fixture = resolve(dirname(fileURLToPath(import.meta.url)), "../fixtures/stored-state");

const grok = grokConfig("hand-key", "https://hand.example/v1");

/** What the user wrote by hand before Quilvane's first start: keys, comments and entries of their own. */
const handWritten = {
  ".claude/settings.json": JSON.stringify(
    { env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example" }, permissions: { allow: ["Bash(ls)"] }, mine: true },
    null,
    2,
  ),
  ".claude.json": JSON.stringify({ numStartups: 3, mcpServers: { hand: { command: "h" } } }),
  ".config/Claude-3p/claude_desktop_config.json": JSON.stringify({ mine: { keep: true } }),
  ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }),
  ".codex/config.toml":
    '# my notes\nmodel_provider = "relay"\nmodel = "gpt-5"\nmodel_verbosity = "low"\n\n[model_providers.relay]\nname = "relay"\nbase_url = "https://hand.example/v1"\nwire_api = "responses"\n',
  ".gemini/.env": "# my Gemini notes\nGEMINI_API_KEY=hand-key\nGOOGLE_GEMINI_BASE_URL=https://hand.example\nMY_OWN=1\n",
  ".gemini/settings.json": JSON.stringify({ theme: "Dracula", mcpServers: { hand: { command: "h" } } }, null, 2),
  ".grok/config.toml": grok,
  ".config/opencode/opencode.json": JSON.stringify({
    theme: "night",
    provider: { hand: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "https://hand.example", apiKey: "hand-key" }, models: { m: { name: "M" } }, keepMe: true } },
  }),
  ".openclaw/openclaw.json":
    '// my OpenClaw setup\n{\n  models: {\n    providers: {\n      hand: { baseUrl: "https://hand.example", apiKey: "hand-key", api: "openai-completions", models: [{ id: "m", name: "Hand M" }] },\n    },\n  },\n}\n',
  ".hermes/config.yaml": "# my Hermes setup\nmodel:\n  default: m\ncustom_providers:\n  - name: hand\n    base_url: https://hand.example\n    api_key: hand-key\n    note: mine\n",
  ".pi/agent/models.json": JSON.stringify({ providers: { hand: { baseUrl: "https://hand.example", apiKey: "hand-key", api: "openai-completions", models: [{ id: "m" }] } } }, null, 2),
};

const apps = ["claude", "claude-desktop", "codex", "gemini", "grokbuild", "opencode", "openclaw", "hermes", "pi"];
const additive = new Set(["opencode", "openclaw", "hermes", "pi"]);

/** Another provider like `provider`, on its own host and key. */
function sibling(provider, id) {
  const text = JSON.stringify(provider.settingsConfig).replaceAll("hand.example", `${id}.example`).replaceAll("hand-key", `${id}-key`);
  return { id, name: id, settingsConfig: JSON.parse(text) };
}

/** The earlier build's part: a first start on the hand-written files, then what a user adds. */
export async function writeStoredState() {
  const home = homeWith(handWritten);
  const driver = await Driver.start({ home });
  try {
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    for (const app of apps) {
      // What the first start imported; a tool that imports nothing gets its first provider entered by hand.
      const imported = Object.values(await driver.call("get_providers", { app })).find((p) => p.category !== "official");
      const first = imported ?? {
        settingsConfig: app === "grokbuild" ? { config: grok } : { env: { ANTHROPIC_BASE_URL: "https://hand.example", ANTHROPIC_AUTH_TOKEN: "hand-key" } },
      };
      if (!imported) await driver.call("add_provider", { app, provider: sibling(first, "hand") });
      await driver.call("add_provider", { app, provider: sibling(first, "second"), ...(additive.has(app) ? { addToLive: false } : {}) });
    }
    const server = { type: "stdio", command: "uvx", args: ["fetch"], env: { A: "1" } };
    const on = { claude: true, codex: true, gemini: true, grokbuild: true, opencode: true, hermes: true };
    await driver.call("upsert_mcp_server", { server: { id: "fetch", name: "Fetch", server, apps: on } });
    await driver.call("add_to_failover_queue", { appType: "claude", providerId: "second" });
    const settings = await driver.call("get_settings");
    await driver.call("save_settings", { settings: { ...settings, visibleApps: { ...settings.visibleApps, hermes: false } } });
  } finally {
    await driver.quit();
  }
  return home;
}

/** Every file below `home` that a tool reads, with its text; Quilvane's own folder aside. */
function toolFiles(home) {
  const files = {};
  const walk = (dir) => {
    for (const name of readdirSync(dir).sort()) {
      const path = join(dir, name);
      const rel = relative(home, path);
      if (rel === ".quilvane" || rel.startsWith("system-")) continue;
      if (lstatSync(path).isDirectory()) walk(path);
      else files[rel] = readFileSync(path, "utf8");
    }
  };
  walk(home);
  return files;
}

/** What the window shows of every tool: its providers (their settings and order), the current one, and more. */
async function shown(driver) {
  const state = {};
  for (const app of apps) {
    const providers = await driver.call("get_providers", { app });
    state[app] = {
      providers: Object.fromEntries(Object.entries(providers).map(([id, p]) => [id, { name: p.name, settingsConfig: p.settingsConfig, sortIndex: p.sortIndex, category: p.category }])),
      current: await driver.call("get_current_provider", { app }),
    };
  }
  state.mcp = Object.fromEntries(Object.entries(await driver.call("get_mcp_servers")).map(([id, s]) => [id, { server: s.server, apps: s.apps }]));
  state.failover = (await driver.call("get_failover_queue", { appType: "claude" })).map((item) => item.providerId);
  state.visibleApps = (await driver.call("get_settings")).visibleApps;
  return state;
}

/** `value` with the home's path written as "$HOME", so that runs in other folders compare. */
const portable = (value, home) => JSON.parse(JSON.stringify(value).replaceAll(home, "$HOME"));

/** Reads a copy of `stored` back, switches every tool away and back, and answers what was seen on the way. */
export async function replayStoredState(stored = join(fixture, "home")) {
  const home = mkdtempSync(join(tmpdir(), "quilvane-stored-"));
  cpSync(stored, home, { recursive: true });
  const driver = await Driver.start({ home });
  const steps = {};
  try {
    steps.read = await shown(driver);
    for (const app of apps) await driver.call("switch_provider", { app, id: "second" });
    await driver.call("toggle_mcp_app", { serverId: "fetch", app: "gemini", enabled: false });
    steps.switched = { shown: await shown(driver), files: toolFiles(home) };
    for (const app of apps) if (!additive.has(app)) await driver.call("switch_provider", { app, id: steps.read[app].current });
    steps.back = { shown: await shown(driver), files: toolFiles(home) };
  } finally {
    await driver.quit();
  }
  steps.afterQuit = toolFiles(home);
  return { home, steps: portable(steps, home) };
}

export const expectedPath = join(fixture, "replayed.json");
export const readExpected = () => (existsSync(expectedPath) ? JSON.parse(readFileSync(expectedPath, "utf8")) : null);
