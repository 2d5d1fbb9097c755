// The home the kill table runs in: hand-written files of all nine tools, three providers each (and, for each
// tool the proxy fails over, one that is down and one that answers, on loopback), MCP servers, skills, a skill
// repository on a fake GitHub, prompts, a backup, an SQL export and a snapshot on a WebDAV server and in an S3
// bucket (`KillHome`); what each tool's files hold that is the user's own; the keys, each of which names its
// provider; and the user's hand edits of every tool's files, made before a command and while the program is
// down. The seeded generator the runs draw from is here too.
import { mkdtempSync, existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Driver, homeWith } from "./driver.mjs";
import { fakeGitHub } from "./fake-github.mjs";
import { FakeProvider } from "./fake-provider.mjs";
import { serveVendors } from "./fake-vendor.mjs";
import { commentByHand, editByHand } from "./hand_columns.mjs";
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

export const ids = ["default", "p2", "p3"];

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
export const table = {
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
export const single = new Set(["claude", "claude-desktop", "codex", "gemini", "grokbuild"]);
export const takeoverTools = ["claude", "codex", "gemini", "grokbuild"];
/** The tools the proxy fails over, each with a provider that is down and one that answers. */
export const failoverTools = takeoverTools;
export const mcpTools = ["claude", "codex", "gemini", "grokbuild", "opencode", "hermes"];
export const mcpIds = ["qvsrv0", "qvsrv1", "qvsrv2"];
export const skillNames = ["s1", "s2", "s3"];
const promptIds = ["pa", "pb"];

const keyPattern = (app) => new RegExp(`key-${app}-(\\w+)-(\\d+)`, "g");
/** The keys `text` holds, as "<provider>-<n>". */
export const keysIn = (app, text) => [...new Set([...text.matchAll(keyPattern(app))].map((match) => `${match[1]}-${match[2]}`))];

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

export function read(home, path) {
  return existsSync(join(home, path)) ? readFileSync(join(home, path), "utf8") : "";
}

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

  /** The files the rows have the program write as its own: the exports. */
  get ownFiles() {
    return [this.export, this.heldExport];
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

/** The tools whose providers keep a text of the tool's file of their own, which may hold comments. */
export const withText = ["codex", "grokbuild"];

/** A provider's own comment in its stored text, which the files hold whenever it is current. */
const notesOf = (id) => `# notes of ${id}`;
function withNotes(app, id, settings) {
  if (!withText.includes(app) || typeof settings.config !== "string") return settings;
  return { ...settings, config: `${notesOf(id)}\n${settings.config}` };
}

/** The comment lines of a stored text, but for those the user writes by hand (see `commentByHand`). */
export const commentsIn = (text) => (typeof text === "string" ? text.split("\n").filter((line) => /^\s*#/.test(line) && !/hand comment \d+$/.test(line)).map((line) => line.trim()) : []);

/** The settings of a new provider `id` of a tool: its first provider's, with the provider's own key and address. */
export const settingsFor = (prepared, app, id, n = 0) =>
  JSON.parse(JSON.stringify(prepared.first[app]).replaceAll("default.example", `${id}.example`).replace(keyPattern(app), `key-${app}-${id}-${n}`));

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
 * every tool's files, by the user or (`byTheTool`) by the tool itself, which with `fromNothing` takes a file
 * that was there before and is missing as empty. The start that finishes or undoes the cut command must lay
 * it over them.
 */
export function editWhileDown(prepared, before, byTheTool, fromNothing = false) {
  const n = ++prepared.handEdits;
  const edited = Object.fromEntries(allTools.map((app) => [app, editByHand(prepared.home, app, n, byTheTool, fromNothing ? before.edited[app] : [])]));
  const commented = Object.fromEntries(allTools.map((app) => [app, commentByHand(prepared.home, app, n)]));
  return { n, mine: before.mine, edited, commented };
}
