// Fault injection over all nine tools. A home with hand-written files of every tool, three providers each
// (and, for each tool the proxy fails over, one that is down and one that answers, on loopback), MCP servers,
// skills, a skill repository on a fake GitHub, prompts, a backup, an SQL export and a snapshot on a WebDAV
// server and in an S3 bucket; a table of every command that writes, generated from the recipes the hand-edit
// table calls them by (a row for each command and each tool it is about) with a failover switch made by the
// running proxy, under takeover and not; and two ways to cut them short: at every step by which a change
// reaches the disk (each write, fsync, rename, unlink and commit, counted by the driver), or at random
// moments. After each kill the driver starts again, and the database, every tool's files, the takeover's kept
// copy (given back by a Quit), the MCP servers, skills and prompts must agree, with no key lost or moved to
// another provider and nothing the user wrote by hand gone: before each command the user adds a key, changes
// a value and removes the keys added before in each file of every tool (under takeover in the file pointing
// at the proxy), and after the restart (and the user's provider chosen again where the command moved the tool
// to another) each edit is there, and no key removed is back.
import { execFileSync } from "node:child_process";
import { existsSync, lstatSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { madeByRecipes, recipes, takesATool, toolsOf } from "./command_recipes.mjs";
import { Driver, homeWith } from "./driver.mjs";
import { fakeGitHub } from "./fake-github.mjs";
import { FakeProvider } from "./fake-provider.mjs";
import { serveVendors } from "./fake-vendor.mjs";
import { commentByHand, editByHand, missingComments, missingHandEdits } from "./hand_columns.mjs";
import { withoutExchange } from "./no_exchange.mjs";
import { accessKeyId, secretAccessKey, startS3 } from "./s3-server.mjs";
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
hand_value = "v-0"

[model_providers.relay]
name = "relay"
base_url = "https://default.example/v1"
wire_api = "responses"
`;

const grokConfig = `# my Grok notes
hand_value = "v-0"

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
        {
          env: { ANTHROPIC_AUTH_TOKEN: "key-claude-default-0", ANTHROPIC_BASE_URL: "https://default.example", HAND_VALUE: "v-0" },
          permissions: { allow: ["Bash(ls)"] },
          myOwnKey: { kept: true },
          hand_value: "v-0",
        },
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
    files: { ".config/Claude-3p/claude_desktop_config.json": JSON.stringify({ mine: { keep: true }, hand_value: "v-0" }, null, 2) },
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
      ".gemini/.env": "# my Gemini notes\nGEMINI_API_KEY=key-gemini-default-0\nGOOGLE_GEMINI_BASE_URL=https://default.example\nMY_OWN=1\nHAND_VALUE=v-0\n",
      ".gemini/settings.json": '{\n  // mine\n  "theme": "Dracula",\n  "hand_value": "v-0"\n}\n',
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
        { theme: "night", hand_value: "v-0", provider: { default: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "https://default.example", apiKey: "key-opencode-default-0" }, models: { m: { name: "M" } } } } },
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
        '// my OpenClaw setup\n{\n  hand_value: "v-0",\n  models: {\n    providers: {\n      default: { baseUrl: "https://default.example", apiKey: "key-openclaw-default-0", api: "openai-completions", models: [{ id: "m", name: "M" }] },\n    },\n  },\n}\n',
    },
    folders: [".openclaw"],
    own: ["// my OpenClaw setup"],
  },
  hermes: {
    files: {
      ".hermes/config.yaml": "# my Hermes setup\nhand_value: v-0\nmodel:\n  default: m\ncustom_providers:\n  - name: default\n    base_url: https://default.example\n    api_key: key-hermes-default-0\n",
    },
    folders: [".hermes"],
    skills: ".hermes/skills",
    prompt: ".hermes/SOUL.md",
    own: ["# my Hermes setup"],
  },
  pi: {
    files: {
      ".pi/agent/models.json": JSON.stringify({ hand_value: "v-0", providers: { default: { baseUrl: "https://default.example", apiKey: "key-pi-default-0", api: "openai-completions", models: [{ id: "m" }] } } }, null, 2),
    },
    folders: [".pi"],
    own: [],
  },
};
export const allTools = Object.keys(table);
/** The tools with one current provider, whose files hold that provider's key alone. */
const single = new Set(["claude", "claude-desktop", "codex", "gemini", "grokbuild"]);
export const takeoverTools = ["claude", "codex", "gemini", "grokbuild"];
/** The tools the proxy fails over, each with a provider that is down and one that answers. */
const failoverTools = takeoverTools;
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
const temporary = /\.(tmp|aside)\.\d+\.\d+\.\d+$|\.quilvane-restore-|^\.quilvane-staging-|^\.quilvane-backup-.*\.tmp$/;

/** What the operations need beside the home: the WebDAV and S3 servers, the upstreams, the SQL export, the ZIP. */
export class KillHome {
  constructor(home, webdav, s3, upstreams, github, vendor) {
    this.home = home;
    this.webdav = webdav;
    this.s3 = s3;
    /** The skill repositories' host, serving acme/tools with its skill "pdf". */
    this.github = github;
    /** Per tool the proxy fails over: `down` answers every request with 503, `up` answers. */
    this.upstreams = upstreams;
    /** ChatGPT's sign-in and backend, which the Codex provider "chatgpt" is signed in with. */
    this.vendor = vendor;
    /** Each tool's first provider's settings, which a provider a command adds is made from. */
    this.first = {};
    /** The number of the user's last edit of every tool's files. */
    this.handEdits = 0;
  }

