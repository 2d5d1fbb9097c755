// What the user changes by hand in a tool's files outlives every command that is not about it. The table is
// generated: every command the driver marks as writing (the database or a tool's files) × every tool of the
// registry × taken over or not (where the proxy can take the tool over). Before each command the user adds a
// key, changes a value and removes the key the edit before added, in the tool's files (under takeover: in the
// files pointing at the proxy, as the tool itself does while it runs); then the command runs, the user's
// provider is chosen again when the command moved it, and the edits must still be there. Under takeover the last step gives the files
// back, which must keep the edits too, with the provider's own key. The commands that replace the data (a
// restore, an import, a download) bring back the data as it is just before them: what the user changed in the
// files is in no row, and must stay. Codex's and Grok Build's edits add an MCP server table too, as Codex's own
// `mcp add` does: it is the tool's, and outlives every write of the provider's files. No command, nor the set-up
// and the takeover's end, writes a file of the home as given, outside a laid-over plan (the driver's note of such
// writes, `takeUnplannedWrites`), but the exports the table has the program make. A command the program refuses
// counts only as a refusal told, with its reason, and a row whose commands were all refused fails.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { leftOutOfHandEdits, ownFilesOf, recipes, registry } from "./support/command_recipes.mjs";
import { Driver, driverPath, homeWith } from "./support/driver.mjs";
import { accessKeyId, secretAccessKey, startS3 } from "./support/s3-server.mjs";
import { runToolCommand } from "./support/real-clients.mjs";
import { grokConfig as grokConfigFor } from "./support/taken_over_files.mjs";
import { freePort, startWebDav } from "./support/webdav-server.mjs";

const read = (home, path) => {
  try {
    return readFileSync(join(home, path), "utf8");
  } catch {
    return "";
  }
};
const json = (home, path) => JSON.parse(read(home, path) || "{}");
const edit = (home, path, change) => writeFileSync(join(home, path), change(read(home, path)));
/**
 * Whether every number `pattern` (global, the number its first group) finds in `text` is `n` or later: each
 * edit removes what the one before it added, so an earlier one found is a removed key that came back.
 */
const noneBefore = (text, pattern, n) => [...text.matchAll(pattern)].every((match) => Number(match[1]) >= n);
const editJson = (home, path, change) => edit(home, path, (text) => JSON.stringify(change(JSON.parse(text || "{}")), null, 2));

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

const grokConfig = `${grokConfigFor("hand-key", "https://hand.example/v1")}\n[ui]\ntheme = "dawn"\n`;

