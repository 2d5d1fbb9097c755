// A run at trace level through switches, failed commands, takeover, refused keys and a provider that is down: no
// key shows up in a log or an error text, and no file of ours that holds one is readable by others.
import assert from "node:assert/strict";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, requireProxy } from "./support/driver.mjs";
import { FakeProvider } from "./support/fake-provider.mjs";

await requireProxy(["set_proxy_takeover_for_app", "update_proxy_config", "start_proxy_server"]);

// Keys long and odd enough that no other text holds them by chance.
const KEYS = {
  claude: "sk-ant-secret-0d1c2b3a49586776",
  codex: "sk-proj-secret-a1b2c3d4e5f60718",
  gemini: "AIza-secret-9f8e7d6c5b4a3921",
  wrong: "sk-ant-wrong-11aa22bb33cc44dd",
};

function filesUnder(directory) {
  return readdirSync(directory, { withFileTypes: true }).flatMap((entry) => {
    const path = join(directory, entry.name);
    return entry.isDirectory() ? filesUnder(path) : entry.isFile() ? [path] : [];
  });
}

const holdsKey = (text) => Object.values(KEYS).filter((key) => text.includes(key));

test("no key in a log or an error text, and no file of ours holding one readable by others", async (t) => {
  const provider = await FakeProvider.start({ key: KEYS.claude });
  const down = await FakeProvider.start({ key: KEYS.claude, failWith: 503 });
  // The level is applied at start, so the run starts again once it is set.
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  const first = await Driver.start({ home });
  await first.call("set_log_config", { config: { enabled: true, level: "trace" } });
  await first.quit();
  const driver = await Driver.start({ home });
  const errors = [];
  const tryCall = async (command, args) => {
    try {
      return await driver.call(command, args);
    } catch (error) {
      errors.push(error.message);
      return undefined;
    }
  };
  try {
    const claude = (url, key) => ({ env: { ANTHROPIC_BASE_URL: url, ANTHROPIC_AUTH_TOKEN: key } });
    await driver.call("add_provider", { app: "claude", provider: { id: "good", name: "Good", settingsConfig: claude(provider.url, KEYS.claude) } });
    await driver.call("add_provider", { app: "claude", provider: { id: "wrong", name: "Wrong", settingsConfig: claude(provider.url, KEYS.wrong) } });
    await driver.call("add_provider", { app: "claude", provider: { id: "down", name: "Down", settingsConfig: claude(down.url, KEYS.claude) } });
    await driver.call("add_provider", {
      app: "codex",
      provider: {
        id: "codex",
        name: "Codex",
        settingsConfig: {
          auth: { OPENAI_API_KEY: KEYS.codex },
          config: `model_provider = "fake"\nmodel = "gpt-5"\n\n[model_providers.fake]\nname = "fake"\nbase_url = "${provider.url}/v1"\nwire_api = "responses"\n`,
        },
      },
    });
    await driver.call("add_provider", {
      app: "gemini",
      provider: { id: "gemini", name: "Gemini", settingsConfig: { env: { GEMINI_API_KEY: KEYS.gemini, GOOGLE_GEMINI_BASE_URL: provider.url }, config: {} } },
    });
    for (const [app, id] of [["codex", "codex"], ["gemini", "gemini"], ["claude", "wrong"], ["claude", "good"]]) {
      await driver.call("switch_provider", { app, id });
    }
    // Commands that fail with a key in their arguments.
    await tryCall("add_provider", { app: "claude", provider: { id: "good", name: "Again", settingsConfig: claude(provider.url, KEYS.wrong) } });
    await tryCall("test_api_endpoints", { urls: [`${down.url}/?key=${KEYS.wrong}`] });
    await throughTheProxy(driver, provider, errors);
  } finally {
    await driver.quit();
    await Promise.all([provider.close(), down.close()]);
  }

  // Every error text the run produced, and the driver's own output.
  for (const text of [...errors, driver.stderr, JSON.stringify(driver.events), JSON.stringify(driver.stray)]) {
    assert.deepEqual(holdsKey(text), [], `a key in: ${text.slice(0, 400)}`);
  }

  // Our folder: logs hold no key; what holds one is for its owner only.
  const ours = join(driver.home, ".quilvane");
  const logs = filesUnder(ours).filter((path) => /\.log(\.\d+)?$|\/logs\//.test(path));
  assert.ok(logs.length > 0, "the run wrote a log");
  assert.ok(logs.some((path) => /TRACE|trace/.test(readFileSync(path, "utf8"))), "the log is at trace level");
  for (const path of logs) assert.deepEqual(holdsKey(readFileSync(path, "utf8")), [], `a key in ${path}`);
  const keyFiles = filesUnder(ours).filter((path) => holdsKey(readFileSync(path, "latin1")).length > 0);
  assert.ok(keyFiles.some((path) => path.endsWith("quilvane.db")), `the database holds the keys: ${keyFiles}`);
  for (const path of keyFiles) {
    const mode = statSync(path).mode & 0o777;
    assert.equal(mode & 0o077, 0, `${path} holds a key and has mode ${mode.toString(8)}`);
  }
  const directoryMode = statSync(ours).mode & 0o777;
  assert.equal(directoryMode & 0o022, 0, `our folder is writable by others: ${directoryMode.toString(8)}`);
  rmSync(driver.home, { recursive: true, force: true });
});

/** Takeover, a turn whole and streamed, a refused key and a provider that is down, through the proxy. */
async function throughTheProxy(driver, provider, errors) {
  const config = await driver.call("get_proxy_config");
  await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
  await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
  const { port } = await driver.call("get_proxy_status");
  const ask = (body = {}) =>
    fetch(`http://127.0.0.1:${port}/v1/messages`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-api-key": "PROXY_MANAGED" },
      body: JSON.stringify({ model: "claude-sonnet-4-5", max_tokens: 16, messages: [{ role: "user", content: "hi" }], ...body }),
    }).then(async (r) => ({ status: r.status, text: await r.text() }));

  assert.equal((await ask()).status, 200);
  assert.equal((await ask({ stream: true })).status, 200);
  assert.ok(provider.served("anthropic").length >= 2);
  // A refused key, through the hot switch under takeover, and a provider that is down.
  await driver.call("switch_provider", { app: "claude", id: "wrong" });
  const refused = await ask();
  assert.equal(refused.status, 401);
  errors.push(refused.text);
  await driver.call("switch_provider", { app: "claude", id: "down" });
  const failed = await ask();
  assert.notEqual(failed.status, 200);
  errors.push(failed.text);
  await driver.call("switch_provider", { app: "claude", id: "good" });
  errors.push(JSON.stringify(await driver.call("get_proxy_status")));
  await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: false });
}
