// The running proxy's own failover switch, for every tool it takes over: the user's provider is down, the
// next one in the queue answers, and the proxy makes that one current. The switch is told with its source,
// and ending the takeover gives the tool back the provider the user chose, with its own key and address.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { codexConfig, grokConfig, liveOf, read } from "./support/taken_over_files.mjs";
import { FakeProvider } from "./support/fake-provider.mjs";
import { failoverByTheProxy, KillHome } from "./support/kill_loop.mjs";

const json = (body) => JSON.stringify(body);

// Each tool the proxy takes over: its files on the user's provider, another provider, what its files say
// now, and one request as its client sends it to the address its taken-over files name.
const tools = [
  {
    app: "claude",
    files: (url) => ({ ".claude/settings.json": json({ env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: url } }) }),
    other: (url) => ({ env: { ANTHROPIC_AUTH_TOKEN: "other-key", ANTHROPIC_BASE_URL: url } }),
    address: (url) => url,
    live: liveOf.claude,
    ask: (base) => [
      `${base}/v1/messages`,
      { "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
      { model: "claude-sonnet-4-5", max_tokens: 16, messages: [{ role: "user", content: "hello" }] },
    ],
  },
  {
    app: "codex",
    files: (url) => ({ ".codex/auth.json": json({ OPENAI_API_KEY: "hand-key" }), ".codex/config.toml": codexConfig(`${url}/v1`) }),
    other: (url) => ({ auth: { OPENAI_API_KEY: "other-key" }, config: codexConfig(`${url}/v1`) }),
    address: (url) => `${url}/v1`,
    live: liveOf.codex,
    ask: (base) => [`${base}/responses`, { authorization: "Bearer PROXY_MANAGED" }, { model: "gpt-5", input: "hello" }],
  },
  {
    app: "gemini",
    files: (url) => ({ ".gemini/.env": `GEMINI_API_KEY=hand-key\nGOOGLE_GEMINI_BASE_URL=${url}\n` }),
    other: (url) => ({ env: { GEMINI_API_KEY: "other-key", GOOGLE_GEMINI_BASE_URL: url }, config: {} }),
    address: (url) => url,
    live: liveOf.gemini,
    ask: (base) => [
      `${base}/v1beta/models/gemini-2.5-pro:generateContent`,
      { "x-goog-api-key": "PROXY_MANAGED" },
      { contents: [{ role: "user", parts: [{ text: "hello" }] }] },
    ],
  },
  {
    app: "grokbuild",
    files: (url) => ({ ".grok/config.toml": grokConfig("hand-key", `${url}/v1`) }),
    other: (url) => ({ config: grokConfig("other-key", `${url}/v1`) }),
    address: (url) => `${url}/v1`,
    live: liveOf.grokbuild,
    ask: (base) => [`${base}/responses`, { authorization: "Bearer PROXY_MANAGED" }, { model: "grok-code", input: "hello" }],
  },
];

// Each way a takeover ends; `prepare` runs before the tool has any provider.
const releases = [
  { name: "turning the takeover off", release: (driver, app) => driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false }) },
  { name: "stopping the proxy with restore", release: (driver) => driver.call("stop_proxy_with_restore") },
  {
    name: "applying a profile that holds no provider",
    // Profiles are kept for some tools only; the others have no such release.
    applies: async (driver, app) => app in (await driver.call("list_profiles")).currentIds,
    prepare: async (driver, app) => (await driver.call("create_profile", { name: "Empty", scope: app })).id,
    release: (driver, app, profile) => driver.call("apply_profile", { id: profile, scope: app }),
  },
];

for (const tool of tools) for (const { name, applies, prepare, release } of releases) {
  test(`${tool.app}: the proxy's failover switch is told, and ${name} gives back the provider the user chose`, async (t) => {
    const down = await FakeProvider.start({ key: "hand-key", failWith: 503 });
    const up = await FakeProvider.start({ key: "other-key" });
    const home = homeWith({});
    const driver = await Driver.start({ home });
    try {
      if (applies && !(await applies(driver, tool.app))) return t.skip(`${tool.app} keeps no profiles`);
      await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
      const prepared = await prepare?.(driver, tool.app);
      for (const [path, text] of Object.entries(tool.files(down.url))) {
        mkdirSync(dirname(join(home, path)), { recursive: true });
        writeFileSync(join(home, path), text);
      }
      await driver.call("import_default_config", { app: tool.app });
      const mine = await driver.call("get_current_provider", { app: tool.app });
      assert.ok(mine, "the hand-configured files are the user's provider");
      await driver.call("add_provider", { app: tool.app, provider: { id: "other", name: "Other", settingsConfig: tool.other(up.url) } });
      await driver.call("set_proxy_takeover_for_app", { appType: tool.app, enabled: true });
      for (const id of [mine, "other"]) await driver.call("add_to_failover_queue", { appType: tool.app, providerId: id });
      await driver.call("set_auto_failover_enabled", { appType: tool.app, enabled: true });
      assert.equal(await driver.call("get_current_provider", { app: tool.app }), mine, "the queue's head is the user's own");

      const [url, headers, body] = tool.ask(tool.live(home).url);
      const answer = await fetch(url, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: json(body) });
      assert.equal(answer.status, 200, await answer.clone().text());
      await answer.text();
      assert.equal(down.requests.filter((r) => r.authorized).length, 1, "the user's provider was asked first");
      assert.equal(up.served(up.requests.at(-1)?.format).length, 1, "the next one answered");

      const told = await driver.waitForEvent("provider-switched", (p) => p.appType === tool.app && p.providerId === "other");
      assert.equal(told.source, "failover");
      assert.equal(await driver.call("get_current_provider", { app: tool.app }), "other");
      assert.match(tool.live(home).url, /^http:\/\/127\.0\.0\.1:\d+/, "the tool stays on the proxy");

      await release(driver, tool.app, prepared);
      assert.equal(await driver.call("get_current_provider", { app: tool.app }), mine);
      assert.deepEqual(tool.live(home), { key: "hand-key", url: tool.address(down.url) });
    } finally {
      await driver.quit();
      await down.close();
      await up.close();
      rmSync(home, { recursive: true, force: true });
    }
  });
}

