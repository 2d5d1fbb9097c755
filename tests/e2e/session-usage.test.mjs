// The real Claude Code through the proxy, and the same session imported from its own log: the proxy's rows
// stand, and the import adds nothing for the calls they recorded.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { Driver, proxyMissingReason } from "./support/driver.mjs";
import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const claude = join(root, "node_modules/@anthropic-ai/claude-code-linux-x64/claude");
const KEY = "sk-e2e-session-key";
const missing = await proxyMissingReason(["set_proxy_takeover_for_app", "update_proxy_config", "sync_session_usage"]);

function runClaude(home) {
  const work = join(home, "work");
  mkdirSync(work, { recursive: true });
  writeFileSync(join(work, "marker.txt"), "session-usage-marker\n");
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    LANG: "C.UTF-8",
    NO_COLOR: "1",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_TELEMETRY: "1",
    DISABLE_AUTOUPDATER: "1",
  };
  const child = spawn(claude, ["-p", "Read marker.txt and tell me what it says."], { cwd: work, env, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => (out += chunk));
  const timer = setTimeout(() => child.kill("SIGKILL"), 90000);
  return new Promise((done) => child.on("exit", (code) => (clearTimeout(timer), done({ code, out }))));
}

test("a real Claude Code run through the proxy and its imported log give one row per call, not two", { skip: missing || false }, async () => {
  const provider = await FakeProvider.start({ key: KEY });
  const driver = await Driver.start();
  try {
    await driver.call("save_settings", { settings: { ...(await driver.call("get_settings")), sessionAutoSyncEnabled: false } });
    const added = { id: "fake", name: "Fake", settingsConfig: { env: { ANTHROPIC_BASE_URL: provider.url, ANTHROPIC_AUTH_TOKEN: KEY } } };
    assert.equal(await driver.call("add_provider", { app: "claude", provider: added }), true);
    await driver.call("switch_provider", { app: "claude", id: "fake" });
    const config = await driver.call("get_proxy_config");
    await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
    assert.equal(await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true }), null);
    provider.file = join(driver.home, "work", "marker.txt");

    const run = await runClaude(driver.home);
    assert.equal(run.code, 0, run.out);
    assert.ok(run.out.includes(FINAL_ANSWER), run.out);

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
