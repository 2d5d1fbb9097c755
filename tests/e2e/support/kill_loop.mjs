// Fault injection over all nine tools. A home with hand-written files of every tool, three providers each,
// MCP servers, skills, prompts, a backup, an SQL export and a snapshot on a WebDAV server; a table of the
// commands that write (each tool's switches, re-selects and edits, takeover on and off, MCP, skill and
// prompt changes, a skill's install from a ZIP and its uninstall, a backup restore, an SQL import and a WebDAV
// download), under takeover and not; and two ways to cut them short: at every step by which a change reaches
// the disk (each write, fsync, rename, unlink and commit, counted by the driver), or at random moments. After
// each kill the driver starts again, and the database, every tool's files, the takeover's kept copy (given
// back by a Quit), the MCP servers, skills and prompts must agree, with no key lost or moved to another
// provider and nothing the user wrote by hand gone.
import { execFileSync } from "node:child_process";
import { existsSync, lstatSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Driver, homeWith } from "./driver.mjs";
import { startWebDav } from "./webdav-server.mjs";
import { zipOf } from "./zip.mjs";

/** A small seeded generator (mulberry32), so that a failing run can be replayed from its seed. */
export function random(seed) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (n) => Math.floor(next() * n), pick: (items) => items[Math.floor(next() * items.length)] };
}

const ids = ["default", "p2", "p3"];

const codexConfig = `# my notes
model_provider = "relay"
model = "gpt-5"
model_verbosity = "low"

[model_providers.relay]
name = "relay"
base_url = "https://default.example/v1"
wire_api = "responses"
`;

const grokConfig = `# my Grok notes
[models]
default = "fast"

[model.fast]
model = "grok-code"
base_url = "https://default.example/v1"
name = "Fast"
api_key = "key-grokbuild-default-0"
api_backend = "responses"
context_window = 256000
`;

/**
 * Per tool: the files the user wrote before the first start, the folders its files live in, where its
 * skills and prompt go, and the user's own lines that must survive. Every key is "key-<tool>-<provider>-<n>",
 * so that whose a key is can be read off it wherever it turns up.
 */