// Each tool: its hand-configured files, the settings of the user's provider and of a second one, the user's
// edit number `n` (a key added, values changed) and what is missing of it afterwards. Each command meets an
// edit of its own, not yet read back into any provider. `key` reads the key the files give the tool.
const replace = (pattern, by) => (text) => text.replace(pattern, by);
/** An MCP server table added to a TOML file for edit `n`, as a tool's own `mcp add` writes one. */
const withServer = (n) => (text) => `${text}\n[mcp_servers.hand_${n}]\ncommand = "hand-server"\nargs = ["${n}"]\n`;
/** Each server added by the edits up to `n` is in the text. */
const everyServer = (text, n) => Array.from({ length: n }, (_, k) => k + 1).every((k) => text.includes(`[mcp_servers.hand_${k}]`)) || "an MCP server added by hand";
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
        [`handAdded${n - 1}`]: undefined,
      })),
    missing: (home, n) => {
      const s = json(home, ".claude/settings.json");
      return [
        s.env?.HAND_LEVEL === `level-${n}` || "env.HAND_LEVEL",
        (s.permissions?.allow ?? []).includes(`Bash(ls-${n}:*)`) || "permissions.allow entry",
        s.statusLine?.command === `status-${n}` || "statusLine.command",
        s[`handAdded${n}`] === "yes" || "an added key",
        noneBefore(JSON.stringify(Object.keys(s)), /"handAdded(\d+)"/g, n) || "a removed key came back",
      ];
    },
    key: (home) => json(home, ".claude/settings.json").env?.ANTHROPIC_AUTH_TOKEN,
  },
  "claude-desktop": {
    files: { ".config/Claude-3p/claude_desktop_config.json": JSON.stringify({ mine: { level: "one" } }) },
    env: (home) => ({ LOCALAPPDATA: "", XDG_CONFIG_HOME: join(home, ".config") }),
    provider: { env: { ANTHROPIC_BASE_URL: "https://hand.example", ANTHROPIC_AUTH_TOKEN: "hand-key" } },
    other: { env: { ANTHROPIC_BASE_URL: "https://other.example", ANTHROPIC_AUTH_TOKEN: "other-key" } },
    edit: (home, n) => editJson(home, ".config/Claude-3p/claude_desktop_config.json", (c) => ({ ...c, mine: { level: `level-${n}` }, [`handAdded${n}`]: "yes", [`handAdded${n - 1}`]: undefined })),
    missing: (home, n) => {
      const c = json(home, ".config/Claude-3p/claude_desktop_config.json");
      return [c.mine?.level === `level-${n}` || "mine.level", c[`handAdded${n}`] === "yes" || "an added key", noneBefore(JSON.stringify(Object.keys(c)), /"handAdded(\d+)"/g, n) || "a removed key came back"];
    },
  },
  codex: {
    files: { ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }), ".codex/config.toml": codexConfig },
    provider: { auth: { OPENAI_API_KEY: "hand-key" }, config: codexConfig.replace('model_verbosity = "low"\n', "").replace(/\n\[profiles[^]*$/, "\n") },
    other: { auth: { OPENAI_API_KEY: "other-key" }, config: codexConfig.replace("hand.example", "other.example").replace(/\n\[profiles[^]*$/, "\n") },
    // What Codex itself writes while it runs: a project's trust level, an MCP server.
    edit: (home, n) =>
      edit(home, ".codex/config.toml", (t) =>
        withServer(n)(
          replace(/model_verbosity = ".*"/, `model_verbosity = "v-${n}"`)(
            replace(/(\[profiles\.hand\][^[]*model = )".*"/, `$1"gpt-${n}"`)(replace(new RegExp(`\\n*\\[projects\\."/home/me/work-${n - 1}"\\]\\ntrust_level = "trusted"\\n`), "\n")(t)),
          ).concat(`\n[projects."/home/me/work-${n}"]\ntrust_level = "trusted"\n`),
        ),
      ),
    missing: (home, n) => {
      const t = read(home, ".codex/config.toml");
      return [
        t.includes(`model_verbosity = "v-${n}"`) || "model_verbosity",
        new RegExp(`\\[profiles\\.hand\\][^[]*model = "gpt-${n}"`).test(t) || "profiles.hand.model",
        t.includes(`work-${n}"]\ntrust_level = "trusted"`) || "a project's trust_level",
        noneBefore(t, /work-(\d+)"\]/g, n) || "a removed project came back",
        everyServer(t, n),
      ];
    },
    key: (home) => /experimental_bearer_token = "(.*)"/.exec(read(home, ".codex/config.toml"))?.[1] ?? json(home, ".codex/auth.json").OPENAI_API_KEY,
  },
  gemini: {
    files: { ".gemini/.env": "GEMINI_API_KEY=hand-key\nGOOGLE_GEMINI_BASE_URL=https://hand.example\nGEMINI_MODEL=gemini-a\n", ".gemini/settings.json": "{}" },
    provider: { env: { GEMINI_API_KEY: "hand-key", GOOGLE_GEMINI_BASE_URL: "https://hand.example" }, config: {} },
    other: { env: { GEMINI_API_KEY: "other-key", GOOGLE_GEMINI_BASE_URL: "https://other.example" }, config: {} },
    edit: (home, n) => {
      edit(home, ".gemini/.env", (t) => replace(/GEMINI_MODEL=.*/, `GEMINI_MODEL=gemini-${n}`)(t).replace(`HAND_ADDED_${n - 1}=yes\n`, "") + `HAND_ADDED_${n}=yes\n`);
      editJson(home, ".gemini/settings.json", (s) => ({ ...Object.fromEntries(Object.entries(s).filter(([key]) => !key.startsWith("handAdded"))), ui: { theme: `hand-${n}` }, [`handAdded${n}`]: "yes" }));
    },
    missing: (home, n) => {
      const env = read(home, ".gemini/.env");
      return [
        env.includes(`GEMINI_MODEL=gemini-${n}\n`) || "GEMINI_MODEL",
        env.includes(`HAND_ADDED_${n}=yes`) || "an added variable",
        noneBefore(env, /^HAND_ADDED_(\d+)=/gm, n) || "a removed variable came back",
        json(home, ".gemini/settings.json").ui?.theme === `hand-${n}` || "settings ui.theme",
        json(home, ".gemini/settings.json")[`handAdded${n}`] === "yes" || "an added settings key",
        noneBefore(JSON.stringify(Object.keys(json(home, ".gemini/settings.json"))), /"handAdded(\d+)"/g, n) || "a removed settings key came back",
      ];
    },
    key: (home) => /GEMINI_API_KEY=(.*)/.exec(read(home, ".gemini/.env"))?.[1],
  },
  grokbuild: {
    files: { ".grok/config.toml": grokConfig },
    provider: { config: grokConfig },
    other: { config: grokConfig.replace(/\n\[ui\][^]*$/, "\n").replaceAll("hand", "other") },
    edit: (home, n) =>
      edit(home, ".grok/config.toml", (t) => withServer(n)(replace(/theme = ".*"/, `theme = "t-${n}"`)(t).replace(new RegExp(`\\n*\\[hand_${n - 1}\\]\\s*added = "yes"\\n`), "\n") + `\n[hand_${n}]\nadded = "yes"\n`)),
    missing: (home, n) => {
      const t = read(home, ".grok/config.toml");
      return [
        t.includes(`theme = "t-${n}"`) || "ui.theme",
        new RegExp(`\\[hand_${n}\\]\\s*added = "yes"`).test(t) || "an added table",
        noneBefore(t, /^\[hand_(\d+)\]/gm, n) || "a removed table came back",
        everyServer(t, n),
      ];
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
          delete c.provider.hand.options[`handAdded${n - 1}`];
        }
        return c;
      }),
    missing: (home, n) => {
      const c = json(home, ".config/opencode/opencode.json");
      return [
        c.theme === `day-${n}` || "theme",
        c.provider?.hand?.options?.timeout === n || "entry options.timeout",
        c.provider?.hand?.options?.[`handAdded${n}`] === "yes" || "an added key of the entry",
        noneBefore(JSON.stringify(Object.keys(c.provider?.hand?.options ?? {})), /"handAdded(\d+)"/g, n) || "a removed key of the entry came back",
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
      edit(home, ".openclaw/openclaw.json", (t) =>
        replace(/(note"?:\s*)"[^"]*"/, `$1"note-${n}", "added${n}": "yes"`)(
          replace(/(workspace"?:\s*)"[^"]*"/, `$1"~/play-${n}"`)(t.replace(new RegExp(`,?\\s*"?added${n - 1}"?:\\s*["']yes["']`), "")),
        ),
      ),
    missing: (home, n) => {
      const t = read(home, ".openclaw/openclaw.json");
      return [
        t.includes(`"note-${n}"`) || "entry note",
        new RegExp(`"?added${n}"?: "yes"`).test(t) || "an added key of the entry",
        noneBefore(t, /"?added(\d+)"?:/g, n) || "a removed key of the entry came back",
        t.includes(`~/play-${n}`) || "workspace",
      ];
    },
  },
  hermes: {
    files: { ".hermes/config.yaml": "# my Hermes setup\nmodel:\n  default: m\ncustom_providers:\n  - name: hand\n    base_url: https://hand.example\n    api_key: hand-key\n    note: one\nmemory:\n  level: one\n" },
    other: { base_url: "https://other.example", api_key: "other-key", models: [{ id: "o" }] },
    edit: (home, n) =>
      edit(home, ".hermes/config.yaml", (t) =>
        replace(/note: .*/, `note: note-${n}\n    added_${n}: "yes"`)(replace(/level: .*/, `level: level-${n}`)(t.replace(new RegExp(`\\n\\s*added_${n - 1}: .*`), ""))),
      ),
    missing: (home, n) => {
      const t = read(home, ".hermes/config.yaml");
      return [
        t.includes(`note: note-${n}`) || "entry note",
        new RegExp(`added_${n}: ["']?yes`).test(t) || "an added key of the entry",
        noneBefore(t, /added_(\d+):/g, n) || "a removed key of the entry came back",
        t.includes(`level: level-${n}`) || "memory.level",
      ];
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
        delete c[`handAdded${n - 1}`];
        return c;
      }),
    missing: (home, n) => {
      const c = json(home, ".pi/agent/models.json");
      return [c.providers?.hand?.note === `note-${n}` || "entry note", c.providers?.hand?.headers?.[`X-Team-${n}`] === "mine" || "entry headers", c[`handAdded${n}`] === "yes" || "an added key", noneBefore(JSON.stringify(Object.keys(c)), /"handAdded(\d+)"/g, n) || "a removed key came back"];
    },
  },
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

// The remotes a download brings the data back from: one of each for the file, a profile for each row.
const remotes = {};
before(async () => {
  [remotes.webdav, remotes.s3] = await Promise.all([startWebDav(), startS3()]);
});
after(async () => {
  await Promise.all([remotes.webdav?.stop(), remotes.s3?.stop()]);
});
async function configureRemotes(driver, profile) {
  const { webdav, s3 } = remotes;
  const common = { enabled: true, autoSync: false, remoteRoot: "hand-edits", profile };
  await driver.call("webdav_sync_save_settings", { settings: { ...common, baseUrl: webdav.url, username: webdav.user, password: webdav.password } });
  await driver.call("s3_sync_save_settings", { settings: { ...common, region: s3.region, bucket: s3.bucket, accessKeyId, secretAccessKey, endpoint: s3.endpoint } });
}
/** What each command that replaces the data needs first: the data as it is now, to be brought back. */
const prepare = {
  restore_db_backup: async (c) => writeFileSync(c.backupName, await c.driver.call("create_db_backup")),
  import_config_from_file: (c) => c.driver.call("export_config_to_file", { filePath: c.exportFile }),
  webdav_sync_download: (c) => c.driver.call("webdav_sync_upload"),
  s3_sync_download: (c) => c.driver.call("s3_sync_upload"),
};

const takeoverRows = registry.filter((tool) => tool.takeover).map((tool) => ({ tool, takeover: true }));
const rows = [...registry.map((tool) => ({ tool, takeover: false })), ...takeoverRows];
const runnable = writing.filter((name) => typeof recipes[name] === "function" && !(name in leftOutOfHandEdits));

for (const { tool, takeover } of rows) {
  const fixture = fixtures[tool.id];
  test(`${tool.id}${takeover ? " under takeover" : ""}: hand edits outlive ${runnable.length} writing commands`, async (t) => {
    assert.ok(fixture, `a fixture for ${tool.id}`);
    const home = homeWith(fixture.files);
    const driver = await Driver.start({ home, env: fixture.env?.(home) ?? {} });
    const failures = [];
    // The cells whose command was carried out, and the refusals told.
    let carried = 0;
    const refusals = [];
    try {
      await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
      await configureRemotes(driver, `${tool.id}-${takeover}`);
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
      const c = {
        driver,
        app: tool.id,
        home,
        mine,
        other: "other",
        takeover,
        backupName: join(home, "backup-name.txt"),
        exportFile: join(home, "export.sql"),
        n: 0,
        settings: () => fixture.other,
        // The key changed in the form, then back.
        keyEdits: () => [["hand-key", "form-key"], ["form-key", "hand-key"]].map(([from, to]) => (settings) => JSON.parse(JSON.stringify(settings).replaceAll(from, to))),
        between: (what) => {
          const missing = fixture.missing(home, c.n).filter((seen) => seen !== true);
          if (missing.length > 0) throw new Error(`${what} lost ${missing.join(", ")}`);
        },
      };
      // Every writer lays its change over the tool's file as it is: none writes one as given. The exports the
      // table has the program make are its own files.
      const noteAsGiven = (what) => {
        const unplanned = driver.takeUnplannedWrites(ownFilesOf(c));
        if (unplanned.length > 0) failures.push(`${what}: wrote as given ${unplanned.join(", ")}`);
      };
      noteAsGiven("the set-up");
      for (const name of runnable) {
        await prepare[name]?.(c);
        c.n += 1;
        fixture.edit(home, c.n);
        const unmade = fixture.missing(home, c.n).filter((seen) => seen !== true);
        if (unmade.length > 0) failures.push(`before ${name}: the edit found no ${unmade.join(", ")} to change`);
        let outcome = "ok";
        try {
          await recipes[name](c);
          ++carried;
        } catch (error) {
          // A refusal is told by the program, with its reason; it counts as nothing more: a command that
          // wrote nothing kept the edits by doing nothing.
          outcome = `refused: ${error.message.slice(0, 80)}`;
          if (error.refusal === undefined || !error.message.trim()) failures.push(`${name}: failed without a refusal of the program's: ${error.message}`);
          else refusals.push(`${name} [${error.refusal}] ${error.message.slice(0, 120)}`);
        }
        // The user's provider, chosen again where the command moved the tool to another.
        const current = await currentOf(driver, tool);
        if (current !== undefined && current !== mine) {
          await driver.call("switch_provider", { app: tool.id, id: mine }).catch(() => {});
        }
        const missing = fixture.missing(home, c.n).filter((seen) => seen !== true);
        if (missing.length > 0) failures.push(`${name} (${outcome}): lost ${missing.join(", ")}`);
        noteAsGiven(`${name} (${outcome})`);
      }
      if (takeover) {
        c.n += 1;
        fixture.edit(home, c.n);
        await driver.call("set_proxy_takeover_for_app", { appType: tool.id, enabled: false });
        const missing = fixture.missing(home, c.n).filter((seen) => seen !== true);
        if (missing.length > 0) failures.push(`takeover off: lost ${missing.join(", ")}`);
        noteAsGiven("takeover off");
        assert.equal(fixture.key(home), "hand-key", "the files given back hold the provider's own key");
        assert.doesNotMatch(JSON.stringify(Object.keys(fixture.files).map((path) => read(home, path))), /PROXY_MANAGED/);
      }
    } finally {
      await driver.quit();
    }
    t.diagnostic(`${carried} of ${runnable.length} commands carried out; ${refusals.length} refused with the reason`);
    for (const refusal of refusals) t.diagnostic(refusal);
    assert.deepEqual(failures, [], failures.join("\n"));
    assert.ok(carried > 0, "no command of the table was carried out");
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

// A command that writes the current provider's files anew from its row, not about the files: a universal
// provider's sync, where one of its rows is current.
for (const app of ["claude", "codex", "gemini"]) {
  for (const takeover of [false, true]) {
    test(`${app}${takeover ? " under takeover" : ""}: each sync of the current universal provider keeps the hand edits and writes its new address`, async () => {
      const fixture = fixtures[app];
      const home = homeWith(fixture.files);
      const driver = await Driver.start({ home });
      try {
        await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
        const universal = { id: "u1", name: "U", providerType: "newapi", apps: { claude: false, codex: false, gemini: false, [app]: true }, baseUrl: "https://u1.example", apiKey: "u-key", models: {} };
        await driver.call("upsert_universal_provider", { provider: universal });
        await driver.call("sync_universal_provider", { id: "u1" });
        await driver.call("switch_provider", { app, id: `universal-${app}-u1` });
        if (takeover) await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
        // The settings of the user's own that the edit changes, beside what was written there: none of them
        // is read back into the row yet.
        if (app === "codex") edit(home, ".codex/config.toml", (t) => `model_verbosity = "low"\n${t}\n[profiles.hand]\nmodel = "gpt-5-mini"\n`);
        fixture.edit(home, 1);
        await driver.call("upsert_universal_provider", { provider: { ...universal, baseUrl: "https://u2.example" } });
        await driver.call("sync_universal_provider", { id: "u1" });
        const files = () => Object.keys(fixture.files).map((path) => read(home, path)).join("\n");
        assert.deepEqual(fixture.missing(home, 1).filter((seen) => seen !== true), []);
        // The next sync finds the settings only the user has in the row, read back by this one: they stay. (A
        // setting the projection writes too takes the projection's value there, as the row's merge has it.)
        await driver.call("upsert_universal_provider", { provider: { ...universal, baseUrl: "https://u3.example" } });
        await driver.call("sync_universal_provider", { id: "u1" });
        if (takeover) await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false });
        assert.match(files(), /u3\.example/);
        assert.doesNotMatch(files(), /u[12]\.example/);
        if (app === "codex") assert.match(read(home, ".codex/config.toml"), /^model_verbosity = [^]*\n\[profiles\.hand\]\nmodel = /m);
      } finally {
        await driver.quit();
      }
    });
  }
}

// What Codex and the user add to config.toml while the program runs, with Codex's official provider current:
// a project's trust (Codex's own), a root key and a comment. The setting changes what the files hold for that
// provider, so each toggle writes them anew; without takeover once, under takeover on and off, then the files
// given back.
for (const takeover of [false, true]) {
  test(`codex${takeover ? " under takeover" : ""}: turning the unified session history on or off keeps what was added to config.toml since the switch`, async () => {
    const home = homeWith(fixtures.codex.files);
    const driver = await Driver.start({ home });
    try {
      await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
      await driver.call("ensure_codex_official_provider");
      await driver.call("switch_provider", { app: "codex", id: "codex-official" });
      if (takeover) await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: true });
      edit(home, ".codex/config.toml", (t) => `# my own note\nhand_root = "kept"\n${t}\n[projects."/home/me/work-1"]\ntrust_level = "trusted"\n`);
      const kept = (what) => {
        const t = read(home, ".codex/config.toml");
        const lost = [
          /\[projects\."\/home\/me\/work-1"\]\ntrust_level = "trusted"/.test(t) || "the project's trust",
          t.includes('hand_root = "kept"') || "the root key",
          t.includes("# my own note") || "the comment",
        ].filter((seen) => seen !== true);
        assert.deepEqual(lost, [], `${what}: ${t}`);
      };
      for (const _ of takeover ? [1, 2] : [1]) {
        const settings = await driver.call("get_settings");
        await driver.call("save_settings", { settings: { ...settings, unifyCodexSessionHistory: !settings.unifyCodexSessionHistory, unifyCodexMigrateExisting: false } });
        kept(`after turning it ${settings.unifyCodexSessionHistory ? "off" : "on"}`);
      }
      if (takeover) {
        await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: false });
        kept("given back");
      }
    } finally {
      await driver.quit();
    }
  });
}

test("codex under takeover: moving the proxy's port keeps what Codex added to its taken-over config.toml", async () => {
  const home = homeWith(fixtures.codex.files);
  const driver = await Driver.start({ home });
  try {
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: true });
    edit(home, ".codex/config.toml", (t) => `${t}\n[projects."/home/me/work-1"]\ntrust_level = "trusted"\n`);
    const before = (await driver.call("get_proxy_status")).port;
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: await freePort() } });
    const t = read(home, ".codex/config.toml");
    assert.notEqual((await driver.call("get_proxy_status")).port, before);
    assert.match(t, /PROXY_MANAGED/, "the files point at the proxy still");
    assert.match(t, /\[projects\."\/home\/me\/work-1"\]\ntrust_level = "trusted"/, "the running Codex reads the project's trust");
  } finally {
    await driver.quit();
  }
});

test("codex: a server the real Codex adds with `codex mcp add` while the program runs outlives switches and is listed", async () => {
  const fixture = fixtures.codex;
  const home = homeWith(fixture.files);
  const driver = await Driver.start({ home });
  try {
    await driver.call("add_provider", { app: "codex", provider: { id: "mine", name: "Mine", settingsConfig: fixture.provider } });
    await driver.call("switch_provider", { app: "codex", id: "mine" });
    await driver.call("add_provider", { app: "codex", provider: { id: "other", name: "Other", settingsConfig: fixture.other }, addToLive: false });
    const added = await runToolCommand("codex", home, ["mcp", "add", "codex-own", "--", "node", "own-server.js"]);
    assert.equal(added.code, 0, added.output);
    for (const id of ["other", "mine"]) {
      await driver.call("switch_provider", { app: "codex", id });
      const listed = await runToolCommand("codex", home, ["mcp", "list"]);
      assert.match(listed.output, /codex-own/, `after the switch to ${id}: ${listed.output}`);
    }
    assert.ok((await driver.call("get_mcp_servers"))["codex-own"]?.apps.codex, "the server is in the list, on for Codex");
  } finally {
    await driver.quit();
  }
});