// The queue emptied while failover is on, by each way a provider leaves it: failover goes off with it, and the
// next request is served by the current provider, where the proxy answered every request that no provider was
// set up and Claude Code retried that answer for minutes.
for (const [way, leave] of [
  ["deleting the last provider of the failover queue", (driver, id) => driver.call("delete_provider", { app: "claude", id })],
  ["taking the last provider out of the failover queue", (driver, id) => driver.call("remove_from_failover_queue", { appType: "claude", providerId: id })],
]) {
  test(`claude: ${way} turns failover off, and the current provider serves`, async () => {
    const mine = await FakeProvider.start({ key: "hand-key" });
    const queued = await FakeProvider.start({ key: "other-key" });
    const home = homeWith({ ".claude/settings.json": json({ env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: mine.url } }) });
    const driver = await Driver.start({ home });
    try {
      await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
      await driver.call("import_default_config", { app: "claude" });
      const own = await driver.call("get_current_provider", { app: "claude" });
      await driver.call("add_provider", { app: "claude", provider: { id: "other", name: "Other", settingsConfig: tools[0].other(queued.url) } });
      await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
      await driver.call("add_to_failover_queue", { appType: "claude", providerId: "other" });
      await driver.call("set_auto_failover_enabled", { appType: "claude", enabled: true });
      await driver.call("switch_provider", { app: "claude", id: own });

      await leave(driver, "other");
      assert.deepEqual(await driver.call("get_failover_queue", { appType: "claude" }), []);
      assert.equal(await driver.call("get_auto_failover_enabled", { appType: "claude" }), false);
      const [url, headers, body] = tools[0].ask(liveOf.claude(home).url);
      const answer = await fetch(url, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: json(body) });
      assert.equal(answer.status, 200, await answer.clone().text());
      await answer.text();
      assert.equal(mine.requests.filter((r) => r.authorized).length, 1, "the current provider was asked");
    } finally {
      await driver.quit();
      await mine.close();
      await queued.close();
      rmSync(home, { recursive: true, force: true });
    }
  });
}

// A variable named as a credential that the user adds to the taken-over files while the program is down after
// a crash, with the proxy's choice current, is the user's: it is in the files when the takeover ends (with
// the provider the user chose) and never in the row of the provider the proxy chose.
const addedWhileDown = {
  claude: { file: ".claude/settings.json", add: (text) => { const value = JSON.parse(text); value.env.MY_TOKEN = "mine-1"; return JSON.stringify(value, null, 2); } },
  gemini: { file: ".gemini/.env", add: (text) => `${text.replace(/\n?$/, "\n")}MY_TOKEN=mine-1\n` },
};
for (const [app, { file, add }] of Object.entries(addedWhileDown)) {
  test(`${app}: a credential added by hand while the program was down after a crash under failover stays in the files, in no row of the proxy's choice`, { timeout: 120000 }, async () => {
    const prepared = await KillHome.prepare();
    const { home } = prepared;
    let driver;
    try {
      driver = await Driver.start({ home });
      const failedOver = await failoverByTheProxy(driver, prepared, app);
      assert.deepEqual(failedOver, { ok: "up" });
      driver.process.kill("SIGKILL");
      await driver.exited;
      writeFileSync(join(home, file), add(readFileSync(join(home, file), "utf8")));
      driver = await Driver.start({ home });
      await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false });
      assert.match(readFileSync(join(home, file), "utf8"), /MY_TOKEN\W+mine-1/);
      const providers = await driver.call("get_providers", { app });
      assert.ok(!JSON.stringify(providers.up.settingsConfig).includes("MY_TOKEN"), JSON.stringify(providers.up.settingsConfig));
      await driver.quit();
    } finally {
      driver?.process.kill("SIGKILL");
      await prepared.remove();
    }
  });
}