const table = {
  claude: {
    files: {
      ".claude/settings.json": JSON.stringify(
        { env: { ANTHROPIC_AUTH_TOKEN: "key-claude-default-0", ANTHROPIC_BASE_URL: "https://default.example" }, permissions: { allow: ["Bash(ls)"] }, myOwnKey: { kept: true } },
        null,
        2,
      ),
    },
    folders: [".claude", ".claude.json"],
    skills: ".claude/skills",
    prompt: ".claude/CLAUDE.md",
    own: ["Bash(ls)", "myOwnKey"],
  },
  "claude-desktop": {
    files: { ".config/Claude-3p/claude_desktop_config.json": JSON.stringify({ mine: { keep: true } }, null, 2) },
    // Nothing to import: its first provider is entered by hand.
    first: { env: { ANTHROPIC_BASE_URL: "https://default.example", ANTHROPIC_AUTH_TOKEN: "key-claude-desktop-default-0" } },
    folders: [".config/Claude-3p", ".config/Claude"],
    own: ["mine"],
  },
  codex: {
    files: { ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "key-codex-default-0" }), ".codex/config.toml": codexConfig },
    folders: [".codex"],
    skills: ".codex/skills",
    prompt: ".codex/AGENTS.md",
    own: ["# my notes", "model_verbosity"],
  },
  gemini: {
    files: {
      ".gemini/.env": "# my Gemini notes\nGEMINI_API_KEY=key-gemini-default-0\nGOOGLE_GEMINI_BASE_URL=https://default.example\nMY_OWN=1\n",
      ".gemini/settings.json": '{\n  // mine\n  "theme": "Dracula"\n}\n',
    },
    folders: [".gemini"],
    skills: ".gemini/skills",
    prompt: ".gemini/GEMINI.md",
    own: ["# my Gemini notes", "MY_OWN=1", "Dracula"],
  },
  grokbuild: {
    files: { ".grok/config.toml": grokConfig },
    folders: [".grok"],
    skills: ".grok/skills",
    prompt: ".grok/AGENTS.md",
    own: ["# my Grok notes"],
  },
  opencode: {
    files: {
      ".config/opencode/opencode.json": JSON.stringify(
        { theme: "night", provider: { default: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "https://default.example", apiKey: "key-opencode-default-0" }, models: { m: { name: "M" } } } } },
        null,
        2,
      ),
    },
    folders: [".config/opencode"],
    skills: ".config/opencode/skills",
    prompt: ".config/opencode/AGENTS.md",
    own: ["night"],
  },
  openclaw: {
    files: {
      ".openclaw/openclaw.json":
        '// my OpenClaw setup\n{\n  models: {\n    providers: {\n      default: { baseUrl: "https://default.example", apiKey: "key-openclaw-default-0", api: "openai-completions", models: [{ id: "m", name: "M" }] },\n    },\n  },\n}\n',
    },
    folders: [".openclaw"],
    own: ["// my OpenClaw setup"],
  },
  hermes: {
    files: {
      ".hermes/config.yaml": "# my Hermes setup\nmodel:\n  default: m\ncustom_providers:\n  - name: default\n    base_url: https://default.example\n    api_key: key-hermes-default-0\n",
    },
    folders: [".hermes"],
    skills: ".hermes/skills",
    prompt: ".hermes/SOUL.md",
    own: ["# my Hermes setup"],
  },
  pi: {
    files: {
      ".pi/agent/models.json": JSON.stringify({ providers: { default: { baseUrl: "https://default.example", apiKey: "key-pi-default-0", api: "openai-completions", models: [{ id: "m" }] } } }, null, 2),
    },
    folders: [".pi"],
    own: [],
  },
};
export const allTools = Object.keys(table);
/** The tools with one current provider, whose files hold that provider's key alone. */
const single = new Set(["claude", "claude-desktop", "codex", "gemini", "grokbuild"]);
const takeoverTools = ["claude", "codex", "gemini", "grokbuild"];
const mcpTools = ["claude", "codex", "gemini", "grokbuild", "opencode", "hermes"];
const mcpIds = ["qvsrv0", "qvsrv1", "qvsrv2"];
const skillNames = ["s1", "s2", "s3"];
const promptIds = ["pa", "pb"];

const keyPattern = (app) => new RegExp(`key-${app}-(\\w+)-(\\d+)`, "g");
/** The keys `text` holds, as "<provider>-<n>". */
const keysIn = (app, text) => [...new Set([...text.matchAll(keyPattern(app))].map((match) => `${match[1]}-${match[2]}`))];

/** The key of a provider's settings, and the same settings with another one. */
export const tools = Object.fromEntries(
  allTools.map((app) => [
    app,
    {
      key: (settings) => (settings === undefined ? undefined : JSON.stringify(settings).match(keyPattern(app))?.[0]),
      withKey: (settings, key) => JSON.parse(JSON.stringify(settings).replace(keyPattern(app), key)),
      setKey: (settings, key) => Object.assign(settings, JSON.parse(JSON.stringify(settings).replace(keyPattern(app), key))),
    },
  ]),
);

function read(home, path) {
  return existsSync(join(home, path)) ? readFileSync(join(home, path), "utf8") : "";
}

/** Copies kept aside and the backups some tools write of themselves hold old keys on purpose. */
const keptAside = /\.damaged-|^backups$|^skills$|^skill-backups$|\.bak$/;

/** Every file of the tool's folders, with its text. */
function toolFiles(home, app) {
  const files = {};
  const walk = (path) => {
    let stat;
    try {
      stat = lstatSync(join(home, path));
    } catch {
      return;
    }
    if (stat.isDirectory()) {
      for (const name of readdirSync(join(home, path))) if (!keptAside.test(name)) walk(join(path, name));
    } else if (stat.isFile()) {
      files[path] = readFileSync(join(home, path), "utf8");
    }
  };
  for (const folder of table[app].folders) walk(folder);
  return files;
}

/** The names our writes give their temporary files, and those of the Codex login and the backups. */
const temporary = /\.tmp\.\d+\.\d+\.\d+$|\.quilvane-restore-|^\.quilvane-staging-|^\.quilvane-backup-.*\.tmp$/;

