// The real Claude Code through the proxy, and the same session imported from its own log: the proxy's rows
// stand, and the import adds nothing for the calls they recorded. The same for the real OpenCode and Pi
// pointed at the proxy's Claude and Codex routes, to a provider of each format that serves the model under a
// name of its own.
import assert from "node:assert/strict";
import { join } from "node:path";
import { describe, test } from "node:test";

import { Driver, requireProxy } from "./support/driver.mjs";
import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";
import { providerSettings, runClient, runTool } from "./support/real-clients.mjs";

const KEY = "sk-e2e-session-key";
await requireProxy(["set_proxy_takeover_for_app", "update_proxy_config", "sync_session_usage"]);

test("a real Claude Code run through the proxy and its imported log give one row per call, not two", async () => {
  const provider = await FakeProvider.start({ key: KEY });
  const driver = await Driver.start();
  try {
    await driver.call("save_settings", { settings: { ...(await driver.call("get_settings")), sessionAutoSyncEnabled: false } });
    const added = { id: "fake", name: "Fake", settingsConfig: { env: { ANTHROPIC_BASE_URL: provider.url, ANTHROPIC_AUTH_TOKEN: KEY } } };
    assert.equal(await driver.call("add_provider", { app: "claude", provider: added }), true);
    await driver.call("switch_provider", { app: "claude", id: "fake" });
    const config = await driver.call("get_proxy_config");
    await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
    assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true }), { warnings: [] });
    provider.file = join(driver.home, "work", "marker.txt");

    const run = await runTool("claude", driver.home, "Read marker.txt and tell me what it says.", { "marker.txt": "session-usage-marker\n" });
    assert.equal(run.code, 0, run.output);
    assert.ok(run.output.includes(FINAL_ANSWER), run.output);

    const logs = async () => (await driver.call("get_request_logs", { filters: {}, page: 0, pageSize: 100 })).data;
    const proxied = (await logs()).filter((row) => row.appType === "claude");
    const served = provider.requests.filter((r) => r.status === 200 && r.path.includes("/v1/messages")).length;
    assert.ok(proxied.length >= 2 && proxied.length === served, JSON.stringify({ proxied, served }));

    const result = await driver.call("sync_session_usage");
    assert.deepEqual(result.errors, []);
    assert.equal(result.imported, 0, JSON.stringify(result));
    assert.ok(result.skipped >= proxied.length, JSON.stringify(result));
    const after = (await logs()).filter((row) => row.appType === "claude");
    assert.equal(after.length, proxied.length);
    assert.ok(after.every((row) => (row.dataSource ?? "proxy") === "proxy"));
  } finally {
    await driver.quit();
    await provider.close();
  }
});

// Each tool taken over, on every route its provider's format gives it: the tool's own log names every call
// the proxy recorded (Claude Code by the answer's id, under the model that answered).
/** The tool made current on the fake provider, of the given format, and taken over by the proxy on a free port;
 * the import from the tools' logs is left to the test. */
async function takeOverOnto(driver, app, provider, apiFormat) {
  await driver.call("save_settings", { settings: { ...(await driver.call("get_settings")), sessionAutoSyncEnabled: false } });
  const served = providerSettings[app](provider.url, KEY, apiFormat);
  if (app === "claude") served.settingsConfig.env.ANTHROPIC_MODEL = "mapped-model";
  assert.equal(await driver.call("add_provider", { app, provider: { id: "fake", name: "Fake", ...served } }), true);
  await driver.call("switch_provider", { app, id: "fake" });
  const config = await driver.call("get_proxy_config");
  await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
  assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true }), { warnings: [] });
}

const takeovers = [
  { app: "claude", apiFormat: "openai_chat" },
  { app: "claude", apiFormat: "openai_responses" },
  { app: "claude", apiFormat: "gemini_native" },
  { app: "codex", apiFormat: undefined },
  { app: "codex", apiFormat: "openai_chat" },
  { app: "codex", apiFormat: "anthropic" },
  { app: "gemini", apiFormat: undefined },
];

describe("each real tool taken over, on each route", { concurrency: 2 }, () => {
  for (const { app, apiFormat } of takeovers) {
    test(`${app} through the proxy to a provider of ${apiFormat ?? "its own format"}: its log adds no row`, async () => {
      const provider = await FakeProvider.start({ key: KEY });
      const driver = await Driver.start();
      try {
        await takeOverOnto(driver, app, provider, apiFormat);
        const run = await runClient(app, driver.home, [provider]);
        assert.equal(run.code, 0, run.output);
        await assertOneRowACall(driver, provider);
      } finally {
        await driver.quit();
        await provider.close();
      }
    });
  }
});

/** Every call the provider served has one row, and the import of the tool's own log adds none. */
async function assertOneRowACall(driver, provider) {
  const logs = async () => (await driver.call("get_request_logs", { filters: {}, page: 0, pageSize: 100 })).data;
  const proxied = await logs();
  const calls = provider.requests.filter((r) => r.status === 200 && r.format !== "models");
  assert.ok(calls.length >= 2 && proxied.length === calls.length, JSON.stringify({ proxied, calls: calls.length }));
  const result = await driver.call("sync_session_usage");
  assert.deepEqual(result.errors, []);
  assert.equal(result.imported, 0, JSON.stringify(result));
  // The tool's log was read, and the calls it names are the proxy's.
  assert.ok(result.skipped > 0, JSON.stringify(result));
  const after = await logs();
  assert.equal(after.length, proxied.length, JSON.stringify(after));
  const summary = await driver.call("get_usage_summary", {});
  assert.equal(summary.totalRequests, calls.length, JSON.stringify(summary));
}

// OpenCode and Pi log the model they asked for; the proxy's row names the one that answered.
const routes = [
  { app: "claude", apiFormat: undefined, client: "anthropic" },
  { app: "claude", apiFormat: "openai_chat", client: "anthropic" },
  { app: "claude", apiFormat: "openai_responses", client: "anthropic" },
  { app: "claude", apiFormat: "gemini_native", client: "anthropic" },
  { app: "codex", apiFormat: undefined, client: "responses" },
  { app: "codex", apiFormat: "openai_chat", client: "responses" },
  { app: "codex", apiFormat: "anthropic", client: "responses" },
];

// OpenCode and Pi are pointed at the other tools' routes; each logs its calls in a log of its own.
for (const tool of ["opencode", "pi"]) {
  describe(`the real ${tool} through each route of the proxy`, { concurrency: 2 }, () => {
    for (const { app, apiFormat, client } of routes) {
      test(`${tool} through the ${app} route to a provider of ${apiFormat ?? "its own format"}: each call is one row`, async () => {
        const provider = await FakeProvider.start({ key: KEY });
        const driver = await Driver.start();
        try {
          await takeOverOnto(driver, app, provider, apiFormat);
          const { port } = await driver.call("get_proxy_status");
          const viaProxy = { id: "fake", name: "Via the proxy", ...providerSettings[tool](`http://127.0.0.1:${port}`, "PROXY_MANAGED", client) };
          assert.equal(await driver.call("add_provider", { app: tool, provider: viaProxy }), true);

          const run = await runClient(tool, driver.home, [provider]);
          assert.equal(run.code, 0, run.output);
          assert.ok(run.output.includes(FINAL_ANSWER), run.output);
          await assertOneRowACall(driver, provider);
        } finally {
          await driver.quit();
          await provider.close();
        }
      });
    }
  });
}
