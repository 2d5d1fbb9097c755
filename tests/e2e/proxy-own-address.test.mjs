// A provider at the proxy's own listen address would have the proxy call itself. Every way a provider comes
// in, or comes to be asked by the proxy (a switch, the failover queue, the proxy moving to its address),
// refuses it with an error that names the address and leaves nothing of it behind, for every spelling of
// that address; a provider one port away comes in each way.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { freePort } from "./support/free_port.mjs";
import { Driver } from "./support/driver.mjs";
import { startWebDav } from "./support/webdav-server.mjs";

const json = JSON.stringify;

function sql(home, statement) {
  const out = execFileSync("sqlite3", ["-json", "-cmd", ".timeout 5000", join(home, ".quilvane/quilvane.db"), statement], { encoding: "utf8" });
  return out.trim() ? JSON.parse(out) : [];
}

const quote = (text) => `'${text.replaceAll("'", "''")}'`;
const claudeSettings = (url) => ({ env: { ANTHROPIC_BASE_URL: url, ANTHROPIC_AUTH_TOKEN: "sk-own" } });
const codexSettings = (url) => ({
  auth: { OPENAI_API_KEY: "sk-own" },
  config: `model_provider = "own"\nmodel = "gpt-5"\n\n[model_providers.own]\nname = "own"\nbase_url = "${url}"\nwire_api = "responses"\n`,
});

/** A row put in the store as an older version, or the port's move, would have left it: past every check. */
function plant(home, app, id, settings, { current = false, queued = false } = {}) {
  sql(home, `INSERT INTO providers (id, app_type, name, settings_config, is_current, in_failover_queue) VALUES (${quote(id)}, ${quote(app)}, ${quote(id)}, ${quote(json(settings))}, ${current ? 1 : 0}, ${queued ? 1 : 0})`);
}
/** The rows that name the port, wherever they came from. */
const atPort = (home, port) => sql(home, "SELECT id, app_type, settings_config FROM providers").filter((row) => new RegExp(`:${port}(?!\\d)`).test(row.settings_config));
const removeAtPort = (home, port) => {
  for (const row of atPort(home, port)) sql(home, `DELETE FROM providers WHERE id = ${quote(row.id)} AND app_type = ${quote(row.app_type)}`);
};

/**
 * Plants the provider at `url` as `id` in the database, as an older build or a hand could leave it, for the
 * step `call`; the planted row goes again unless the step took it up (its `kept` column set).
 */
async function withPlanted({ home, id, url }, kept, call) {
  plant(home, "claude", id, claudeSettings(url));
  try {
    return await call();
  } finally {
    sql(home, `DELETE FROM providers WHERE id = ${quote(id)} AND ${kept} = 0`);
  }
}

// Each way: what brings the provider at `url` in as `id`; `settled` says the provider is not there (or not
// where the proxy would ask it) afterwards.
const ways = {
  "add": async ({ driver, id, url }) => driver.call("add_provider", { app: "claude", provider: { id, name: id, settingsConfig: claudeSettings(url) } }),
  "update": async ({ driver, id, url }) => {
    await driver.call("add_provider", { app: "claude", provider: { id, name: id, settingsConfig: claudeSettings("https://elsewhere.example") } });
    return driver.call("update_provider", { app: "claude", provider: { id, name: id, settingsConfig: claudeSettings(url) } });
  },
  "deep link": async ({ driver, id, url }) => {
    const link = `quilvane://v1/import?resource=provider&app=claude&name=${id}&endpoint=${encodeURIComponent(url)}&apiKey=sk-own&enabled=true`;
    const request = await driver.call("parse_deeplink", { url: link });
    return driver.call("import_from_deeplink_unified", { request });
  },
  "live import": async ({ driver, home, id, url }) => {
    for (const row of sql(home, "SELECT id FROM providers WHERE app_type = 'codex'")) await driver.call("delete_provider", { app: "codex", id: row.id }).catch(() => {});
    sql(home, "DELETE FROM providers WHERE app_type = 'codex'");
    mkdirSync(join(home, ".codex"), { recursive: true });
    writeFileSync(join(home, ".codex/config.toml"), codexSettings(url).config.replace('name = "own"', `name = "${id}"`));
    writeFileSync(join(home, ".codex/auth.json"), json({ OPENAI_API_KEY: "sk-own" }));
    return driver.call("import_default_config", { app: "codex" });
  },
  "universal provider": async ({ driver, id, url }) => {
    await driver.call("upsert_universal_provider", { provider: { id, name: id, providerType: "newapi", apps: { claude: true, codex: true, gemini: true }, baseUrl: url, apiKey: "sk-own", models: {} } });
    return driver.call("sync_universal_provider", { id });
  },
  "Claude Desktop import": async ({ driver, home, id, url }) => {
    plant(home, "claude", id, { env: { ...claudeSettings(url).env, ANTHROPIC_MODEL: "claude-sonnet-4-5" } });
    const count = await driver.call("import_claude_desktop_providers_from_claude");
    sql(home, `DELETE FROM providers WHERE app_type = 'claude' AND id = ${quote(id)}`);
    return count;
  },
  "switch": (path) => withPlanted(path, "is_current", () => path.driver.call("switch_provider", { app: "claude", id: path.id })),
  "proxy switch": (path) => withPlanted(path, "is_current", () => path.driver.call("switch_proxy_provider", { appType: "claude", providerId: path.id })),
  "failover queue": (path) => withPlanted(path, "in_failover_queue", () => path.driver.call("add_to_failover_queue", { appType: "claude", providerId: path.id })),
  "listen move": async ({ driver, home, id, url, listen, port }) => {
    const config = await driver.call("get_proxy_config");
    await driver.call("update_proxy_config", { config: { ...config, listen_port: port + 7 } });
    plant(home, "claude", id, claudeSettings(url), { current: true });
    try {
      return await driver.call("update_proxy_config", { config: { ...config, listen_address: listen, listen_port: port } });
    } finally {
      sql(home, `DELETE FROM providers WHERE id = ${quote(id)}`);
    }
  },
  "SQL import": async ({ driver, home, id, url }) => {
    const file = join(home, `${id}.sql`);
    plant(home, "claude", id, claudeSettings(url), { current: true, queued: true });
    plant(home, "codex", id, codexSettings(`${url}/v1`));
    await driver.call("export_config_to_file", { filePath: file });
    sql(home, `DELETE FROM providers WHERE id = ${quote(id)}`);
    return driver.call("import_config_from_file", { filePath: file });
  },
  "backup restore": async ({ driver, home, id, url }) => {
    plant(home, "claude", id, claudeSettings(url), { current: true, queued: true });
    const backup = await driver.call("create_db_backup");
    sql(home, `DELETE FROM providers WHERE id = ${quote(id)}`);
    return driver.call("restore_db_backup", { filename: backup });
  },
  "WebDAV download": async ({ driver, home, id, url }) => {
    plant(home, "claude", id, claudeSettings(url), { current: true, queued: true });
    await driver.call("webdav_sync_upload");
    sql(home, `DELETE FROM providers WHERE id = ${quote(id)}`);
    return driver.call("webdav_sync_download");
  },
};