/** What the operations need beside the home: the WebDAV server, the SQL export, the ZIP. */
export class KillHome {
  constructor(home, webdav) {
    this.home = home;
    this.webdav = webdav;
  }

  /**
   * A fresh home with the hand-written files of all nine tools, the first start's import, two more providers
   * of each tool, two prompts, MCP servers and skills, a backup, an SQL export and a snapshot on a WebDAV
   * server of its own.
   */
  static async prepare() {
    const home = homeWith(Object.assign({}, ...allTools.map((app) => table[app].files)));
    const webdav = await startWebDav();
    const prepared = new KillHome(home, webdav);
    const driver = await Driver.start({ home });
    try {
      await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
      for (const app of allTools) {
        let first = (await driver.call("get_providers", { app })).default;
        if (!first) {
          first = { id: "default", name: "default", settingsConfig: table[app].first };
          await driver.call("add_provider", { app, provider: first });
        }
        for (const id of ["p2", "p3"]) {
          const text = JSON.stringify(first.settingsConfig).replaceAll("default.example", `${id}.example`).replaceAll(`key-${app}-default-0`, `key-${app}-${id}-0`);
          await driver.call("add_provider", { app, provider: { id, name: id, settingsConfig: JSON.parse(text) } });
        }
        if (single.has(app)) await driver.call("switch_provider", { app, id: "default" });
        if (table[app].prompt) {
          for (const id of promptIds) {
            await driver.call("upsert_prompt", { app, id, prompt: { id, name: id, content: `${app} ${id} 0`, enabled: id === "pa" } });
          }
        }
      }
      writeFileSync(prepared.zip, zipOf(Object.fromEntries(skillNames.map((name) => [`${name}/SKILL.md`, `---\nname: ${name}\ndescription: ${name}\n---\n`]))));
      await driver.call("install_skills_from_zip", { filePath: prepared.zip, currentApp: "claude" });
      await driver.call("upsert_mcp_server", { server: { id: mcpIds[0], name: "K", server: { type: "stdio", command: "uvx", args: ["tool-0"] }, apps: { claude: true, codex: true } } });
      // The backup the restores restore stays among the many safety backups they add.
      const settings = await driver.call("get_settings");
      await driver.call("save_settings", { settings: { ...settings, backupRetainCount: 100000 } });
      writeFileSync(prepared.backupName, await driver.call("create_db_backup"));
      await driver.call("export_config_to_file", { filePath: prepared.export });
      const remote = { enabled: true, autoSync: false, baseUrl: webdav.url, username: webdav.user, password: webdav.password, remoteRoot: "/kill/", profile: "home" };
      await driver.call("webdav_sync_save_settings", { settings: remote });
      await driver.call("webdav_sync_upload");
    } finally {
      await driver.quit();
    }
    return prepared;
  }

  get zip() {
    return join(this.home, "skills.zip");
  }

  get export() {
    return join(this.home, "export.sql");
  }

  /** Where the name of the backup the restores restore is kept. */
  get backupName() {
    return join(this.home, "backup-name.txt");
  }

  async remove() {
    await this.webdav.stop();
    rmSync(this.home, { recursive: true, force: true });
  }
}

/**
 * The commands that write, as a generated table: each tool's switch to every provider (the current one
 * included, which re-selects it), an edit of the current provider and of another, takeover on and off, an
 * MCP server's change, a skill's toggle, install and uninstall, a prompt's change; and the replaces of the
 * whole data. Each row is a name and a function that sends the command on a driver and answers its answer.
 */
