// The real Claude Code, Codex and Gemini CLI, each in a fresh home configured only by the files Quilvane
// wrote, complete a turn with one tool call against the fake provider: after a plain switch, under takeover
// across formats, and with the first provider down so that the second serves.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { Driver, proxyMissingReason } from "./support/driver.mjs";
import { FakeProvider, FINAL_ANSWER } from "./support/fake-provider.mjs";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const modules = join(root, "node_modules");
const MARKER = "quilvane-marker-7f3a";
const KEY = "sk-e2e-right-key";

const takeoverMissing = await proxyMissingReason(["set_proxy_takeover_for_app", "update_proxy_config", "set_auto_failover_enabled", "start_proxy_server"]);

// How each client is started: telemetry and update checks off by its environment, nothing in its home.
const clients = {
  claude: {
    binary: join(modules, "@anthropic-ai/claude-code-linux-x64/claude"),
    args: (prompt) => ["-p", prompt],
    env: () => ({ CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1", DISABLE_TELEMETRY: "1", DISABLE_AUTOUPDATER: "1" }),
  },
  codex: {
    binary: join(modules, "@openai/codex/bin/codex.js"),
    args: (prompt) => ["exec", "--skip-git-repo-check", prompt],
    env: () => ({}),
  },
  gemini: {
    binary: join(modules, "@google/gemini-cli/bundle/gemini.js"),
    args: (prompt) => ["-p", prompt],
    // The machine's own settings file (outside the home) turns statistics and updates off; trusting the
    // work folder is the user's act, as in the dialog the tool shows on its first run.
    env: (home) => {
      // In the home, outside the tool's own folders, so that it goes with it; Gemini CLI wants its folder private.
      const system = join(mkdtempSync(join(home, "system-")), "settings.json");
      writeFileSync(
        system,
        JSON.stringify({
          privacy: { usageStatisticsEnabled: false },
          telemetry: { enabled: false },
          general: { enableAutoUpdate: false, enableAutoUpdateNotification: false },
        }),
      );
      return { GEMINI_CLI_SYSTEM_SETTINGS_PATH: system, GEMINI_CLI_TRUST_WORKSPACE: "true" };
    },
  },
};

/** Runs a client in `home/work` until it ends, its provider asking it to read a marker file there. */
async function runClient(name, home, providers, prompt = "Read marker.txt and tell me what it says.") {
  const client = clients[name];
  const work = join(home, "work");
  mkdirSync(work, { recursive: true });
  writeFileSync(join(work, "marker.txt"), `${MARKER}\n`);
  for (const provider of providers) provider.file = join(work, "marker.txt");
  const env = { PATH: process.env.PATH, HOME: home, LANG: "C.UTF-8", NO_COLOR: "1", ...client.env(home) };
  const child = spawn(client.binary.endsWith(".js") ? process.execPath : client.binary, [
    ...(client.binary.endsWith(".js") ? [client.binary] : []),
    ...client.args(prompt),
  ], { cwd: work, env, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (chunk) => (stdout += chunk));
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const timer = setTimeout(() => child.kill("SIGKILL"), 90000);
  const code = await new Promise((done) => child.on("exit", (exitCode, signal) => done(exitCode ?? signal)));
  clearTimeout(timer);
  return { code, stdout, stderr };
}

/** The turn went round: a tool call was asked for, the tool read the marker, and the answer came out. */
function assertTurn(run, provider, format) {
  const detail = `${run.stdout}\n${run.stderr}\n${JSON.stringify(provider.requests.map(({ path, status, answered }) => ({ path, status, answered })))}`;
  assert.equal(run.code, 0, detail);
  assert.ok(run.stdout.includes(FINAL_ANSWER), detail);
  const served = provider.served(format);
  assert.ok(served.some((r) => r.answered === "call"), `no tool call asked in ${format}: ${detail}`);
  assert.ok(
    served.some((r) => r.toolResults?.some((result) => result.includes(MARKER))),
    `no tool result with the marker reached the provider: ${detail}`,
  );
}

// A provider of each tool as the user would enter it, pointing at `url` with `key`.
const providerSettings = {
  claude: (url, key, apiFormat) => ({
    settingsConfig: { env: { ANTHROPIC_BASE_URL: url, ANTHROPIC_AUTH_TOKEN: key } },
    ...(apiFormat ? { meta: { apiFormat } } : {}),
  }),
  codex: (url, key, apiFormat) => ({
    settingsConfig: {
      auth: { OPENAI_API_KEY: key },
      config: `model_provider = "fake"\nmodel = "gpt-5"\n\n[model_providers.fake]\nname = "fake"\nbase_url = "${url}/v1"\nwire_api = "responses"\nrequires_openai_auth = true\n`,
    },
    ...(apiFormat ? { meta: { apiFormat } } : {}),
  }),
  gemini: (url, key) => ({
    settingsConfig: { env: { GEMINI_API_KEY: key, GOOGLE_GEMINI_BASE_URL: url, GEMINI_MODEL: "gemini-2.5-pro" }, config: {} },
  }),
};

async function addProvider(driver, app, id, url, { key = KEY, apiFormat } = {}) {
  const provider = { id, name: `Fake ${id}`, ...providerSettings[app](url, key, apiFormat) };
  assert.equal(await driver.call("add_provider", { app, provider }), true);
}

async function withDriver(body) {
  const driver = await Driver.start();
  try {
    await body(driver);
  } finally {
    await driver.quit();
  }
}

const clientFormat = { claude: "anthropic", codex: "responses", gemini: "gemini" };

for (const app of Object.keys(clients)) {
  test(`${app} completes a tool turn after a plain switch, with no proxy`, async () => {
    const provider = await FakeProvider.start({ key: KEY });
    try {
      await withDriver(async (driver) => {
        await addProvider(driver, app, "fake", provider.url);
        await driver.call("switch_provider", { app, id: "fake" });
        assertTurn(await runClient(app, driver.home, [provider]), provider, clientFormat[app]);
      });
    } finally {
      await provider.close();
    }
  });
}

test("a wrong key is refused by the provider and the client reports the failure", async () => {
  const provider = await FakeProvider.start({ key: KEY });
  try {
    await withDriver(async (driver) => {
      await addProvider(driver, "codex", "wrong", provider.url, { key: "sk-e2e-wrong-key" });
      await driver.call("switch_provider", { app: "codex", id: "wrong" });
      const run = await runClient("codex", driver.home, [provider]);
      assert.equal(run.code, 1, run.stderr);
      assert.match(run.stderr, /401|Unauthorized|Invalid API key/i);
      assert.ok(!run.stdout.includes(FINAL_ANSWER));
      assert.ok(provider.requests.length > 0 && provider.requests.every((r) => r.status === 401));
    });
  } finally {
    await provider.close();
  }
});

async function takeOver(driver, app) {
  const config = await driver.call("get_proxy_config");
  await driver.call("update_proxy_config", { config: { ...config, listen_port: 0 } });
  assert.equal(await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true }), null);
}

// The live files under takeover name the proxy and a placeholder, never the provider's key.
function assertLivePointsAtProxy(home, app) {
  const live = {
    claude: [".claude/settings.json"],
    codex: [".codex/config.toml", ".codex/auth.json"],
    gemini: [".gemini/.env", ".gemini/settings.json"],
  }[app].filter((path) => existsSync(join(home, path))).map((path) => readFileSync(join(home, path), "utf8")).join("\n");
  assert.ok(!live.includes(KEY), `the provider's key is in ${app}'s live files under takeover`);
  assert.match(live, /127\.0\.0\.1:\d+/);
}

const takeovers = [
  { app: "claude", apiFormat: undefined, format: "anthropic" },
  { app: "claude", apiFormat: "openai_chat", format: "chat" },
  { app: "claude", apiFormat: "openai_responses", format: "responses" },
  { app: "claude", apiFormat: "gemini_native", format: "gemini" },
  { app: "codex", apiFormat: undefined, format: "responses" },
  { app: "codex", apiFormat: "openai_chat", format: "chat" },
  { app: "codex", apiFormat: "anthropic", format: "anthropic" },
  { app: "gemini", apiFormat: undefined, format: "gemini" },
];

for (const { app, apiFormat, format } of takeovers) {
  test(`${app} under takeover completes a tool turn against the ${format} provider`, { skip: takeoverMissing || false }, async () => {
    const provider = await FakeProvider.start({ key: KEY });
    try {
      await withDriver(async (driver) => {
        await addProvider(driver, app, "fake", provider.url, { apiFormat });
        await driver.call("switch_provider", { app, id: "fake" });
        await takeOver(driver, app);
        assertLivePointsAtProxy(driver.home, app);
        assertTurn(await runClient(app, driver.home, [provider]), provider, format);
        assert.equal(await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false }), null);
      });
    } finally {
      await provider.close();
    }
  });
}

for (const app of Object.keys(clients)) {
  test(`${app} under takeover is served by the second provider when the first is down`, { skip: takeoverMissing || false }, async () => {
    const down = await FakeProvider.start({ key: KEY, failWith: 503 });
    const up = await FakeProvider.start({ key: KEY });
    try {
      await withDriver(async (driver) => {
        await addProvider(driver, app, "first", down.url);
        await addProvider(driver, app, "second", up.url);
        await driver.call("switch_provider", { app, id: "first" });
        await takeOver(driver, app);
        for (const providerId of ["first", "second"]) {
          await driver.call("add_to_failover_queue", { appType: app, providerId });
        }
        await driver.call("set_auto_failover_enabled", { appType: app, enabled: true });
        assertTurn(await runClient(app, driver.home, [down, up]), up, clientFormat[app]);
        assert.ok(down.requests.some((r) => r.status === 503), "the first provider was tried");
      });
    } finally {
      await Promise.all([down.close(), up.close()]);
    }
  });
}