  /**
   * A fresh home with the hand-written files of all nine tools, the first start's import, two more providers
   * of each tool (and one that is down and one that answers, on loopback, for each tool the proxy fails
   * over), a Codex provider signed in with a ChatGPT account on a fake ChatGPT, two prompts, MCP servers and
   * skills, a skill repository on a fake GitHub, a backup, an SQL export and a snapshot on a WebDAV server and
   * in an S3 bucket of its own.
   */
  static async prepare() {
    const home = homeWith(Object.assign({}, ...allTools.map((app) => table[app].files)));
    const github = await fakeGitHub(home);
    const webdav = await startWebDav();
    const s3 = await startS3();
    const upstreams = {};
    for (const app of failoverTools) {
      upstreams[app] = { down: await FakeProvider.start({ key: `key-${app}-down-0`, failWith: 503 }), up: await FakeProvider.start({ key: `key-${app}-up-0` }) };
    }
    const certificates = mkdtempSync(join(tmpdir(), "quilvane-ca-"));
    const vendor = await serveVendors(home, certificates);
    rmSync(certificates, { recursive: true, force: true });
    const prepared = new KillHome(home, webdav, s3, upstreams, github, vendor);
    const driver = await Driver.start({ home });
    try {
      await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
      for (const app of allTools) {
        let first = (await driver.call("get_providers", { app })).default;
        if (!first) {
          first = { id: "default", name: "default", settingsConfig: table[app].first };
          await driver.call("add_provider", { app, provider: first });
        }
        prepared.first[app] = first.settingsConfig;
        for (const id of ["p2", "p3"]) await driver.call("add_provider", { app, provider: { id, name: id, settingsConfig: withNotes(app, id, settingsFor(prepared, app, id)) } });
        for (const [id, upstream] of Object.entries(upstreams[app] ?? {})) {
          const settingsConfig = JSON.parse(JSON.stringify(settingsFor(prepared, app, id)).replaceAll(`https://${id}.example`, upstream.url));
          await driver.call("add_provider", { app, provider: { id, name: id, settingsConfig } });
        }
        if (app === "codex") await driver.call("add_provider", { app, provider: await signedInWithChatGpt(driver) });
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
      // The one repository the installs find their skill in.
      await driver.call("add_skill_repo", { repo: { owner: "acme", name: "tools", branch: "main", enabled: true } });
      for (const repo of await driver.call("get_skill_repos")) {
        if (repo.owner !== "acme") await driver.call("remove_skill_repo", { owner: repo.owner, name: repo.name });
      }
      // The backup the restores restore stays among the many safety backups they add.
      const settings = await driver.call("get_settings");
      await driver.call("save_settings", { settings: { ...settings, backupRetainCount: 100000 } });
      writeFileSync(prepared.backupName, await driver.call("create_db_backup"));
      await driver.call("export_config_to_file", { filePath: prepared.export });
      const remote = { enabled: true, autoSync: false, baseUrl: webdav.url, username: webdav.user, password: webdav.password, remoteRoot: "/kill/", profile: "home" };
      await driver.call("webdav_sync_save_settings", { settings: remote });
      await driver.call("webdav_sync_upload");
      const bucket = { enabled: true, autoSync: false, region: s3.region, bucket: s3.bucket, accessKeyId, secretAccessKey, endpoint: s3.endpoint, remoteRoot: "kill", profile: "home" };
      await driver.call("s3_sync_save_settings", { settings: bucket });
      await driver.call("s3_sync_upload");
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

  /** The export the settle row's review is left waiting from. */
  get heldExport() {
    return join(this.home, "held-export.sql");
  }

  /** Where the name of the backup the restores restore is kept. */
  get backupName() {
    return join(this.home, "backup-name.txt");
  }

  async remove() {
    await new Promise((done) => this.github.server.close(done));
    await this.webdav.stop();
    await this.s3.stop();
    await new Promise((done) => this.vendor.server.close(done));
    for (const { down, up } of Object.values(this.upstreams)) await Promise.all([down.close(), up.close()]);
    rmSync(this.home, { recursive: true, force: true });
  }
}

/** The Codex provider "chatgpt", signed in with the fake ChatGPT's account: its switches move Codex's login. */
async function signedInWithChatGpt(driver) {
  const code = await driver.call("auth_start_login", { authProvider: "codex_oauth" });
  const account = await driver.call("auth_poll_for_account", { authProvider: "codex_oauth", deviceCode: code.device_code });
  return {
    id: "chatgpt", name: "chatgpt", category: "official", settingsConfig: { auth: {}, config: "" },
    meta: { authBinding: { source: "managed_account", authProvider: "codex_oauth", accountId: account.id } },
  };
}

/** The commands the kill table does not send, and why: the recipes that cannot run here (the program ended, the network reached). */
export const notYetInTheLoop = Object.fromEntries(Object.entries(recipes).filter(([, recipe]) => typeof recipe === "string"));

/**
 * The skill installs that find their skill in the skill repositories, as the kill table sends them: each
 * installs "pdf" of acme/tools from the home's fake GitHub, which `before` (run before the command is armed)
 * uninstalls where an earlier run left it, so that each run installs it anew.
 */
const fromTheRepository = {
  install_skill: ({ driver }) => driver.call("install_skill", { directory: "pdf" }),
  install_skill_for_app: ({ driver, app }) => driver.call("install_skill_for_app", { app, directory: "pdf" }),
  install_skill_unified: async ({ driver, app }) => {
    const skill = (await driver.call("discover_available_skills")).find((offered) => offered.key === "acme/tools:skills/pdf");
    return driver.call("install_skill_unified", { skill, currentApp: app });
  },
};

async function withoutTheRepositorySkill(driver) {
  const installed = (await driver.call("get_installed_skills")).find((skill) => skill.directory === "pdf");
  if (installed) await driver.call("uninstall_skill_unified", { id: installed.id });
}

/** A setting of each tool's snippet that this machine's lacks and the data brings: the import holds it back. */
const jsonHeld = (key) => ({
  put: (snippet) => JSON.stringify({ ...JSON.parse(snippet || "{}"), [key]: "data" }),
  drop: (snippet) => JSON.stringify({ ...JSON.parse(snippet || "{}"), [key]: undefined }),
});
const heldSetting = {
  claude: jsonHeld("qv_held"),
  gemini: jsonHeld("QV_HELD"),
  codex: { put: (snippet) => `qv_held = "data"\n${heldSetting.codex.drop(snippet)}`, drop: (snippet) => (snippet ?? "").replace(/^qv_held = .*\n?/m, "") },
};

/**
 * A review left waiting for the settle row that takes one in: the data exported with a setting more in each
 * snippet, then brought in again once this machine's snippets lack it. Taking it in rewrites the files of
 * each tool's current provider from its snippet, where the user's edits are.
 */
async function leaveAReviewWaiting(driver, prepared) {
  const apps = Object.keys(heldSetting);
  const own = {};
  for (const app of apps) own[app] = heldSetting[app].drop(await driver.call("get_common_config_snippet", { appType: app }));
  for (const app of apps) await driver.call("set_common_config_snippet", { appType: app, snippet: heldSetting[app].put(own[app]) });
  await driver.call("export_config_to_file", { filePath: prepared.heldExport });
  for (const app of apps) await driver.call("set_common_config_snippet", { appType: app, snippet: own[app] });
  await driver.call("import_config_from_file", { filePath: prepared.heldExport });
  const { variables } = await driver.call("get_import_review");
  for (const app of apps) if (!variables.some((entry) => entry.app === app)) throw new Error(`the import held nothing back of ${app}'s snippet: ${JSON.stringify(variables)}`);
}

/**
 * Faults the loop finds that are not mended yet, each a command and the takeover state it shows in: the row
 * stays out of the table until its fault is mended, then leaves this list.
 */
export const knownFaults = [];
const knownFault = (command, taken) => knownFaults.find((known) => known.command === command && known.taken === taken);

/** The tools whose providers keep a text of the tool's file of their own, which may hold comments. */
const withText = ["codex", "grokbuild"];

/** A provider's own comment in its stored text, which the files hold whenever it is current. */
const notesOf = (id) => `# notes of ${id}`;
function withNotes(app, id, settings) {
  if (!withText.includes(app) || typeof settings.config !== "string") return settings;
  return { ...settings, config: `${notesOf(id)}\n${settings.config}` };
}

/** The comment lines of a stored text, but for those the user writes by hand (see `commentByHand`). */
const commentsIn = (text) => (typeof text === "string" ? text.split("\n").filter((line) => /^\s*#/.test(line) && !/hand comment \d+$/.test(line)).map((line) => line.trim()) : []);

/** The settings of a new provider `id` of a tool: its first provider's, with the provider's own key and address. */
const settingsFor = (prepared, app, id, n = 0) =>
  JSON.parse(JSON.stringify(prepared.first[app]).replaceAll("default.example", `${id}.example`).replace(keyPattern(app), `key-${app}-${id}-${n}`));

let counter = 1;

/** What a recipe is given in the kill home: the tool, its current provider as the user's, p2 (or `other`) as the other. */
async function contextFor(driver, prepared, app, other = "p2") {
  const current = single.has(app) ? await driver.call("get_current_provider", { app }) : undefined;
  const taken = (await driver.call("get_proxy_takeover_status"))[app] === true;
  return {
    driver,
    app,
    home: driver.home,
    mine: current || "default",
    other,
    takeover: taken,
    n: counter,
    settings: (id) => settingsFor(prepared, app, id),
    keyEdits: (id) => [(settings) => tools[app].withKey(settings, `key-${app}-${id}-${counter++}`)],
    between: () => {},
    backupName: prepared.backupName,
    exportFile: prepared.export,
    zipFile: prepared.zip,
  };
}

/**
 * The commands that write, as a table generated from the recipes: a row for each command and each tool it is
 * about, or one where it takes no tool; and a failover switch made by the running proxy, for each tool it can
 * fail over. Each row has a name, its command (or `by`, what else makes the change), `send(driver,
 * prepared)`, which calls it and answers its answer (`{ok}` or `{error}`), and maybe `before(driver,
 * prepared)`, which sets up what the command is to change before the driver is armed, and `after(driver,
 * prepared)`, which puts back, once the command has answered, what `before` changed that the rows after it
 * rely on.
 */
export function writingCommands() {
  const rows = [];
  const row = (command, app, name, other, before = fromTheRepository[command] && withoutTheRepositorySkill) => {
    const sent = fromTheRepository[command] ?? recipes[command];
    rows.push({
      name,
      command,
      ...(before ? { before } : {}),
      send: async (driver, prepared) => {
        try {
          return { ok: (await sent(await contextFor(driver, prepared, app, other))) ?? null };
        } catch (error) {
          return { error: error.message };
        }
      },
    });
  };
  for (const [command, recipe] of Object.entries(recipes)) {
    if (typeof recipe !== "function" || command in notYetInTheLoop) continue;
    for (const app of toolsOf(command)) row(command, app, takesATool(command) ? `${app}: ${command}` : command);
  }
  // Codex's switches to and from the provider signed in with a ChatGPT account, which move its login.
  for (const command of ["switch_provider", "switch_proxy_provider"]) row(command, "codex", `codex: ${command} to a ChatGPT login`, "chatgpt");
  // The unified history turned on or off with Codex's official provider current, the hand edits made in its
  // files: the toggle writes them anew. `after` (once the command has answered) goes back to the provider the
  // home began on, which the rows after it take as the user's.
  rows.push({
    name: "codex: save_settings turning the unified history over, the official provider current",
    command: "save_settings",
    before: async (driver) => {
      await driver.call("ensure_codex_official_provider");
      await driver.call("switch_provider", { app: "codex", id: "codex-official" });
    },
    send: async (driver) => {
      try {
        const settings = await driver.call("get_settings");
        return { ok: await driver.call("save_settings", { settings: { ...settings, unifyCodexSessionHistory: !settings.unifyCodexSessionHistory, unifyCodexMigrateExisting: false } }) };
      } catch (error) {
        return { error: error.message };
      }
    },
    after: (driver) => driver.call("switch_provider", { app: "codex", id: ids[0] }),
  });
  // The settle of a review the import left waiting: the plain row finds none.
  row("settle_import_review", "claude", "settle_import_review of a review left waiting", undefined, leaveAReviewWaiting);
  for (const app of failoverTools) {
    rows.push({ name: `${app}: a failover switch by the proxy`, by: "the proxy", send: (driver, prepared) => failoverByTheProxy(driver, prepared, app) });
  }
  return rows;
}

/** A request of the tool's own format, sent to the proxy that has taken it over. */
export const proxyRequests = {
  claude: { path: "/v1/messages", headers: { "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" }, body: { model: "m", max_tokens: 8, messages: [{ role: "user", content: "hi" }] } },
  codex: { path: "/v1/responses", headers: { authorization: "Bearer PROXY_MANAGED" }, body: { model: "m", input: "hi" } },
  grokbuild: { path: "/grokbuild/v1/responses", headers: { authorization: "Bearer PROXY_MANAGED" }, body: { model: "m", input: "hi" } },
  gemini: { path: "/v1beta/models/m:generateContent", headers: { "x-goog-api-key": "PROXY_MANAGED" }, body: { contents: [{ role: "user", parts: [{ text: "hi" }] }] } },
};

/**
 * The tool taken over, its queue the provider that is down and then the one that answers, failover on and
 * the one that is down current; then a request through the proxy, which fails over to the one that answers
 * and makes it current by itself. Answers when it is current.
 */
export async function failoverByTheProxy(driver, prepared, app) {
  try {
    if (!(await driver.call("get_proxy_takeover_status"))[app]) await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
    const queued = (await driver.call("get_failover_queue", { appType: app })).map((item) => item.providerId);
    for (const id of queued.filter((id) => id !== "down" && id !== "up")) await driver.call("remove_from_failover_queue", { appType: app, providerId: id });
    for (const id of ["down", "up"].filter((id) => !queued.includes(id))) await driver.call("add_to_failover_queue", { appType: app, providerId: id });
    const queue = (await driver.call("get_failover_queue", { appType: app })).map((item) => item.providerId);
    if (queue.join() !== "down,up") {
      await driver.call("update_providers_sort_order", { app, updates: [{ id: "down", sortIndex: 0 }, { id: "up", sortIndex: 1 }] });
    }
    await driver.call("switch_provider", { app, id: "down" });
    await driver.call("set_auto_failover_enabled", { appType: app, enabled: true });
    if ((await driver.call("get_current_provider", { app })) !== "down") await driver.call("switch_provider", { app, id: "down" });
    const { port } = await driver.call("get_proxy_status");
    const { path, headers, body } = proxyRequests[app];
    const reply = await fetch(`http://127.0.0.1:${port}${path}`, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: JSON.stringify(body) });
    const text = await reply.text();
    if (reply.status !== 200) return { error: `the proxy answered ${reply.status}: ${text.slice(0, 200)}` };
    for (const end = Date.now() + 10000; (await driver.call("get_current_provider", { app })) !== "up"; ) {
      if (Date.now() > end) return { error: "the proxy did not fail over to the provider that answers" };
      await new Promise((done) => setTimeout(done, 20));
    }
    return { ok: "up" };
  } catch (error) {
    return { error: error.message };
  }
}

/** The rows a run sends under `taken`: those of a known fault stay out. */
export const everyRun = (rows) => [false, true].flatMap((taken) => rows.filter((row) => !knownFault(row.command, taken)).map((row) => ({ row, taken })));

/** The writing commands of the command table that neither the table nor `notYetInTheLoop` names. */
export function unplacedWritingCommands(listEffects) {
  const inTable = new Set(writingCommands().map((row) => row.command));
  return listEffects
    .filter(([, writes]) => writes !== "none")
    .map(([name]) => name)
    .filter((name) => !inTable.has(name) && !(name in notYetInTheLoop));
}

/** What the list says each tool has on, after a start: MCP servers, skills and the enabled prompt. */
async function expectedOn(driver) {
  const servers = Object.values(await driver.call("get_mcp_servers"));
  const skills = await driver.call("get_installed_skills");
  // The names to look for: the home's own, those the recipes make, and whatever else the list holds.
  const on = {
    servers: [...new Set([...mcpIds, ...madeByRecipes.servers, ...servers.map((server) => server.id)])].filter((id) => !madeByRecipes.fileOnly.includes(id)),
    skills: [...new Set([...skillNames, ...madeByRecipes.skills, ...skills.map((skill) => skill.directory)])],
  };
  for (const app of allTools) {
    const prompts = table[app].prompt ? Object.values(await driver.call("get_prompts", { app })).filter((prompt) => prompt.enabled) : [];
    on[app] = {
      servers: servers.filter((server) => server.apps[app] && !madeByRecipes.fileOnly.includes(server.id)).map((server) => server.id).sort(),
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

/**
 * The user's edits of every tool's files made before a command (edit number `n`), and the provider current
 * in each tool with one, which the check chooses again where the command moved the tool to another: the
 * edits are to be found in the files then.
 */
export async function editEveryToolByHand(driver, prepared) {
  const n = ++prepared.handEdits;
  const mine = {};
  for (const app of allTools) if (single.has(app)) mine[app] = await driver.call("get_current_provider", { app });
  const edited = Object.fromEntries(allTools.map((app) => [app, editByHand(prepared.home, app, n)]));
  return { n, mine, edited };
}

/**
 * The edits made while the program is down, between a kill and the start (edit number `n` after those made
 * before the command, `before`): a key added, a value changed and the key the last edit added removed, in
 * every tool's files, by the user or (`byTheTool`) by the tool itself. The start that finishes or undoes the
 * cut command must lay it over them.
 */
export function editWhileDown(prepared, before, byTheTool) {
  const n = ++prepared.handEdits;
  const edited = Object.fromEntries(allTools.map((app) => [app, editByHand(prepared.home, app, n, byTheTool)]));
  const commented = Object.fromEntries(allTools.map((app) => [app, commentByHand(prepared.home, app, n)]));
  return { n, mine: before.mine, edited, commented };
}

/** More than a settings file is read to (8 MiB). */
const overTheLimit = 9 << 20;
const padding = "x".repeat(overTheLimit);
/** Each tool's settings files padded past the read limit, in each file's own language. */
const padJson = (text) => text.replace(/^\{/m, `{\n  "qv_padding": "${padding}",`);
const padLines = (text) => `${text.replace(/\n?$/, "\n")}# ${padding}\n`;
const paddedFiles = {
  ".claude/settings.json": padJson,
  ".config/Claude-3p/claude_desktop_config.json": padJson,
  ".codex/config.toml": padLines,
  ".gemini/settings.json": padJson,
  ".gemini/.env": padLines,
  ".grok/config.toml": padLines,
  ".config/opencode/opencode.json": padJson,
  ".openclaw/openclaw.json": padJson,
  ".hermes/config.yaml": padLines,
  ".pi/agent/models.json": padJson,
};

/**
 * The column of files over the read limit: every tool's settings files padded past it, then each row sent
 * (under takeover, with `taken`, the four tools taken over first), a start and a Quit: no file the program
 * could not read is written over, removed or renamed, and a refusal that names one says it is over the limit.
 * Gives the broken cells.
 */
export async function runOverTheReadLimit({ prepared, rows, taken, log = () => {} }) {
  const { home } = prepared;
  const broken = [];
  let driver = await Driver.start({ home });
  const kept = {};
  try {
    for (const app of takeoverTools) await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: taken });
    for (const [path, pad] of Object.entries(paddedFiles)) {
      kept[path] = read(home, path);
      writeFileSync(join(home, path), pad(kept[path]));
    }
    const padded = Object.fromEntries(Object.keys(paddedFiles).map((path) => [path, read(home, path)]));
    const check = (what) => {
      for (const [path, text] of Object.entries(padded)) {
        const now = existsSync(join(home, path)) ? readFileSync(join(home, path), "utf8") : undefined;
        if (now !== text) broken.push(`${what}${taken ? " under takeover" : ""}: ${path}, over the read limit, is ${now === undefined ? "gone" : `${now.length} bytes now`}`);
      }
    };
    for (const row of rows) {
      // A set-up that writes the tools' files is refused with them over the limit, as its command is.
      await row.before?.(driver, prepared)?.catch(() => {});
      const answer = await row.send(driver, prepared);
      await row.after?.(driver, prepared)?.catch(() => {});
      if ("error" in answer && /qv_padding|x{100}/.test(answer.error)) broken.push(`${row.name}: the refusal quotes the file: ${answer.error.slice(0, 200)}`);
      check(row.name);
      log(row.name, broken);
    }
    await driver.quit();
    driver = await Driver.start({ home });
    check("the start");
    await driver.quit();
    check("the Quit");
  } finally {
    driver.process.kill("SIGKILL");
    for (const [path, text] of Object.entries(kept)) writeFileSync(join(home, path), text);
  }
  return broken;
}

/**
 * Every invariant, on a driver just started after a kill; it is quit here. Gives the broken ones. With
 * `hand` (what `editEveryToolByHand` made), the user's edits must be in the files too, where they were left.
 */
/** The command that lists the providers in an additive tool's file. */
const liveIdsOf = { opencode: "get_opencode_live_provider_ids", openclaw: "get_openclaw_live_provider_ids", hermes: "get_hermes_live_provider_ids" };

export async function checkAfterRestart(driver, home, among = allTools, hand = undefined) {
  const broken = [];
  const expect = (ok, what) => {
    if (!ok) broken.push(what);
  };
  // Before anything is chosen again: the comments of the current provider's stored text are in its file, as
  // a switch to it writes them (under takeover, the file given back holds them; it is read at the Quit).
  const taken = await driver.call("get_proxy_takeover_status");
  for (const app of among.filter((app) => withText.includes(app) && !taken[app])) {
    const current = await driver.call("get_current_provider", { app });
    const text = Object.values(toolFiles(home, app)).join("\n");
    const config = (await driver.call("get_providers", { app }))[current]?.settingsConfig?.config;
    for (const comment of commentsIn(config)) expect(text.includes(comment), `${app}: ${current} is current and its "${comment}" is not in the files as the start left them`);
  }
  // A comment the user added while the program was down is in the files as the start left them, or in what
  // the program stores of the tool (its providers, its snippet, the copy a takeover keeps).
  if (hand?.commented) {
    const kept = execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(home, ".quilvane", "quilvane.db"), "SELECT original_config FROM proxy_live_backup;"], { encoding: "utf8" });
    for (const app of among.filter((app) => hand.commented[app].length > 0)) {
      const stored = JSON.stringify([await driver.call("get_providers", { app }), await driver.call("get_common_config_snippet", { appType: app }), kept]);
      for (const what of missingComments(home, hand.n, hand.commented[app], stored)) broken.push(`${app}: the hand edit ${hand.n}: ${what}`);
    }
  }
  if (hand) {
    // Chosen again also where it is current: a switch the user did not ask for (failover) that a kill left
    // noted would otherwise make the user's choice before it current at the Quit.
    for (const app of among) {
      const mine = hand.mine[app];
      if (mine) await driver.call("switch_provider", { app, id: mine }).catch((error) => broken.push(`${app}: ${mine} cannot be chosen again: ${error.message}`));
    }
  }
  const on = await expectedOn(driver);
  const stored = {};
  for (const app of among) {
    const providers = await driver.call("get_providers", { app });
    const current = await driver.call("get_current_provider", { app });
    // The shared part the user wrote (the tool's common snippet) goes into the files of a provider that takes
    // it; one that does not (an official provider as seeded) runs without it, which the snippet keeps.
    const snippet = providers[current]?.meta?.commonConfigEnabled === true ? "" : await driver.call("get_common_config_snippet", { appType: app }).catch(() => "");
    stored[app] = { providers, current, snippet: snippet ?? "" };
    for (const id of ids) {
      // The home's own providers each hold one key.
      const keys = keysIn(app, JSON.stringify(providers[id]?.settingsConfig ?? ""));
      expect(keys.length === 1, `${app}: ${id} holds ${keys.join(", ") || "no key"}`);
    }
    if (liveIdsOf[app]) {
      // A provider stored as in an additive tool's file is in it.
      const live = await driver.call(liveIdsOf[app]);
      for (const [id, provider] of Object.entries(providers)) {
        if (provider.meta?.liveConfigManaged === true) expect(live.includes(id), `${app}: ${id} is stored as in the file, which lacks it`);
      }
    }
    for (const [id, provider] of Object.entries(providers)) {
      // Each provider, the ones commands add too, holds its own key and no other.
      const keys = keysIn(app, JSON.stringify(provider.settingsConfig ?? ""));
      expect(keys.every((key) => key.startsWith(`${id}-`)), `${app}: ${id} holds ${keys.join(", ")}`);
    }
  }
  // A Quit that gives taken-over files back makes the provider the user chose current again where failover
  // (or a kill in its midst) left another one current: the files are to run on that one.
  const sql = (query) => execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(home, ".quilvane", "quilvane.db"), query], { encoding: "utf8" }).trim();
  if (sql("SELECT count(*) FROM proxy_live_backup;") !== "0") {
    for (const app of among.filter((app) => takeoverTools.includes(app))) {
      const chosen = sql(`SELECT value FROM settings WHERE key = 'takeover_user_choice_${app}';`);
      if (chosen && stored[app].providers[chosen]) stored[app].current = chosen;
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
      // The files run on the current provider, with the key the database holds for it (or none, where it is
      // an official provider that has no key).
      const wanted = keyOf(current) === undefined ? [] : [keyOf(current)];
      expect(JSON.stringify(inFiles) === JSON.stringify(wanted), `${app}: ${current} (${keyOf(current) ?? "no key"}) is current, the files hold ${inFiles.join(", ") || "no key"}`);
    } else {
      // Each provider in the files holds the key the database holds for it.
      for (const key of inFiles) expect(keyOf(key.split("-")[0]) === key, `${app}: the files hold ${key}, the database ${keyOf(key.split("-")[0])}`);
    }
    // A login the program wrote for an account goes with the provider signed in with it.
    if (!providers[current]?.meta?.authBinding) expect(!text.includes("cx-e2e-"), `${app}: ${current} is current, the files hold the ChatGPT account's login`);
    for (const own of table[app].own) expect(text.includes(own) || stored[app].snippet.includes(own), `${app}: the user's "${own}" is gone: ${text}`);
    // The comments of the current provider's stored text are in its file, as a switch to it writes them.
    if (withText.includes(app)) {
      for (const comment of commentsIn(providers[current]?.settingsConfig?.config)) expect(text.includes(comment), `${app}: ${current} is current and its "${comment}" is not in the files`);
    }
    if (hand) for (const what of missingHandEdits(home, app, hand.n, hand.edited[app])) broken.push(`${app}: the hand edit ${hand.n}: ${what}`);
    if (mcpTools.includes(app)) {
      const servers = on.servers.filter((id) => text.includes(id)).sort();
      const wanted = on[app].servers;
      expect(JSON.stringify(servers) === JSON.stringify(wanted), `${app}: MCP servers ${servers} in the files, ${wanted} on`);
    }
    if (table[app].skills) {
      const skills = on.skills.filter((name) => entryExists(join(home, table[app].skills, name))).sort();
      const wanted = on[app].skills;
      expect(JSON.stringify(skills) === JSON.stringify(wanted), `${app}: skills ${skills} in the folder, ${wanted} on`);
      // Each entry reaches its skill: a link into a store the setting does not name, or an empty one, does not.
      for (const name of skills) expect(existsSync(join(home, table[app].skills, name, "SKILL.md")), `${app}: the skill ${name} cannot be read through its entry`);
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

/**
 * Sends a command on a driver armed to die at `step`; answers whether it died before its answer. With
 * `offTheWriter` the steps of the database writer are not counted, so that each step of a command that the
 * proxy's rows interleave with is reached in every run.
 */
async function cutShort(driver, prepared, row, step, offTheWriter = false) {
  // A command may still be on its way in when the process is gone.
  driver.process.stdin.on("error", () => {});
  // The start's own work (taking the flagged tools over again) may reach the step before the answer comes.
  const armed = await Promise.race([driver.shell("kill_at_step", { step, off_the_writer: offTheWriter }).then(() => true), driver.exited.then(() => false)]);
  if (!armed) return { killed: true };
  const answered = row.send(driver, prepared).then((answer) => ({ answer }));
  const outcome = await Promise.race([answered, driver.exited.then(() => ({ killed: true }))]);
  return outcome;
}

/**
 * The kill-at-every-step run: each of `runs` is a row of the table and a takeover state (`taken`: the four
 * tools taken over, or none). Its command is cut short at its first step, then its second, and so on until it
 * answers before its step is reached. After each kill the driver starts again and every invariant is checked.
 * A run with `offTheWriter` counts the command's steps alone, without the database writer's; one with
 * `noExchange` runs on a file system that cannot exchange two names (`withoutExchange`).
 */
export async function runKillAtEveryStep({ prepared, runs, log = () => {}, figures = { kills: 0, commands: 0, steps: {}, broken: [], refused: [] } }) {
  const { home } = prepared;
  for (const { row, taken, offTheWriter, noExchange } of runs) {
    ++figures.commands;
    const env = noExchange ? withoutExchange() : {};
    const name = `${row.name}${taken ? " under takeover" : ""}${noExchange ? " without the exchange" : ""}`;
    for (let step = 0; ; ++step) {
      const driver = await Driver.start({ home, env });
      // A driver that ends before the command is armed is told, not waited for.
      // Setting the state waits for the start to take the flagged tools over again, which the hand edits
      // are made after, in the files it points at the proxy.
      const ready = await Promise.race([
        (async () => {
          for (const app of takeoverTools) await driver.request({ command: "set_proxy_takeover_for_app", args: { appType: app, enabled: taken } });
          await row.before?.(driver, prepared);
          return await editEveryToolByHand(driver, prepared);
        })(),
        driver.exited.then(() => false),
      ]);
      if (!ready) {
        const { code, signal } = await driver.exited;
        figures.broken.push(`${name}, before step ${step}: the driver ended (${code ?? signal}): ${driver.stderr.slice(-500)}`);
        break;
      }
      const outcome = await cutShort(driver, prepared, row, step, offTheWriter);
      // A command that answered may still be killed by a step after its answer (what it leaves to the
      // database's writer): that counts as a kill like any other.
      const seen = outcome.killed ? null : await Promise.race([driver.shell("write_steps"), driver.exited.then(() => null)]);
      if (seen) {
        if ("error" in outcome.answer) figures.refused.push(`${name}: ${outcome.answer.error.slice(0, 200)}`);
        for (const kind of (seen.ok ?? []).map((line) => line.split(" ")[0])) figures.steps[kind] = (figures.steps[kind] ?? 0) + 1;
        if (row.after) {
          // Disarmed first: the step the kill waits for may come in what `after` writes.
          await driver.shell("kill_at_step", { step: -1 });
          await row.after(driver, prepared);
        }
        await driver.quit();
        break;
      }
      await driver.exited;
      ++figures.kills;
      // By the user at even steps, by the tool at odd ones.
      const byTheTool = step % 2 === 1;
      const down = ready !== true;
      const hand = ready === true ? undefined : down ? editWhileDown(prepared, ready, byTheTool) : ready;
      const restarted = await Driver.start({ home, env });
      // The check ends the driver with a Quit; one that ends otherwise is told, not waited for.
      const crashed = restarted.exited.then(({ code, signal }) => (code === 0 ? new Promise(() => {}) : [`the driver ended during the check (${code ?? signal}): ${restarted.stderr.slice(-500)}`]));
      // A check that cannot be made (a file that went while it was read) is told against its row.
      const checked = checkAfterRestart(restarted, home, allTools, hand).catch(async (error) => {
        await restarted.quit().catch(() => {});
        return [`the check failed: ${error.stack}`];
      });
      const found = await Promise.race([checked, crashed]);
      const edited = down ? ` (edited while down by ${byTheTool ? "the tool" : "the user"})` : "";
      for (const what of found) figures.broken.push(`${name}, killed at step ${step}${edited}: ${what}`);
      log(figures);
      if (step > 400) {
        figures.broken.push(`${row.name}: more than 400 steps`);
        break;
      }
    }
  }
  return figures;
}


/**
 * `kills` rounds on one home: start, send a few commands of the table at once, kill the driver at a random
 * moment, start again and check. Gives the figures and every broken invariant with the round and seed.
 */
export async function runKillLoop({ seed, kills, prepared, log = () => {} }) {
  const rng = random(seed);
  // The takeover state moves with what the rows do: a command with a known fault stays out in both.
  // A row whose `after` puts the home back for the rows after it stays out too: the kill would cut that short.
  const rows = writingCommands().filter((row) => !row.after && !knownFaults.some((known) => known.command === row.command));
  const { home } = prepared;
  const figures = { kills: 0, operations: 0, answered: 0, broken: [] };
  for (let round = 0; round < kills; ++round) {
    const driver = await Driver.start({ home });
    driver.process.stdin.on("error", () => {});
    const count = 1 + rng.int(5);
    const picked = Array.from({ length: count }, () => rng.pick(rows));
    // The hand edits are made once the start has taken the flagged tools over again, which setting a
    // tool's takeover as it is waits for.
    const hand = await Promise.race([
      (async () => {
        const status = await driver.call("get_proxy_takeover_status");
        for (const app of takeoverTools) await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: status[app] === true });
        for (const row of picked) await row.before?.(driver, prepared);
        return editEveryToolByHand(driver, prepared);
      })(),
      driver.exited.then(() => null),
    ]);
    if (!hand) {
      // A driver that ends before the commands are sent is told, not waited for.
      const { code, signal } = await driver.exited;
      figures.broken.push(`round ${round} (seed ${seed}): the driver ended before the commands (${code ?? signal}): ${driver.stderr.slice(-1500)}`);
      continue;
    }
    for (const row of picked) {
      row.send(driver, prepared).then(() => ++figures.answered, () => {});
      if (rng.next() < 0.5) await new Promise((done) => setTimeout(done, rng.int(30)));
    }
    figures.operations += count;
    await new Promise((done) => setTimeout(done, rng.int(250)));
    driver.process.kill("SIGKILL");
    await driver.exited;
    ++figures.kills;
    const byTheTool = rng.next() < 0.5;
    const checked = editWhileDown(prepared, hand, byTheTool);
    const restarted = await Driver.start({ home });
    // The check ends the driver with a Quit; one that ends otherwise is told, not waited for.
    const crashed = restarted.exited.then(({ code, signal }) => (code === 0 ? new Promise(() => {}) : [`the driver ended during the check (${code ?? signal}): ${restarted.stderr.slice(-1500)}`]));
    for (const what of await Promise.race([checkAfterRestart(restarted, home, allTools, checked), crashed])) figures.broken.push(`round ${round} (seed ${seed}): ${what}`);
    log(round, figures);
  }
  return figures;
}

/**
 * The kill-at-every-step run in `shards` homes at once, each with its own servers: the runs are dealt out in
 * turn, and all count into one set of figures.
 */
export async function runKillAtEveryStepInShards({ runs, shards = 1, log = () => {} }) {
  const homes = await Promise.all(Array.from({ length: shards }, () => KillHome.prepare()));
  const figures = { kills: 0, commands: 0, steps: {}, broken: [], refused: [] };
  try {
    await Promise.all(homes.map((prepared, shard) => runKillAtEveryStep({ prepared, runs: runs.filter((_, index) => index % shards === shard), log, figures })));
  } finally {
    await Promise.all(homes.map((prepared) => prepared.remove()));
  }
  return figures;
}