export function writingCommands() {
  const rows = [];
  const add = (name, send, command) => rows.push({ name, send, command: command ?? commandOf(name) });
  let counter = 1;
  const edit = (app, which) => async (driver) => {
    const providers = await driver.call("get_providers", { app });
    const id = which === "current" ? ((await driver.call("get_current_provider", { app })) || "default") : which;
    const provider = structuredClone(providers[id]);
    provider.settingsConfig = tools[app].withKey(provider.settingsConfig, `key-${app}-${id}-${counter++}`);
    return driver.request({ command: "update_provider", args: { app, provider } });
  };
  for (const app of allTools) {
    for (const id of ids) add(`${app}: switch to ${id}`, (driver) => driver.request({ command: "switch_provider", args: { app, id } }));
    add(`${app}: edit the current provider`, edit(app, "current"));
    add(`${app}: edit p3`, edit(app, "p3"));
    if (takeoverTools.includes(app)) {
      for (const enabled of [true, false]) {
        add(`${app}: takeover ${enabled ? "on" : "off"}`, (driver) => driver.request({ command: "set_proxy_takeover_for_app", args: { appType: app, enabled } }), "set_proxy_takeover_for_app");
      }
    }
    if (mcpTools.includes(app)) {
      add(`${app}: an MCP server on`, (driver) => driver.request({ command: "upsert_mcp_server", args: { server: { id: mcpIds[counter % 3], name: "K", server: { type: "stdio", command: "uvx", args: [`tool-${counter++}`] }, apps: { [app]: true } } } }));
      add(`${app}: an MCP server off`, (driver) => driver.request({ command: "toggle_mcp_app", args: { serverId: mcpIds[0], app, enabled: false } }));
    }
    if (table[app].skills) {
      add(`${app}: a skill on`, async (driver) => {
        const skill = (await driver.call("get_installed_skills")).find((row) => row.directory === skillNames[counter++ % 3]);
        return skill ? driver.request({ command: "toggle_skill_app", args: { id: skill.id, app, enabled: true } }) : { ok: null };
      });
      add(`${app}: skills installed from a ZIP`, (driver) => driver.request({ command: "install_skills_from_zip", args: { filePath: driverHome(driver, "skills.zip"), currentApp: app } }));
    }
    if (table[app].prompt) {
      add(`${app}: a prompt saved`, (driver) => {
        const id = promptIds[counter % 2];
        return driver.request({ command: "upsert_prompt", args: { app, id, prompt: { id, name: id, content: `${app} ${id} ${counter++}`, enabled: true } } });
      });
      add(`${app}: a prompt enabled`, (driver) => driver.request({ command: "enable_prompt", args: { app, id: promptIds[counter++ % 2] } }));
    }
  }
  add("the proxy stopped, the files given back", (driver) => driver.request({ command: "stop_proxy_with_restore" }), "stop_proxy_with_restore");
  add("every current provider written again", (driver) => driver.request({ command: "sync_current_providers_live" }), "sync_current_providers_live");
  add("an MCP server deleted", (driver) => driver.request({ command: "delete_mcp_server", args: { id: mcpIds[counter++ % 3] } }));
  add("a skill uninstalled", async (driver) => {
    const skills = await driver.call("get_installed_skills");
    return skills.length ? driver.request({ command: "uninstall_skill", args: { id: skills[0].id } }) : { ok: null };
  });
  add("a backup restored", (driver) => driver.request({ command: "restore_db_backup", args: { filename: readFileSync(driverHome(driver, "backup-name.txt"), "utf8") } }));
  add("an SQL import", (driver) => driver.request({ command: "import_config_from_file", args: { filePath: driverHome(driver, "export.sql") } }));
  add("a WebDAV download", (driver) => driver.request({ command: "webdav_sync_download" }));
  return rows;
}

const driverHome = (driver, name) => join(driver.home, name);

/** The command a row of the table sends, from its name. */
function commandOf(name) {
  const commands = [
    [/switch to/, "switch_provider"],
    [/edit/, "update_provider"],
    [/MCP server on/, "upsert_mcp_server"],
    [/MCP server off/, "toggle_mcp_app"],
    [/MCP server deleted/, "delete_mcp_server"],
    [/skill on/, "toggle_skill_app"],
    [/from a ZIP/, "install_skills_from_zip"],
    [/uninstalled/, "uninstall_skill"],
    [/prompt saved/, "upsert_prompt"],
    [/prompt enabled/, "enable_prompt"],
    [/restored/, "restore_db_backup"],
    [/SQL import/, "import_config_from_file"],
    [/WebDAV/, "webdav_sync_download"],
  ];
  return commands.find(([pattern]) => pattern.test(name))?.[1];
}

/**
 * The commands of the command table that write (`--list-command-effects`) and that the table above does
 * not send yet: each is named, so that a command that comes to write fails the coverage check until it is
 * placed here or in the table.
 */