// Each spelling of the address, with the listen address it is the proxy's own under (the unspecified one is
// where the system sends it, this machine's loopback one, and a name is what it resolves to); the last ones
// are another listener's: a port away, or another loopback address at the proxy's port.
const shapes = (port) => [
  { url: `http://127.0.0.1:${port}`, listen: "127.0.0.1" },
  { url: `http://localhost:${port}/v1`, listen: "127.0.0.1" },
  { url: `http://LOCALHOST:${port}/`, listen: "127.0.0.1" },
  { url: `http://localhost.:${port}/v1`, listen: "127.0.0.1" },
  { url: `http://0:${port}`, listen: "127.0.0.1" },
  { url: `http://0.0.0.0:${port}`, listen: "127.0.0.1" },
  { url: `http://0.0.0.0:${port}`, listen: "0.0.0.0" },
  { url: `http://192.0.2.7:${port}`, listen: "0.0.0.0" },
  { url: `http://[::1]:${port}`, listen: "::" },
  { url: `http://127.0.0.1:${port + 1}`, listen: "127.0.0.1", elsewhere: true },
  { url: `http://127.0.0.2:${port}/api`, listen: "127.0.0.1", elsewhere: true },
];

for (const [way, bring] of Object.entries(ways)) {
  test(`${way}: a provider at the proxy's own address is refused, naming it`, async () => {
    const webdav = way === "WebDAV download" ? await startWebDav() : null;
    const driver = await Driver.start();
    const home = driver.home;
    try {
      if (webdav) {
        await driver.call("webdav_sync_save_settings", { settings: { enabled: true, autoSync: false, baseUrl: webdav.url, username: webdav.user, password: webdav.password, remoteRoot: "sync", profile: "home" } });
      }
      const port = await freePort();
      const failures = [];
      for (const [index, shape] of shapes(port).entries()) {
        const id = `own${index}`;
        await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_address: shape.listen, listen_port: port } });
        const cell = `${way} x ${shape.url} (listening on ${shape.listen})`;
        const outcome = await bring({ driver, home, id, url: shape.url, listen: shape.listen, port }).then((value) => ({ value }), (error) => ({ error: String(error.message ?? error) }));
        const left = atPort(home, port);
        if (shape.elsewhere) {
          if (outcome.error) failures.push(`${cell}: refused ${outcome.error}`);
          if (way === "Claude Desktop import" && !atPort(home, port + 1).some((row) => row.app_type === "claude-desktop")) failures.push(`${cell}: not copied`);
          continue;
        }
        const named = outcome.error && outcome.error.includes(shape.url.replace(/\/+$/, "")) && outcome.error.includes(`:${port})`);
        // A Claude Desktop import goes on with the providers it can take and leaves this one out.
        if (way === "Claude Desktop import") {
          const desktop = sql(home, `SELECT id FROM providers WHERE app_type = 'claude-desktop' AND id = ${quote(id)}`);
          if (outcome.error || desktop.length) failures.push(`${cell}: ${outcome.error ?? `copied ${json(desktop)}`}`);
          continue;
        }
        if (!named) failures.push(`${cell}: ${outcome.error ? `the error names not the address: ${outcome.error}` : `taken in: ${json(outcome.value)}`}`);
        if (left.length) failures.push(`${cell}: left in the store ${json(left)}`);
        removeAtPort(home, port);
      }
      assert.deepEqual(failures, []);
    } finally {
      await driver.quit();
      await webdav?.stop();
    }
  });
}
