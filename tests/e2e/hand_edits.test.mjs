// What the user changes by hand in a tool's files outlives every command that is not about it. The table is
// generated: every command the driver marks as writing (the database or a tool's files) × every tool of the
// registry × taken over or not (where the proxy can take the tool over). In each home the user first adds a
// key and changes a value in the tool's files (under takeover: in the files pointing at the proxy, as the
// tool itself does while it runs); then each command runs in turn, the user's provider is chosen again when
// the command moved it, and the edits must still be there. Under takeover the last step gives the files
// back, which must keep the edits too, with the provider's own key.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, driverPath, homeWith } from "./support/driver.mjs";
import { zipOf } from "./support/zip.mjs";

const read = (home, path) => {
  try {
    return readFileSync(join(home, path), "utf8");
  } catch {
    return "";
  }
};
const json = (home, path) => JSON.parse(read(home, path) || "{}");
const edit = (home, path, change) => writeFileSync(join(home, path), change(read(home, path)));
const editJson = (home, path, change) => edit(home, path, (text) => JSON.stringify(change(JSON.parse(text || "{}")), null, 2));

const toolTable = readFileSync(new URL("../../ui/src/core/generated/tools.ts", import.meta.url), "utf8");
const registry = [...toolTable.matchAll(/\{ id: "([^"]+)",[^}]*additive: (true|false), takeover: (true|false)/g)].map((m) => ({
  id: m[1],
  additive: m[2] === "true",
  takeover: m[3] === "true",
}));

const writing = execFileSync(driverPath(), ["--list-command-effects"], { encoding: "utf8" })
  .trim()
  .split("\n")
  .map((line) => line.split("\t"))
  .filter(([, writes]) => writes !== "none")
  .map(([name]) => name);

const codexConfig = `model_provider = "relay"
model = "gpt-5"
model_verbosity = "low"

[model_providers.relay]
name = "relay"
base_url = "https://hand.example/v1"
wire_api = "responses"

[profiles.hand]
model = "gpt-5-mini"
`;

const grokConfig = `[models]
default = "fast"

[model.fast]
model = "grok-code"
base_url = "https://hand.example/v1"
name = "Fast"
api_key = "hand-key"
api_backend = "responses"
context_window = 256000

[ui]
theme = "dawn"
`;