export const notYetInTheLoop = new Set([
  // The program replaced or restarted, and settings of the program itself.
  "install_update_and_restart", "restart_app", "save_settings", "set_log_config", "set_optimizer_config", "set_rectifier_config",
  "set_copilot_optimizer_config", "set_global_proxy_url", "restore_codex_unified_history",
  // Providers beside the switch and the edit.
  "get_providers", "add_provider", "delete_provider", "remove_provider_from_live_config", "import_default_config",
  "import_claude_desktop_providers_from_claude", "ensure_codex_official_provider", "ensure_grokbuild_official_provider",
  "ensure_claude_desktop_official_provider", "add_custom_endpoint", "remove_custom_endpoint", "update_endpoint_last_used",
  "update_providers_sort_order", "upsert_universal_provider", "delete_universal_provider", "sync_universal_provider",
  "update_pi_provider_usage_script", "import_opencode_providers_from_live", "import_openclaw_providers_from_live",
  "import_hermes_providers_from_live", "set_common_config_snippet", "set_claude_common_config_snippet",
  // The MCP list's older commands.
  "upsert_claude_mcp_server", "delete_claude_mcp_server", "upsert_mcp_server_in_config", "delete_mcp_server_in_config",
  "set_mcp_enabled", "import_mcp_from_apps",
  // The proxy's settings, breakers, queue and prices.
  "update_proxy_config", "update_global_proxy_config", "update_proxy_config_for_app", "set_default_cost_multiplier",
  "set_pricing_model_source", "reset_circuit_breaker", "update_circuit_breaker_config", "remove_from_failover_queue",
  // Automatic failover turned on makes the queue's first provider current in the files without the
  // database (its own fault, mended apart from the loop); it joins the loop once that is mended.
  "set_auto_failover_enabled", "add_to_failover_queue",
  // The proxy's provider switched while the tool is not taken over marks it current and leaves the files
  // on the provider before (its own fault, mended apart from the loop).
  "switch_proxy_provider",
  "update_model_pricing", "update_model_pricing_batch", "delete_model_pricing", "save_models_dev_sync_config",
  "record_models_dev_sync_result", "save_grok_billing_host", "save_stream_check_config", "stream_check_provider",
  "stream_check_all_providers",
  // OpenClaw's and OMO's own settings, Hermes' memory, workspace files and Claude's plugin settings.
  "set_openclaw_env", "set_openclaw_tools", "set_openclaw_default_model", "set_openclaw_model_catalog",
  "set_openclaw_agents_defaults", "disable_current_omo", "disable_current_omo_slim", "set_hermes_memory",
  "set_hermes_memory_enabled", "write_workspace_file", "write_daily_memory_file", "delete_daily_memory_file",
  "apply_claude_plugin_config", "apply_claude_onboarding_skip", "clear_claude_onboarding_skip",
  // Sessions and usage.
  "delete_session", "delete_sessions", "sync_session_usage", "rebuild_codex_usage",
  // Skills from repositories (they reach GitHub), the store's moves and backups.
  "add_skill_repo", "remove_skill_repo", "install_skill", "install_skill_for_app", "install_skill_unified",
  "uninstall_skill_for_app", "uninstall_skill_unified", "import_skills_from_apps", "restore_skill_backup",
  "migrate_skill_storage", "update_skill",
  // The review of what an import held back; an S3 download, which replaces the data as the WebDAV one
  // does.
  "settle_import_review", "s3_sync_download",
  // Prompts beside the save and the choice, and Pi's prompt files.
  "delete_prompt", "import_prompt_from_file", "replace_pi_prompt_file", "delete_pi_prompt_file",
  "upsert_pi_prompt_template", "delete_pi_prompt_template",
  // Deep links, profiles, environment variables.
  "import_from_deeplink", "import_from_deeplink_unified", "create_profile", "update_profile", "delete_profile",
  "clear_current_profile", "apply_profile", "delete_env_vars", "restore_env_backup",
]);