// Each tool: its hand-configured files, the settings of the user's provider and of a second one, the user's
// edit number `n` (a key added, values changed) and what is missing of it afterwards. Each command meets an
// edit of its own, not yet read back into any provider. `key` reads the key the files give the tool.
const replace = (pattern, by) => (text) => text.replace(pattern, by);
const fixtures = {
  claude: {
    files: {
      ".claude/settings.json": JSON.stringify({
        env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example", HAND_LEVEL: "one" },
        permissions: { allow: ["Read"] },
        statusLine: { type: "command", command: "old-status" },
      }),
    },
    provider: { env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example" } },
    other: { env: { ANTHROPIC_AUTH_TOKEN: "other-key", ANTHROPIC_BASE_URL: "https://other.example" } },
    edit: (home, n) =>
      editJson(home, ".claude/settings.json", (s) => ({
        ...s,
        env: { ...s.env, HAND_LEVEL: `level-${n}` },
        permissions: { ...s.permissions, allow: [...(s.permissions?.allow ?? []), `Bash(ls-${n}:*)`] },
        statusLine: { ...s.statusLine, command: `status-${n}` },
        [`handAdded${n}`]: "yes",
      })),
    missing: (home, n) => {
      const s = json(home, ".claude/settings.json");
      return [
        s.env?.HAND_LEVEL === `level-${n}` || "env.HAND_LEVEL",
        (s.permissions?.allow ?? []).includes(`Bash(ls-${n}:*)`) || "permissions.allow entry",
        s.statusLine?.command === `status-${n}` || "statusLine.command",
        s[`handAdded${n}`] === "yes" || "an added key",
      ];
    },
    key: (home) => json(home, ".claude/settings.json").env?.ANTHROPIC_AUTH_TOKEN,
  },
  "claude-desktop": {
    files: { ".config/Claude-3p/claude_desktop_config.json": JSON.stringify({ mine: { level: "one" } }) },
    env: (home) => ({ LOCALAPPDATA: "", XDG_CONFIG_HOME: join(home, ".config") }),
    provider: { env: { ANTHROPIC_BASE_URL: "https://hand.example", ANTHROPIC_AUTH_TOKEN: "hand-key" } },
    other: { env: { ANTHROPIC_BASE_URL: "https://other.example", ANTHROPIC_AUTH_TOKEN: "other-key" } },
    edit: (home, n) => editJson(home, ".config/Claude-3p/claude_desktop_config.json", (c) => ({ ...c, mine: { level: `level-${n}` }, [`handAdded${n}`]: "yes" })),
    missing: (home, n) => {
      const c = json(home, ".config/Claude-3p/claude_desktop_config.json");
      return [c.mine?.level === `level-${n}` || "mine.level", c[`handAdded${n}`] === "yes" || "an added key"];
    },
  },
  codex: {
    files: { ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }), ".codex/config.toml": codexConfig },
    provider: { auth: { OPENAI_API_KEY: "hand-key" }, config: codexConfig.replace('model_verbosity = "low"\n', "").replace(/\n\[profiles[^]*$/, "\n") },
    other: { auth: { OPENAI_API_KEY: "other-key" }, config: codexConfig.replace("hand.example", "other.example").replace(/\n\[profiles[^]*$/, "\n") },
    // What Codex itself writes while it runs: a project's trust level.
    edit: (home, n) =>
      edit(home, ".codex/config.toml", (t) =>
        replace(/model_verbosity = ".*"/, `model_verbosity = "v-${n}"`)(replace(/(\[profiles\.hand\][^[]*model = )".*"/, `$1"gpt-${n}"`)(t)).concat(
          `\n[projects."/home/me/work-${n}"]\ntrust_level = "trusted"\n`,
        ),
      ),
    missing: (home, n) => {
      const t = read(home, ".codex/config.toml");
      return [
        t.includes(`model_verbosity = "v-${n}"`) || "model_verbosity",
        new RegExp(`\\[profiles\\.hand\\][^[]*model = "gpt-${n}"`).test(t) || "profiles.hand.model",
        t.includes(`work-${n}"]\ntrust_level = "trusted"`) || "a project's trust_level",
      ];
    },
    key: (home) => /experimental_bearer_token = "(.*)"/.exec(read(home, ".codex/config.toml"))?.[1] ?? json(home, ".codex/auth.json").OPENAI_API_KEY,
  },
  gemini: {
    files: { ".gemini/.env": "GEMINI_API_KEY=hand-key\nGOOGLE_GEMINI_BASE_URL=https://hand.example\nGEMINI_MODEL=gemini-a\n", ".gemini/settings.json": "{}" },
    provider: { env: { GEMINI_API_KEY: "hand-key", GOOGLE_GEMINI_BASE_URL: "https://hand.example" }, config: {} },
    other: { env: { GEMINI_API_KEY: "other-key", GOOGLE_GEMINI_BASE_URL: "https://other.example" }, config: {} },
    edit: (home, n) => {
      edit(home, ".gemini/.env", (t) => replace(/GEMINI_MODEL=.*/, `GEMINI_MODEL=gemini-${n}`)(t) + `HAND_ADDED_${n}=yes\n`);
      editJson(home, ".gemini/settings.json", (s) => ({ ...s, ui: { theme: `hand-${n}` } }));
    },
    missing: (home, n) => {
      const env = read(home, ".gemini/.env");
      return [
        env.includes(`GEMINI_MODEL=gemini-${n}\n`) || "GEMINI_MODEL",
        env.includes(`HAND_ADDED_${n}=yes`) || "an added variable",
        json(home, ".gemini/settings.json").ui?.theme === `hand-${n}` || "settings ui.theme",
      ];
    },
    key: (home) => /GEMINI_API_KEY=(.*)/.exec(read(home, ".gemini/.env"))?.[1],
  },
  grokbuild: {
    files: { ".grok/config.toml": grokConfig },
    provider: { config: grokConfig },
    other: { config: grokConfig.replace(/\n\[ui\][^]*$/, "\n").replaceAll("hand", "other") },
    edit: (home, n) => edit(home, ".grok/config.toml", (t) => replace(/theme = ".*"/, `theme = "t-${n}"`)(t) + `\n[hand_${n}]\nadded = "yes"\n`),
    missing: (home, n) => {
      const t = read(home, ".grok/config.toml");
      return [t.includes(`theme = "t-${n}"`) || "ui.theme", new RegExp(`\\[hand_${n}\\]\\s*added = "yes"`).test(t) || "an added table"];
    },
    key: (home) => /api_key = "(.*)"/.exec(read(home, ".grok/config.toml"))?.[1],
  },
  opencode: {
    files: {
      ".config/opencode/opencode.json": JSON.stringify({
        $schema: "https://opencode.ai/config.json",
        theme: "night",
        provider: { hand: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "https://hand.example", apiKey: "hand-key", timeout: 1 }, models: { m: { name: "M" } } } },
      }),
    },
    other: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "https://other.example", apiKey: "other-key" }, models: { o: { name: "O" } } },
    edit: (home, n) =>
      editJson(home, ".config/opencode/opencode.json", (c) => {
        c.theme = `day-${n}`;
        if (c.provider?.hand?.options) {
          c.provider.hand.options.timeout = n;
          c.provider.hand.options[`handAdded${n}`] = "yes";
        }
        return c;
      }),
    missing: (home, n) => {
      const c = json(home, ".config/opencode/opencode.json");
      return [
        c.theme === `day-${n}` || "theme",
        c.provider?.hand?.options?.timeout === n || "entry options.timeout",
        c.provider?.hand?.options?.[`handAdded${n}`] === "yes" || "an added key of the entry",
      ];
    },
  },
  openclaw: {
    files: {
      ".openclaw/openclaw.json": `// my OpenClaw setup
{
  models: {
    providers: {
      hand: { baseUrl: "https://hand.example", apiKey: "hand-key", api: "openai-completions", models: [{ id: "m", name: "Hand M" }], note: "one" },
    },
  },
  agents: { defaults: { workspace: "~/work" } },
}
`,
    },
    other: { baseUrl: "https://other.example", apiKey: "other-key", api: "openai-completions", models: [{ id: "o", name: "O" }] },
    edit: (home, n) =>
      edit(home, ".openclaw/openclaw.json", (t) => replace(/(note"?:\s*)"[^"]*"/, `$1"note-${n}", "added${n}": "yes"`)(replace(/(workspace"?:\s*)"[^"]*"/, `$1"~/play-${n}"`)(t))),
    missing: (home, n) => {
      const t = read(home, ".openclaw/openclaw.json");
      return [t.includes(`"note-${n}"`) || "entry note", new RegExp(`"?added${n}"?: "yes"`).test(t) || "an added key of the entry", t.includes(`~/play-${n}`) || "workspace"];
    },
  },
  hermes: {
    files: { ".hermes/config.yaml": "# my Hermes setup\nmodel:\n  default: m\ncustom_providers:\n  - name: hand\n    base_url: https://hand.example\n    api_key: hand-key\n    note: one\nmemory:\n  level: one\n" },
    other: { base_url: "https://other.example", api_key: "other-key", models: [{ id: "o" }] },
    edit: (home, n) => edit(home, ".hermes/config.yaml", (t) => replace(/note: .*/, `note: note-${n}\n    added_${n}: "yes"`)(replace(/level: .*/, `level: level-${n}`)(t))),
    missing: (home, n) => {
      const t = read(home, ".hermes/config.yaml");
      return [t.includes(`note: note-${n}`) || "entry note", new RegExp(`added_${n}: ["']?yes`).test(t) || "an added key of the entry", t.includes(`level: level-${n}`) || "memory.level"];
    },
  },
  pi: {
    files: { ".pi/agent/models.json": JSON.stringify({ providers: { hand: { baseUrl: "https://hand.example", apiKey: "hand-key", api: "openai-completions", models: [{ id: "m" }], note: "one" } } }) },
    other: { baseUrl: "https://other.example", apiKey: "other-key", api: "openai-completions", models: [{ id: "o" }] },
    edit: (home, n) =>
      editJson(home, ".pi/agent/models.json", (c) => {
        if (c.providers?.hand) {
          c.providers.hand.note = `note-${n}`;
          c.providers.hand.headers = { ...c.providers.hand.headers, [`X-Team-${n}`]: "mine" };
        }
        c[`handAdded${n}`] = "yes";
        return c;
      }),
    missing: (home, n) => {
      const c = json(home, ".pi/agent/models.json");
      return [c.providers?.hand?.note === `note-${n}` || "entry note", c.providers?.hand?.headers?.[`X-Team-${n}`] === "mine" || "entry headers", c[`handAdded${n}`] === "yes" || "an added key"];
    },
  },
};

const stored = async (c, id) => (await c.driver.call("get_providers", { app: c.app }))[id];

/** The user's skill from a ZIP, installed once for the tool. */
async function handSkill(c) {
  const installed = (await c.driver.call("get_installed_skills")).find((skill) => skill.directory === "hand-skill");
  if (installed) return installed;
  const file = join(c.home, "hand-skill.zip");
  writeFileSync(file, zipOf({ "hand-skill/SKILL.md": "---\nname: hand-skill\ndescription: The user's own\n---\nBe kind.\n" }));
  const [skill] = await c.driver.call("install_skills_from_zip", { filePath: file, currentApp: c.app });
  return skill;
}

// How each writing command is called in a tool's home. `c` holds the driver, the app, the home, the user's
// provider (`mine`) and the second one (`other`). A command may refuse (a tool it is not about, a thing not
// there): the edits must survive that as well. A command with a text instead is not run here, for the reason
// given.
const recipes = {
  restart_app: "ends the program; its exit gives taken-over files back as a Quit does, which the last step covers",
  install_update_and_restart: "ends the program to install an update",
  save_settings: async (c) => c.driver.call("save_settings", { settings: await c.driver.call("get_settings") }),
  set_log_config: (c) => c.driver.call("set_log_config", { config: { enabled: true, level: "info" } }),
  set_optimizer_config: async (c) => c.driver.call("set_optimizer_config", { config: await c.driver.call("get_optimizer_config") }),
  set_rectifier_config: async (c) => c.driver.call("set_rectifier_config", { config: await c.driver.call("get_rectifier_config") }),
  set_copilot_optimizer_config: async (c) => c.driver.call("set_copilot_optimizer_config", { config: await c.driver.call("get_copilot_optimizer_config") }),
  restore_codex_unified_history: (c) => c.driver.call("restore_codex_unified_history"),
  set_global_proxy_url: (c) => c.driver.call("set_global_proxy_url", { url: "" }),
  get_providers: (c) => c.driver.call("get_providers", { app: c.app }),
  add_provider: (c) => c.driver.call("add_provider", { app: c.app, provider: { id: "added", name: "Added", settingsConfig: c.fixture.other }, addToLive: false }),
  update_provider: async (c) => {
    // Edits of the user's provider from its stored copy, as the form sends them: its key changed, then back.
    for (const [from, to] of [["hand-key", "form-key"], ["form-key", "hand-key"]]) {
      const provider = await stored(c, c.mine);
      if (!provider) continue;
      const settingsConfig = JSON.parse(JSON.stringify(provider.settingsConfig).replaceAll(from, to));
      await c.driver.call("update_provider", { app: c.app, provider: { ...provider, name: `${provider.name}+`, settingsConfig } });
    }
  },
  delete_provider: async (c) => {
    await c.driver.call("add_provider", { app: c.app, provider: { id: "doomed", name: "Doomed", settingsConfig: c.fixture.other }, addToLive: false });
    await c.driver.call("delete_provider", { app: c.app, id: "doomed" });
  },
  remove_provider_from_live_config: (c) => c.driver.call("remove_provider_from_live_config", { app: c.app, id: c.other }),
  switch_provider: async (c) => {
    // The provider already current once more (the tray's checked entry), then away and back.
    await c.driver.call("switch_provider", { app: c.app, id: c.mine });
    const missing = c.fixture.missing(c.home, c.n).filter((seen) => seen !== true);
    if (missing.length > 0) throw new Error(`re-selecting lost ${missing.join(", ")}`);
    await c.driver.call("switch_provider", { app: c.app, id: c.other });
    await c.driver.call("switch_provider", { app: c.app, id: c.mine });
  },
  import_default_config: (c) => c.driver.call("import_default_config", { app: c.app }),
  import_claude_desktop_providers_from_claude: (c) => c.driver.call("import_claude_desktop_providers_from_claude"),
  ensure_codex_official_provider: (c) => c.driver.call("ensure_codex_official_provider"),
  ensure_grokbuild_official_provider: (c) => c.driver.call("ensure_grokbuild_official_provider"),
  ensure_claude_desktop_official_provider: (c) => c.driver.call("ensure_claude_desktop_official_provider"),
  add_custom_endpoint: (c) => c.driver.call("add_custom_endpoint", { app: c.app, providerId: c.mine, url: "https://mirror.example" }),
  remove_custom_endpoint: (c) => c.driver.call("remove_custom_endpoint", { app: c.app, providerId: c.mine, url: "https://mirror.example" }),
  update_endpoint_last_used: (c) => c.driver.call("update_endpoint_last_used", { app: c.app, providerId: c.mine, url: "https://mirror.example" }),
  update_providers_sort_order: (c) => c.driver.call("update_providers_sort_order", { app: c.app, updates: [{ id: c.other, sortIndex: 0 }, { id: c.mine, sortIndex: 1 }] }),
  upsert_universal_provider: (c) =>
    c.driver.call("upsert_universal_provider", {
      provider: { id: "u1", name: "U", providerType: "newapi", apps: { claude: true, codex: true, gemini: true }, baseUrl: "https://u.example", apiKey: "u-key", models: {} },
    }),
  sync_universal_provider: async (c) => {
    await recipes.upsert_universal_provider(c);
    await c.driver.call("sync_universal_provider", { id: "u1" });
  },
  delete_universal_provider: (c) => c.driver.call("delete_universal_provider", { id: "u1" }),
  update_pi_provider_usage_script: (c) =>
    c.app === "pi" && c.driver.call("update_pi_provider_usage_script", { id: c.mine, usageScript: { enabled: false, language: "javascript", code: "" } }),
  import_opencode_providers_from_live: (c) => c.driver.call("import_opencode_providers_from_live"),
  import_openclaw_providers_from_live: (c) => c.driver.call("import_openclaw_providers_from_live"),
  set_common_config_snippet: async (c) => {
    // The snippet the window proposes from the tool's files as they are now, stored: it changes none of the
    // user's values.
    const live = await c.driver.call("read_live_provider_settings", { app: c.app });
    const snippet = await c.driver.call("extract_common_config_snippet", { appType: c.app, settingsConfig: JSON.stringify(live) });
    await c.driver.call("set_common_config_snippet", { appType: c.app, snippet });
  },
  set_claude_common_config_snippet: async (c) => {
    const snippet = await c.driver.call("get_claude_common_config_snippet");
    if (snippet && c.app !== "claude") await c.driver.call("set_claude_common_config_snippet", { snippet });
  },
  upsert_claude_mcp_server: (c) => c.driver.call("upsert_claude_mcp_server", { id: "probe-a", spec: { command: "probe" } }),
  delete_claude_mcp_server: (c) => c.driver.call("delete_claude_mcp_server", { id: "probe-a" }),
  upsert_mcp_server_in_config: (c) => c.driver.call("upsert_mcp_server_in_config", { app: c.app, id: "probe-b", spec: { command: "probe" } }),
  delete_mcp_server_in_config: (c) => c.driver.call("delete_mcp_server_in_config", { app: c.app, id: "probe-b" }),
  upsert_mcp_server: (c) =>
    c.driver.call("upsert_mcp_server", {
      server: { id: "probe-c", name: "probe-c", server: { command: "probe" }, apps: { claude: true, codex: true, gemini: true, grokbuild: true, opencode: true, hermes: true } },
    }),
  set_mcp_enabled: (c) => c.driver.call("set_mcp_enabled", { app: c.app, id: "probe-c", enabled: false }),
  toggle_mcp_app: (c) => c.driver.call("toggle_mcp_app", { serverId: "probe-c", app: c.app, enabled: true }),
  delete_mcp_server: (c) => c.driver.call("delete_mcp_server", { id: "probe-c" }),
  import_mcp_from_apps: (c) => c.driver.call("import_mcp_from_apps"),
  stop_proxy_with_restore: "ends every takeover at once; the last step ends this one",
  set_proxy_takeover_for_app: "the last step of the takeover rows; turning it on is their first",
  update_proxy_config: async (c) => c.driver.call("update_proxy_config", { config: await c.driver.call("get_proxy_config") }),
  update_global_proxy_config: async (c) => c.driver.call("update_global_proxy_config", { config: await c.driver.call("get_global_proxy_config") }),
  update_proxy_config_for_app: async (c) =>
    c.takeover && c.driver.call("update_proxy_config_for_app", { config: await c.driver.call("get_proxy_config_for_app", { appType: c.app }) }),
  set_default_cost_multiplier: (c) => c.driver.call("set_default_cost_multiplier", { appType: c.app, value: "1" }),
  set_pricing_model_source: (c) => c.driver.call("set_pricing_model_source", { appType: c.app, value: "response" }),
  switch_proxy_provider: async (c) => {
    await c.driver.call("switch_proxy_provider", { appType: c.app, providerId: c.other });
    await c.driver.call("switch_proxy_provider", { appType: c.app, providerId: c.mine });
  },
  reset_circuit_breaker: (c) => c.driver.call("reset_circuit_breaker", { providerId: c.other, appType: c.app }),
  update_circuit_breaker_config: async (c) => c.driver.call("update_circuit_breaker_config", { config: await c.driver.call("get_circuit_breaker_config") }),
  add_to_failover_queue: (c) => c.driver.call("add_to_failover_queue", { appType: c.app, providerId: c.other }),
  set_auto_failover_enabled: async (c) => {
    // Turning failover on moves the tool to the queue's head, which the user did not choose; off again.
    await c.driver.call("set_auto_failover_enabled", { appType: c.app, enabled: true });
    await c.driver.call("set_auto_failover_enabled", { appType: c.app, enabled: false });
  },
  remove_from_failover_queue: (c) => c.driver.call("remove_from_failover_queue", { appType: c.app, providerId: c.other }),
  update_model_pricing: (c) => c.driver.call("update_model_pricing", { modelId: "hand-model", displayName: "Hand", inputCost: "1", outputCost: "2", cacheReadCost: "0", cacheCreationCost: "0" }),
  update_model_pricing_batch: (c) => c.driver.call("update_model_pricing_batch", { entries: [] }),
  delete_model_pricing: (c) => c.driver.call("delete_model_pricing", { modelId: "hand-model" }),
  save_models_dev_sync_config: async (c) => c.driver.call("save_models_dev_sync_config", { config: await c.driver.call("get_models_dev_sync_config") }),
  record_models_dev_sync_result: (c) => c.driver.call("record_models_dev_sync_result", { syncedAt: 1, error: null }),
  set_openclaw_env: async (c) => c.driver.call("set_openclaw_env", { env: await c.driver.call("get_openclaw_env") }),
  set_openclaw_tools: async (c) => c.driver.call("set_openclaw_tools", { tools: await c.driver.call("get_openclaw_tools") }),
  set_openclaw_default_model: async (c) =>
    c.driver.call("set_openclaw_default_model", { model: (await c.driver.call("get_openclaw_default_model")) ?? { primary: "hand/m" } }),
  set_openclaw_model_catalog: async (c) => c.driver.call("set_openclaw_model_catalog", { catalog: (await c.driver.call("get_openclaw_model_catalog")) ?? {} }),
  set_openclaw_agents_defaults: async (c) => {
    const defaults = await c.driver.call("get_openclaw_agents_defaults");
    if (defaults) await c.driver.call("set_openclaw_agents_defaults", { defaults });
  },
  disable_current_omo: (c) => c.driver.call("disable_current_omo"),
  disable_current_omo_slim: (c) => c.driver.call("disable_current_omo_slim"),
  delete_session: (c) => c.driver.call("delete_session", { providerId: c.app, sessionId: "none", sourcePath: join(c.home, "none.jsonl") }),
  delete_sessions: (c) => c.driver.call("delete_sessions", { items: [] }),
  sync_session_usage: (c) => c.driver.call("sync_session_usage"),
  rebuild_codex_usage: (c) => c.driver.call("rebuild_codex_usage"),
  add_skill_repo: (c) => c.driver.call("add_skill_repo", { repo: { owner: "hand", name: "skills", branch: "main", enabled: false } }),
  remove_skill_repo: (c) => c.driver.call("remove_skill_repo", { owner: "hand", name: "skills" }),
  // A skill from a ZIP of the user's, each step on its own: installed, on for the tool, off, removed, restored.
  install_skill: (c) => c.driver.call("install_skill", { directory: "hand-skill" }),
  install_skill_for_app: async (c) => c.driver.call("install_skill_for_app", { app: c.app, directory: (await handSkill(c)).directory }),
  install_skill_unified: (c) =>
    c.driver.call("install_skill_unified", { skill: { key: "hand/skills/none", name: "none", description: "", directory: "none" }, currentApp: c.app }),
  install_skills_from_zip: (c) => handSkill(c),
  toggle_skill_app: async (c) => {
    const skill = await handSkill(c);
    await c.driver.call("toggle_skill_app", { id: skill.id, app: c.app, enabled: true });
    await c.driver.call("toggle_skill_app", { id: skill.id, app: c.app, enabled: false });
  },
  uninstall_skill: async (c) => c.driver.call("uninstall_skill", { directory: (await handSkill(c)).directory }),
  uninstall_skill_for_app: async (c) => c.driver.call("uninstall_skill_for_app", { app: c.app, directory: (await handSkill(c)).directory }),
  uninstall_skill_unified: async (c) => c.driver.call("uninstall_skill_unified", { id: (await handSkill(c)).id }),
  import_skills_from_apps: (c) => c.driver.call("import_skills_from_apps", { imports: [] }),
  restore_skill_backup: async (c) => {
    await c.driver.call("uninstall_skill_unified", { id: (await handSkill(c)).id });
    const [backup] = await c.driver.call("get_skill_backups");
    await c.driver.call("restore_skill_backup", { backupId: backup.backupId ?? backup.id, currentApp: c.app });
  },
  migrate_skill_storage: (c) => c.driver.call("migrate_skill_storage", { target: "quilvane" }),
  update_skill: async (c) => c.driver.call("update_skill", { id: (await handSkill(c)).id }),
  stream_check_provider: "asks the provider's endpoint over the network; the proxy's tests cover it",
  stream_check_all_providers: "asks the providers' endpoints over the network; the proxy's tests cover it",
  save_grok_billing_host: (c) => c.driver.call("save_grok_billing_host", { origin: "https://billing.example" }),
  save_stream_check_config: async (c) => c.driver.call("save_stream_check_config", { config: await c.driver.call("get_stream_check_config") }),
  restore_db_backup: "brings back an earlier database, whose providers the files are then written from: it is about every key",
  import_config_from_file: "replaces the database by an exported one, whose providers the files are then written from: it is about every key",
  sync_current_providers_live: "makes every tool's files what the database holds, as the user asks it to: it is about every key",
  settle_import_review: (c) => c.driver.call("settle_import_review", { accept: true }),
  webdav_sync_download: "needs a WebDAV server with a snapshot; the WebDAV tests drive it",
  s3_sync_download: "needs an S3 bucket with a snapshot; the S3 tests drive it",
  upsert_prompt: (c) => c.driver.call("upsert_prompt", { app: c.app, id: "hand-prompt", prompt: { id: "hand-prompt", name: "Hand", content: "Be brief.", enabled: true } }),
  enable_prompt: async (c) => {
    await recipes.upsert_prompt(c);
    await c.driver.call("enable_prompt", { app: c.app, id: "hand-prompt" });
  },
  delete_prompt: async (c) => {
    await c.driver.call("upsert_prompt", { app: c.app, id: "spare-prompt", prompt: { id: "spare-prompt", name: "Spare", content: "Spare.", enabled: false } });
    await c.driver.call("delete_prompt", { app: c.app, id: "spare-prompt" });
  },
  import_prompt_from_file: (c) => c.driver.call("import_prompt_from_file", { app: c.app }),
  replace_pi_prompt_file: async (c) => {
    const file = await c.driver.call("get_pi_prompt_file", { kind: "system_append" });
    await c.driver.call("replace_pi_prompt_file", { kind: "system_append", expectedRevision: file.revision, content: "Pi, be brief." });
  },
  delete_pi_prompt_file: async (c) => {
    await recipes.replace_pi_prompt_file(c);
    const file = await c.driver.call("get_pi_prompt_file", { kind: "system_append" });
    await c.driver.call("delete_pi_prompt_file", { kind: "system_append", expectedRevision: file.revision });
  },
  upsert_pi_prompt_template: async (c) => {
    const hand = (await c.driver.call("list_pi_prompt_templates")).find((t) => t.slug === "hand");
    await c.driver.call("upsert_pi_prompt_template", { slug: "hand", originalSlug: hand ? "hand" : null, expectedRevision: hand?.revision ?? "", content: "Hand template" });
  },
  delete_pi_prompt_template: async (c) => {
    await recipes.upsert_pi_prompt_template(c);
    const hand = (await c.driver.call("list_pi_prompt_templates")).find((t) => t.slug === "hand");
    await c.driver.call("delete_pi_prompt_template", { slug: "hand", expectedRevision: hand.revision });
  },
  import_hermes_providers_from_live: (c) => c.driver.call("import_hermes_providers_from_live"),
  set_hermes_memory: (c) => c.driver.call("set_hermes_memory", { kind: "memory", content: "Remember the lighthouse." }),
  set_hermes_memory_enabled: (c) => c.driver.call("set_hermes_memory_enabled", { kind: "memory", enabled: true }),
  write_workspace_file: (c) => c.driver.call("write_workspace_file", { filename: "AGENTS.md", content: "Workspace notes." }),
  write_daily_memory_file: (c) => c.driver.call("write_daily_memory_file", { filename: "2026-01-01.md", content: "A day." }),
  delete_daily_memory_file: (c) => c.driver.call("delete_daily_memory_file", { filename: "2026-01-01.md" }),
  apply_claude_plugin_config: (c) => c.driver.call("apply_claude_plugin_config", { official: false }),
  apply_claude_onboarding_skip: (c) => c.driver.call("apply_claude_onboarding_skip"),
  clear_claude_onboarding_skip: (c) => c.driver.call("clear_claude_onboarding_skip"),
  import_from_deeplink: (c) =>
    c.driver.call("import_from_deeplink", { request: { version: "v1", resource: "provider", app: c.app, name: "Linked", endpoint: "https://linked.example", apiKey: "linked-key" } }),
  import_from_deeplink_unified: (c) =>
    c.driver.call("import_from_deeplink_unified", {
      request: { version: "v1", resource: "mcp", apps: c.app, config: Buffer.from(JSON.stringify({ mcpServers: { "link-probe": { command: "probe" } } })).toString("base64") },
    }),
  create_profile: (c) => c.driver.call("create_profile", { name: "Hand profile", scope: "claude" }),
  update_profile: async (c) => {
    const profile = (await c.driver.call("list_profiles"))?.profiles?.[0] ?? (await c.driver.call("list_profiles"))?.[0];
    if (profile) await c.driver.call("update_profile", { id: profile.id, name: "Hand profile 2", resnapshot: false, scope: "claude" });
  },
  apply_profile: async (c) => {
    const list = await c.driver.call("list_profiles");
    const profile = list?.profiles?.[0] ?? list?.[0];
    if (profile) await c.driver.call("apply_profile", { id: profile.id, scope: "claude" });
  },
  clear_current_profile: (c) => c.driver.call("clear_current_profile", { scope: "claude" }),
  delete_profile: async (c) => {
    const list = await c.driver.call("list_profiles");
    const profile = list?.profiles?.[0] ?? list?.[0];
    if (profile) await c.driver.call("delete_profile", { id: profile.id });
  },
  delete_env_vars: (c) => c.driver.call("delete_env_vars", { conflicts: [] }),
  restore_env_backup: (c) => c.driver.call("restore_env_backup", { backupPath: join(c.home, "none.json") }),
};

test("every writing command has a way to be called in the hand-edit table, or says why not", () => {
  const missing = writing.filter((name) => !(name in recipes));
  assert.deepEqual(missing, [], "a new writing command gets a recipe here");
  const stale = Object.keys(recipes).filter((name) => !writing.includes(name));
  assert.deepEqual(stale, [], "recipes name only commands that write");
  assert.equal(registry.length, 9);
});

async function currentOf(driver, tool) {
  if (tool.additive || tool.id === "pi") return undefined;
  return driver.call("get_current_provider", { app: tool.id });
}

const takeoverRows = registry.filter((tool) => tool.takeover).map((tool) => ({ tool, takeover: true }));
const rows = [...registry.map((tool) => ({ tool, takeover: false })), ...takeoverRows];
const runnable = writing.filter((name) => typeof recipes[name] === "function");

for (const { tool, takeover } of rows) {
  const fixture = fixtures[tool.id];
  test(`${tool.id}${takeover ? " under takeover" : ""}: hand edits outlive ${runnable.length} writing commands`, async () => {
    assert.ok(fixture, `a fixture for ${tool.id}`);
    const home = homeWith(fixture.files);
    const driver = await Driver.start({ home, env: fixture.env?.(home) ?? {} });
    const failures = [];
    try {
      await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
      // The user's provider: added by the form and chosen where the tool has one current, the hand-written
      // entry of the file where it lists several.
      let mine = "hand";
      if (fixture.provider) {
        await driver.call("add_provider", { app: tool.id, provider: { id: "mine", name: "Mine", settingsConfig: fixture.provider } });
        await driver.call("switch_provider", { app: tool.id, id: "mine" });
        mine = "mine";
      } else {
        await driver.call("get_providers", { app: tool.id });
      }
      assert.ok(mine, "the hand-configured files are the user's provider");
      await driver.call("add_provider", { app: tool.id, provider: { id: "other", name: "Other", settingsConfig: fixture.other }, addToLive: false });
      if (takeover) {
        await driver.call("set_proxy_takeover_for_app", { appType: tool.id, enabled: true });
        assert.match(JSON.stringify(Object.keys(fixture.files).map((path) => read(home, path))), /PROXY_MANAGED/);
      }
      const c = { driver, app: tool.id, home, fixture, mine, other: "other", takeover, n: 0 };
      for (const name of runnable) {
        c.n += 1;
        fixture.edit(home, c.n);
        const unmade = fixture.missing(home, c.n).filter((seen) => seen !== true);
        if (unmade.length > 0) failures.push(`before ${name}: the edit found no ${unmade.join(", ")} to change`);
        let outcome = "ok";
        try {
          await recipes[name](c);
        } catch (error) {
          outcome = `refused: ${error.message.slice(0, 80)}`;
        }
        // The user's provider, chosen again where the command moved the tool to another.
        const current = await currentOf(driver, tool);
        if (current !== undefined && current !== mine) {
          await driver.call("switch_provider", { app: tool.id, id: mine }).catch(() => {});
        }
        const missing = fixture.missing(home, c.n).filter((seen) => seen !== true);
        if (missing.length > 0) failures.push(`${name} (${outcome}): lost ${missing.join(", ")}`);
      }
      if (takeover) {
        c.n += 1;
        fixture.edit(home, c.n);
        await driver.call("set_proxy_takeover_for_app", { appType: tool.id, enabled: false });
        const missing = fixture.missing(home, c.n).filter((seen) => seen !== true);
        if (missing.length > 0) failures.push(`takeover off: lost ${missing.join(", ")}`);
        assert.equal(fixture.key(home), "hand-key", "the files given back hold the provider's own key");
        assert.doesNotMatch(JSON.stringify(Object.keys(fixture.files).map((path) => read(home, path))), /PROXY_MANAGED/);
      }
    } finally {
      await driver.quit();
    }
    assert.deepEqual(failures, []);
  });
}

for (const tool of registry.filter((t) => t.takeover)) {
  const fixture = fixtures[tool.id];
  test(`${tool.id}: turning failover on is told, and ending the takeover gives back the provider the user chose`, async () => {
    const home = homeWith(fixture.files);
    const driver = await Driver.start({ home });
    try {
      await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
      const mine = await driver.call("get_current_provider", { app: tool.id });
      await driver.call("add_provider", { app: tool.id, provider: { id: "other", name: "Other", settingsConfig: fixture.other } });
      const limits = { ...(await driver.call("get_proxy_config_for_app", { appType: tool.id })), maxRetries: 7 };
      await driver.call("update_proxy_config_for_app", { config: limits });
      await driver.call("set_proxy_takeover_for_app", { appType: tool.id, enabled: true });
      assert.equal((await driver.call("get_proxy_config_for_app", { appType: tool.id })).maxRetries, 7, "the takeover keeps the user's limits");
      await driver.call("add_to_failover_queue", { appType: tool.id, providerId: "other" });
      await driver.call("set_auto_failover_enabled", { appType: tool.id, enabled: true });
      const told = await driver.waitForEvent("provider-switched", (p) => p.appType === tool.id && p.providerId === "other");
      assert.ok(told.source, "the event says the switch was not the user's");
      assert.equal(await driver.call("get_current_provider", { app: tool.id }), "other");
      await driver.call("set_proxy_takeover_for_app", { appType: tool.id, enabled: false });
      assert.equal(await driver.call("get_current_provider", { app: tool.id }), mine);
      assert.equal(fixture.key(home), "hand-key");
    } finally {
      await driver.quit();
    }
  });
}

test("codex: a key the user changed in config.toml before a takeover is the one the provider keeps", async () => {
  const fixture = fixtures.codex;
  const home = homeWith(fixture.files);
  const driver = await Driver.start({ home });
  try {
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    await driver.call("add_provider", { app: "codex", provider: { id: "other", name: "Other", settingsConfig: fixture.other } });
    // The program's own writer puts a provider's key into config.toml: switch there and back.
    await driver.call("switch_provider", { app: "codex", id: "other" });
    const mine = (await driver.call("get_providers", { app: "codex" }))["default"] ? "default" : undefined;
    await driver.call("switch_provider", { app: "codex", id: mine });
    if (!/experimental_bearer_token/.test(read(home, ".codex/config.toml"))) {
      edit(home, ".codex/config.toml", (t) => t.replace('wire_api = "responses"', 'wire_api = "responses"\nexperimental_bearer_token = "hand-key"'));
      if (existsSync(join(home, ".codex/auth.json"))) writeFileSync(join(home, ".codex/auth.json"), "{}");
    }
    edit(home, ".codex/config.toml", (t) => t.replace(/experimental_bearer_token = ".*"/, 'experimental_bearer_token = "changed-key"'));
    await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: true });
    const provider = (await driver.call("get_providers", { app: "codex" }))[mine];
    assert.match(JSON.stringify(provider.settingsConfig), /changed-key/);
    await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: false });
    assert.equal(fixture.key(home), "changed-key");
  } finally {
    await driver.quit();
  }
});

for (const tool of registry.filter((t) => t.takeover)) {
  const fixture = fixtures[tool.id];
  test(`${tool.id}: a Quit under takeover gives the files back with what changed in them meanwhile`, async () => {
    const home = homeWith(fixture.files);
    const driver = await Driver.start({ home });
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    await driver.call("set_proxy_takeover_for_app", { appType: tool.id, enabled: true });
    fixture.edit(home, 1);
    await driver.quit();
    assert.deepEqual(fixture.missing(home, 1).filter((seen) => seen !== true), []);
    assert.equal(fixture.key(home), "hand-key");
  });
}