/** The writing commands of the command table that neither the table nor `notYetInTheLoop` names. */
export function unplacedWritingCommands(listEffects) {
  const inTable = new Set(writingCommands().map((row) => row.command));
  return listEffects
    .filter(([, writes]) => writes !== "none")
    .map(([name]) => name)
    .filter((name) => !inTable.has(name) && !notYetInTheLoop.has(name));
}

/** What the list says each tool has on, after a start: MCP servers, skills and the enabled prompt. */
async function expectedOn(driver) {
  const servers = Object.values(await driver.call("get_mcp_servers"));
  const skills = await driver.call("get_installed_skills");
  const on = {};
  for (const app of allTools) {
    const prompts = table[app].prompt ? Object.values(await driver.call("get_prompts", { app })).filter((prompt) => prompt.enabled) : [];
    on[app] = {
      servers: servers.filter((server) => server.apps[app]).map((server) => server.id).sort(),
      skills: skills.filter((skill) => skill.apps[app]).map((skill) => skill.directory).sort(),
      prompts: prompts.map((prompt) => prompt.content),
    };
  }
  return on;
}

function entryExists(path) {
  try {
    lstatSync(path);
    return true;
  } catch {
    return false;
  }
}

/** Every invariant, on a driver just started after a kill; it is quit here. Gives the broken ones. */
export async function checkAfterRestart(driver, home, among = allTools) {
  const broken = [];
  const expect = (ok, what) => {
    if (!ok) broken.push(what);
  };
  const on = await expectedOn(driver);
  const stored = {};
  for (const app of among) {
    const providers = await driver.call("get_providers", { app });
    stored[app] = { providers, current: await driver.call("get_current_provider", { app }) };
    for (const id of ids) {
      // Each provider holds its own key, and only its own.
      const keys = keysIn(app, JSON.stringify(providers[id]?.settingsConfig ?? ""));
      expect(keys.length === 1 && keys[0].startsWith(`${id}-`), `${app}: ${id} holds ${keys.join(", ") || "no key"}`);
    }
  }
  await driver.quit();
  for (const app of among) {
    const files = toolFiles(home, app);
    const text = Object.values(files).join("\n");
    const { providers, current } = stored[app];
    const keyOf = (id) => keysIn(app, JSON.stringify(providers[id]?.settingsConfig ?? ""))[0];
    expect(!text.includes("PROXY_MANAGED"), `${app}: a placeholder after a start and a Quit`);
    const inFiles = keysIn(app, text);
    if (single.has(app)) {
      // The files run on the current provider, with the key the database holds for it.
      expect(inFiles.length === 1 && inFiles[0] === keyOf(current), `${app}: ${current} (${keyOf(current)}) is current, the files hold ${inFiles.join(", ") || "no key"}`);
    } else {
      // Each provider in the files holds the key the database holds for it.
      for (const key of inFiles) expect(keyOf(key.split("-")[0]) === key, `${app}: the files hold ${key}, the database ${keyOf(key.split("-")[0])}`);
    }
    for (const own of table[app].own) expect(text.includes(own), `${app}: the user's "${own}" is gone: ${text}`);
    if (mcpTools.includes(app)) {
      const servers = mcpIds.filter((id) => text.includes(id));
      const wanted = on[app].servers.filter((id) => mcpIds.includes(id));
      expect(JSON.stringify(servers) === JSON.stringify(wanted), `${app}: MCP servers ${servers} in the files, ${wanted} on`);
    }
    if (table[app].skills) {
      const skills = skillNames.filter((name) => entryExists(join(home, table[app].skills, name)));
      const wanted = on[app].skills.filter((name) => skillNames.includes(name));
      expect(JSON.stringify(skills) === JSON.stringify(wanted), `${app}: skills ${skills} in the folder, ${wanted} on`);
    }
    if (table[app].prompt) {
      expect(on[app].prompts.length <= 1, `${app}: ${on[app].prompts.length} prompts enabled`);
      const prompt = read(home, table[app].prompt);
      expect(prompt === (on[app].prompts[0] ?? ""), `${app}: the prompt file holds "${prompt}", "${on[app].prompts[0] ?? ""}" is on`);
    }
  }
  const integrity = execFileSync("sqlite3", [join(home, ".quilvane", "quilvane.db"), "PRAGMA integrity_check;"], { encoding: "utf8" }).trim();
  expect(integrity === "ok", `integrity_check: ${integrity}`);
  for (const folder of [".", ".claude", ".codex", ".gemini", ".grok", ".config/opencode", ".openclaw", ".hermes", ".pi/agent", ".quilvane", ".quilvane/backups"]) {
    if (!existsSync(join(home, folder))) continue;
    for (const name of readdirSync(join(home, folder))) expect(!temporary.test(name), `a temporary file is left: ${folder}/${name}`);
  }
  return broken;
}

/** Sends a command on a driver armed to die at `step`; answers whether it died before its answer. */
async function cutShort(driver, row, step) {
  // A command may still be on its way in when the process is gone.
  driver.process.stdin.on("error", () => {});
  await driver.shell("kill_at_step", { step });
  const answered = row.send(driver).then((answer) => ({ answer }));
  const outcome = await Promise.race([answered, driver.exited.then(() => ({ killed: true }))]);
  return outcome;
}

/**
 * The kill-at-every-step run: each of `runs` is a row of the table and a takeover state (`taken`: the four
 * tools taken over, or none). Its command is cut short at its first step, then its second, and so on until it
 * answers before its step is reached. After each kill the driver starts again and every invariant is checked.
 */
export async function runKillAtEveryStep({ prepared, runs, log = () => {} }) {
  const { home } = prepared;
  const figures = { kills: 0, commands: 0, steps: {}, broken: [] };
  for (const { row, taken } of runs) {
    ++figures.commands;
    for (let step = 0; ; ++step) {
      const driver = await Driver.start({ home });
      for (const app of takeoverTools) {
        const state = (await driver.call("get_proxy_takeover_status"))[app];
        if (state !== taken) await driver.request({ command: "set_proxy_takeover_for_app", args: { appType: app, enabled: taken } });
      }
      const outcome = await cutShort(driver, row, step);
      // A command that answered may still be killed by a step after its answer (what it leaves to the
      // database's writer): that counts as a kill like any other.
      const seen = outcome.killed ? null : await Promise.race([driver.shell("write_steps"), driver.exited.then(() => null)]);
      if (seen) {
        for (const kind of (seen.ok ?? []).map((line) => line.split(" ")[0])) figures.steps[kind] = (figures.steps[kind] ?? 0) + 1;
        await driver.quit();
        break;
      }
      await driver.exited;
      ++figures.kills;
      const restarted = await Driver.start({ home });
      for (const what of await checkAfterRestart(restarted, home)) figures.broken.push(`${row.name}${taken ? " under takeover" : ""}, killed at step ${step}: ${what}`);
      log(figures);
      if (step > 400) {
        figures.broken.push(`${row.name}: more than 400 steps`);
        break;
      }
    }
  }
  return figures;
}

/** Every row of the table under takeover and not. */
export const everyRun = (rows) => [false, true].flatMap((taken) => rows.map((row) => ({ row, taken })));

/**
 * `kills` rounds on one home: start, send a few commands of the table at once, kill the driver at a random
 * moment, start again and check. Gives the figures and every broken invariant with the round and seed.
 */
export async function runKillLoop({ seed, kills, prepared, log = () => {} }) {
  const rng = random(seed);
  const rows = writingCommands();
  const { home } = prepared;
  const figures = { kills: 0, operations: 0, answered: 0, broken: [] };
  for (let round = 0; round < kills; ++round) {
    const driver = await Driver.start({ home });
    driver.process.stdin.on("error", () => {});
    const count = 1 + rng.int(5);
    for (let i = 0; i < count; ++i) {
      const row = rng.pick(rows);
      row.send(driver).then(() => ++figures.answered, () => {});
      if (rng.next() < 0.5) await new Promise((done) => setTimeout(done, rng.int(30)));
    }
    figures.operations += count;
    await new Promise((done) => setTimeout(done, rng.int(250)));
    driver.process.kill("SIGKILL");
    await driver.exited;
    ++figures.kills;
    const restarted = await Driver.start({ home });
    for (const what of await checkAfterRestart(restarted, home)) figures.broken.push(`round ${round} (seed ${seed}): ${what}`);
    log(round, figures);
  }
  return figures;
}
