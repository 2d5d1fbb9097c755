// Each tool taken over by the local proxy through the whole program: switching under takeover, releasing,
// quitting, a kill at any moment, a port another program holds, and the tray's provider entries. Whatever
// happens, the tools end with the current provider's own key and address.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { codexConfig, grokConfig, liveOf, read } from "./support/taken_over_files.mjs";

// What each tool starts with, another provider, and the key and URL its live files hold now.
const tools = [
  {
    app: "claude",
    files: { ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example" } }) },
    other: { env: { ANTHROPIC_AUTH_TOKEN: "other-key", ANTHROPIC_BASE_URL: "https://other.example" } },
    otherUrl: "https://other.example",
    handUrl: "https://hand.example",
    live: liveOf.claude,
    text: (home) => read(home, ".claude/settings.json"),
  },
  {
    app: "codex",
    files: { ".codex/auth.json": JSON.stringify({ OPENAI_API_KEY: "hand-key" }), ".codex/config.toml": codexConfig("https://hand.example/v1") },
    other: { auth: { OPENAI_API_KEY: "other-key" }, config: codexConfig("https://other.example/v1") },
    otherUrl: "https://other.example/v1",
    handUrl: "https://hand.example/v1",
    live: liveOf.codex,
    text: (home) => read(home, ".codex/auth.json") + read(home, ".codex/config.toml"),
  },
  {
    app: "gemini",
    files: { ".gemini/.env": "GEMINI_API_KEY=hand-key\nGOOGLE_GEMINI_BASE_URL=https://hand.example\n" },
    other: { env: { GEMINI_API_KEY: "other-key", GOOGLE_GEMINI_BASE_URL: "https://other.example" }, config: {} },
    otherUrl: "https://other.example",
    handUrl: "https://hand.example",
    live: liveOf.gemini,
    text: (home) => read(home, ".gemini/.env"),
  },
  {
    app: "grokbuild",
    files: { ".grok/config.toml": grokConfig("hand-key", "https://hand.example/v1") },
    other: { config: grokConfig("other-key", "https://other.example/v1") },
    otherUrl: "https://other.example/v1",
    handUrl: "https://hand.example/v1",
    live: liveOf.grokbuild,
    text: (home) => read(home, ".grok/config.toml"),
  },
];

async function until(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((done) => setTimeout(done, 25));
  }
}

async function startWithOther(tool, home) {
  const driver = await Driver.start({ home });
  await driver.call("update_proxy_config", {
    config: { ...(await driver.call("get_proxy_config")), listen_port: 0 },
  });
  await driver.call("add_provider", { app: tool.app, provider: { id: "other", name: "Other", settingsConfig: tool.other } });
  return driver;
}

/** Runs `body` on the tool's home, started with a second provider "other", and quits after. */
async function withOther(tool, body) {
  const home = homeWith(tool.files);
  const driver = await startWithOther(tool, home);
  try {
    await body(driver, home);
  } finally {
    await driver.quit();
  }
}

/**
 * Takes Claude Code over on the port `holder` gives up, kills the program and lets `holder` take the port
 * back: the start that it gives finds the takeover's port held by another program.
 */
async function startWithPortTaken(driver, home, port, holder) {
  await new Promise((done) => holder.close(done));
  await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
  driver.process.kill("SIGKILL");
  await driver.exited;
  await new Promise((done) => holder.listen(port, "127.0.0.1", done));
  return Driver.start({ home });
}

const takenOver = (tool, home) => tool.text(home).includes("PROXY_MANAGED");

/** Each app's own retries and time-outs, which differ from app to app by default. */
async function proxyTimeOuts(driver) {
  const rows = {};
  for (const app of tools.map((tool) => tool.app)) {
    const { maxRetries, streamingFirstByteTimeout, streamingIdleTimeout, nonStreamingTimeout } = await driver.call("get_proxy_config_for_app", { appType: app });
    rows[app] = { maxRetries, streamingFirstByteTimeout, streamingIdleTimeout, nonStreamingTimeout };
  }
  return rows;
}

/** Waits until the start's recovery is done with the tool: taken over and served when flagged, else given back. */
async function settled(driver, tool, home) {
  const end = Date.now() + 15000;
  for (;;) {
    const flagged = (await driver.call("get_proxy_takeover_status"))[tool.app];
    if (flagged ? takenOver(tool, home) && (await driver.call("is_proxy_running")) : !takenOver(tool, home)) return;
    if (Date.now() > end) throw new Error(`no settled state: ${tool.text(home)}`);
    await new Promise((done) => setTimeout(done, 25));
  }
}

for (const tool of tools) {
  test(`${tool.app}: take over, switch under takeover and release end with the provider's own key`, async () => {
    await withOther(tool, async (driver, home) => {
      assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: tool.app, enabled: true }), { warnings: [] });
      assert.ok(takenOver(tool, home));
      assert.match(tool.live(home).url, /^http:\/\/127\.0\.0\.1:\d+/);
      assert.equal(await driver.call("is_proxy_running"), true);

      await driver.call("switch_provider", { app: tool.app, id: "other" });
      assert.ok(takenOver(tool, home), "a switch under takeover keeps the tool on the proxy");
      assert.equal(await driver.call("get_current_provider", { app: tool.app }), "other");

      assert.deepEqual(await driver.call("set_proxy_takeover_for_app", { appType: tool.app, enabled: false }), { warnings: [] });
      assert.ok(!takenOver(tool, home), tool.text(home));
      assert.deepEqual(tool.live(home), { key: "other-key", url: tool.otherUrl });
      assert.equal(await driver.call("is_proxy_running"), false);
    });
  });

  test(`${tool.app}: the proxy's switch of a tool it has not taken over moves the tool's files with the current provider`, async () => {
    await withOther(tool, async (driver, home) => {
      await driver.call("start_proxy_server");
      assert.deepEqual(await driver.call("switch_proxy_provider", { appType: tool.app, providerId: "other" }), { warnings: [] });
      assert.equal(await driver.call("get_current_provider", { app: tool.app }), "other");
      assert.deepEqual(tool.live(home), { key: "other-key", url: tool.otherUrl });
      const target = (await driver.call("get_proxy_status")).active_targets.find((entry) => entry.app_type === tool.app);
      assert.equal(target?.provider_id, "other", "the running proxy is told too");
    });
  });

  test(`${tool.app}: quit under takeover gives the files back, keeps each app's time-outs, and the next start takes over again`, async () => {
    const home = homeWith(tool.files);
    let driver = await startWithOther(tool, home);
    await driver.call("set_proxy_takeover_for_app", { appType: tool.app, enabled: true });
    const timeOuts = await proxyTimeOuts(driver);
    await driver.quit();
    assert.deepEqual(tool.live(home).key, "hand-key");
    assert.ok(!takenOver(tool, home));

    driver = await Driver.start({ home });
    try {
      await until(() => takenOver(tool, home), "the takeover at start");
      assert.equal((await driver.call("get_proxy_takeover_status"))[tool.app], true);
      assert.deepEqual(await proxyTimeOuts(driver), timeOuts);
      await driver.call("set_proxy_takeover_for_app", { appType: tool.app, enabled: false });
      assert.equal(tool.live(home).key, "hand-key");
    } finally {
      await driver.quit();
    }
  });

  test(`${tool.app}: after a kill under takeover and after a switch, the next start loses no key`, async () => {
    const home = homeWith(tool.files);
    let driver = await startWithOther(tool, home);
    await driver.call("set_proxy_takeover_for_app", { appType: tool.app, enabled: true });
    await driver.call("switch_provider", { app: tool.app, id: "other" });
    driver.process.kill("SIGKILL");
    await driver.exited;
    assert.ok(takenOver(tool, home), "a killed process cannot clean up");

    driver = await Driver.start({ home });
    try {
      // The start gives the files back, then takes the flagged app over again.
      await until(() => takenOver(tool, home), "the takeover at start");
      await driver.call("set_proxy_takeover_for_app", { appType: tool.app, enabled: false });
      assert.deepEqual(tool.live(home), { key: "other-key", url: tool.otherUrl });
    } finally {
      await driver.quit();
    }
  });
}

for (const tool of tools) {
  test(`${tool.app}: a kill at any moment of a takeover, a switch or a release loses no key`, async () => {
    const home = homeWith(tool.files);
    let driver = await startWithOther(tool, home);
    const own = await driver.call("get_current_provider", { app: tool.app });
    const steps = [
      { command: "set_proxy_takeover_for_app", args: { appType: tool.app, enabled: true } },
      { command: "switch_provider", args: { app: tool.app, id: "other" } },
      { command: "set_proxy_takeover_for_app", args: { appType: tool.app, enabled: false } },
      { command: "set_proxy_takeover_for_app", args: { appType: tool.app, enabled: true } },
      { command: "switch_provider", args: { app: tool.app, id: own } },
      { command: "set_proxy_takeover_for_app", args: { appType: tool.app, enabled: false } },
    ];
    // Whatever the moment, the next start settles; a quit then leaves the current provider's own key.
    for (const [i, step] of steps.entries()) {
      await settled(driver, tool, home);
      driver.request(step);
      await new Promise((done) => setTimeout(done, [0, 3, 8, 1, 15, 5][i]));
      driver.process.kill("SIGKILL");
      await driver.exited;

      driver = await Driver.start({ home });
      await settled(driver, tool, home);
      const current = await driver.call("get_current_provider", { app: tool.app });
      await driver.quit();
      assert.ok(!takenOver(tool, home), tool.text(home));
      assert.deepEqual(tool.live(home), current === "other" ? { key: "other-key", url: tool.otherUrl } : { key: "hand-key", url: tool.handUrl }, `after step ${i}`);
      driver = await Driver.start({ home });
    }
    await driver.quit();
  });
}

test("a port another program holds is a clear error and the tools' files stay as they were", async () => {
  const holder = createServer();
  await new Promise((done) => holder.listen(0, "127.0.0.1", done));
  const home = homeWith(tools[0].files);
  const driver = await Driver.start({ home });
  try {
    const config = await driver.call("get_proxy_config");
    await driver.call("update_proxy_config", { config: { ...config, listen_port: holder.address().port } });
    const before = tools[0].text(home);
    await assert.rejects(driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true }), /启动代理服务器失败: .*in use/);
    assert.equal(tools[0].text(home), before);
    assert.equal((await driver.call("get_proxy_takeover_status")).claude, false);
  } finally {
    await driver.quit();
    holder.close();
  }
});

test("a tray click switches the provider", async () => {
  const tool = tools[0];
  await withOther(tool, async (driver, home) => {
    const answer = await driver.shell("tray_click", { item: "claude_other" });
    assert.ok(!("error" in answer), JSON.stringify(answer));
    const switched = await driver.waitForEvent("provider-switched", (payload) => payload.providerId === "other");
    assert.deepEqual(switched, { appType: "claude", proxyEnabled: false, autoFailoverEnabled: false, providerId: "other" });
    assert.equal(tool.live(home).key, "other-key");
    assert.equal(await driver.call("get_current_provider", { app: "claude" }), "other");
  });
});

test("a tray click the switch refuses changes nothing: failover stays on and the files stay as they were", async () => {
  const tool = tools[0];
  await withOther(tool, async (driver, home) => {
    await driver.call("set_proxy_takeover_for_app", { appType: tool.app, enabled: true });
    const mine = await driver.call("get_current_provider", { app: tool.app });
    for (const id of [mine, "other"]) await driver.call("add_to_failover_queue", { appType: tool.app, providerId: id });
    await driver.call("set_auto_failover_enabled", { appType: tool.app, enabled: true });
    assert.equal(await driver.call("get_auto_failover_enabled", { appType: tool.app }), true);
    const before = tool.text(home);
    // A provider deleted since the tray's menu was built.
    await driver.shell("tray_click", { item: `${tool.app}_gone` });
    const refused = await driver.waitForEvent("tray-action-refused", (payload) => payload.providerId === "gone");
    assert.match(refused.error, /gone/);
    assert.equal(await driver.call("get_auto_failover_enabled", { appType: tool.app }), true);
    assert.equal((await driver.call("get_proxy_takeover_status"))[tool.app], true);
    assert.equal(await driver.call("get_current_provider", { app: tool.app }), mine);
    assert.equal(tool.text(home), before);
  });
});

test("the tray's projects apply a profile to its tool, and No project clears it", async () => {
  const driver = await Driver.start();
  const group = async (scope) =>
    (await driver.shell("tray_menu")).ok.items.find((item) => item.id === "submenu_profiles")?.children?.find((item) => item.id === `submenu_profiles_${scope}`);
  try {
    assert.equal(await group("codex"), undefined);
    const profile = await driver.call("create_profile", { name: "Work_1", scope: "codex" });
    assert.equal(await driver.call("update_tray_menu"), true);
    const codex = await group("codex");
    assert.deepEqual(codex.children.map((item) => [item.id, item.label, item.checked]), [
      [`profile_codex_${profile.id}`, "Work_1", false],
      [undefined, undefined, undefined],
      ["profile_none_codex", "No project", true],
    ]);

    await driver.shell("tray_click", { item: `profile_codex_${profile.id}` });
    await driver.waitForEvent("profile-applied", (payload) => payload.profileId === profile.id && payload.scope === "codex");
    assert.equal((await driver.call("list_profiles")).currentIds.codex, profile.id);

    // One the tray cannot apply is logged with its id.
    await driver.shell("tray_click", { item: "profile_codex_gone" });
    const log = join(driver.home, ".quilvane", "logs", "quilvane.log");
    for (let waited = 0; !/应用项目 gone 失败: /.test(existsSync(log) ? readFileSync(log, "utf8") : ""); waited += 50) {
      assert.ok(waited < 10000, "the failed apply is logged with the profile's id");
      await new Promise((done) => setTimeout(done, 50));
    }

    await driver.shell("tray_click", { item: "profile_none_codex" });
    await driver.waitForEvent("profile-applied", (payload) => payload.profileId === null && payload.scope === "codex");
    assert.equal((await driver.call("list_profiles")).currentIds.codex ?? null, null);
    assert.equal((await group("codex")).children.at(-1).checked, true);
  } finally {
    await driver.quit();
  }
});

test("lightweight mode destroys the window while the proxy keeps serving, and the window comes back", async () => {
  const tool = tools[0];
  await withOther(tool, async (driver, home) => {
    const window = async () => (await driver.shell("window")).ok;
    const lightweightItem = async () => (await driver.shell("tray_menu")).ok.items.find((item) => item.id === "lightweight_mode");
    await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
    const { port } = await driver.call("get_proxy_status");
    await driver.shell("page_loaded");
    assert.deepEqual(await window(), { exists: true, visible: true, skipTaskbar: false });

    await driver.shell("tray_click", { item: "lightweight_mode" });
    assert.equal(await driver.call("is_lightweight_mode"), true);
    assert.deepEqual(await window(), { exists: false, visible: false, skipTaskbar: true });
    assert.equal((await lightweightItem()).checked, true);
    assert.equal((await fetch(`http://127.0.0.1:${port}/health`)).status, 200);
    assert.match(tool.text(home), /PROXY_MANAGED/);

    // A second launch, the tray's own entries and the command each bring it back.
    for (const [enter, leave] of [
      [() => driver.call("enter_lightweight_mode"), () => driver.shell("second_instance", { args: [] })],
      [() => driver.call("enter_lightweight_mode"), () => driver.shell("tray_click", { item: "show_main" })],
      [() => driver.shell("tray_click", { item: "lightweight_mode" }), () => driver.shell("tray_click", { item: "lightweight_mode" })],
      [() => driver.call("enter_lightweight_mode"), () => driver.call("exit_lightweight_mode")],
    ]) {
      await enter();
      assert.equal((await window()).exists, false);
      await leave();
      assert.deepEqual(await window(), { exists: true, visible: true, skipTaskbar: false }, leave.toString());
      assert.equal(await driver.call("is_lightweight_mode"), false);
      assert.equal((await lightweightItem()).checked, false);
    }
    assert.equal((await fetch(`http://127.0.0.1:${port}/health`)).status, 200);
  });
});

test("a taken-over Claude Code reaches the current provider through the proxy with that provider's own key, and each answer's row outlasts a Quit", async () => {
  const seen = [];
  const upstream = createHttpServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      seen.push({ path: request.url, key: request.headers["x-api-key"] ?? request.headers.authorization, body });
      response.writeHead(200, { "content-type": "application/json" });
      response.end(JSON.stringify({ id: `msg_${seen.length}`, type: "message", role: "assistant", model: "claude-sonnet-5", content: [{ type: "text", text: "hi" }], stop_reason: "end_turn", usage: { input_tokens: 3, output_tokens: 1 } }));
    });
  });
  await new Promise((done) => upstream.listen(0, "127.0.0.1", done));
  const fake = `http://127.0.0.1:${upstream.address().port}`;
  const home = homeWith({ ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: fake } }) });
  const driver = await Driver.start({ home });
  try {
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
    const env = JSON.parse(read(home, ".claude/settings.json")).env;
    assert.equal(env.ANTHROPIC_AUTH_TOKEN, "PROXY_MANAGED");
    const answer = await fetch(`${env.ANTHROPIC_BASE_URL}/v1/messages`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
      body: JSON.stringify({ model: "claude-sonnet-5", max_tokens: 16, messages: [{ role: "user", content: "hello" }] }),
    });
    assert.equal(answer.status, 200, await answer.clone().text());
    assert.equal(seen.length, 1);
    assert.match(seen[0].key, /hand-key/);
    assert.doesNotMatch(JSON.stringify(seen[0]), /PROXY_MANAGED/);
    // Rows are written after their answers; those still on their way when the user quits are written then.
    for (let i = 0; i < 30; i++) {
      const more = await fetch(`${env.ANTHROPIC_BASE_URL}/v1/messages`, {
        method: "POST",
        headers: { "content-type": "application/json", "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" },
        body: JSON.stringify({ model: "claude-sonnet-5", max_tokens: 16, messages: [{ role: "user", content: `hello ${i}` }] }),
      });
      assert.equal(more.status, 200);
      await more.text();
    }
  } finally {
    await driver.quit();
    upstream.close();
  }
  assert.equal(JSON.parse(read(home, ".claude/settings.json")).env.ANTHROPIC_AUTH_TOKEN, "hand-key");
  const again = await Driver.start({ home });
  try {
    const logs = await again.call("get_request_logs", { filters: {}, page: 0, pageSize: 100 });
    assert.equal(logs.total, 31);
  } finally {
    await again.quit();
  }
});

test("proxy settings of an app are kept under its canonical id, and apps the proxy does not route are refused", async () => {
  const driver = await Driver.start();
  try {
    assert.equal(await driver.call("set_default_cost_multiplier", { appType: " Grok ", value: " 1.50 " }), null);
    assert.equal(await driver.call("get_default_cost_multiplier", { appType: "grokbuild" }), "1.50");
    assert.equal(await driver.call("set_pricing_model_source", { appType: "Claude", value: "request" }), null);
    assert.equal(await driver.call("get_pricing_model_source", { appType: "claude" }), "request");
    await assert.rejects(driver.call("get_pricing_model_source", { appType: "claude-desktop" }), /claude-desktop 不支持本地路由/);

    const row = await driver.call("get_proxy_config_for_app", { appType: "codex" });
    assert.equal(await driver.call("update_proxy_config_for_app", { config: { ...row, appType: "CODEX", maxRetries: 7 } }), null);
    assert.equal((await driver.call("get_proxy_config_for_app", { appType: "codex" })).maxRetries, 7);
    // The row's save acts on neither switch: both change only through their own commands, which act on them.
    const claude = await driver.call("get_proxy_config_for_app", { appType: "claude" });
    assert.equal(await driver.call("update_proxy_config_for_app", { config: { ...claude, enabled: true, autoFailoverEnabled: true, maxRetries: 5 } }), null);
    const saved = await driver.call("get_proxy_config_for_app", { appType: "claude" });
    assert.deepEqual([saved.enabled, saved.autoFailoverEnabled, saved.maxRetries], [false, false, 5]);
    assert.equal((await driver.call("get_proxy_takeover_status")).claude, false);
    await assert.rejects(driver.call("switch_proxy_provider", { appType: "opencode", providerId: "x" }), /opencode 不支持本地路由/);
    await assert.rejects(driver.call("get_failover_queue", { appType: "hermes" }), /hermes 不支持故障转移/);
  } finally {
    await driver.quit();
  }
});

test("the start takes shared settings out of a tool's live file, but never OpenCode's keys", async () => {
  const home = homeWith({
    ".config/opencode/opencode.json": JSON.stringify({
      $schema: "https://opencode.ai/config.json",
      provider: { relay: { npm: "@ai-sdk/openai-compatible", name: "Relay", options: { baseURL: "https://relay.example/v1", apiKey: "opencode-secret" }, models: { m: { name: "m" } } } },
    }),
    ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "hand-key", ANTHROPIC_BASE_URL: "https://hand.example" }, permissions: { allow: ["Bash"] } }),
  });
  const driver = await Driver.start({ home });
  try {
    let claude = null;
    const end = Date.now() + 5000;
    while (!claude && Date.now() < end) {
      claude = await driver.call("get_common_config_snippet", { appType: "claude" });
      if (!claude) await new Promise((done) => setTimeout(done, 50));
    }
    assert.deepEqual(JSON.parse(claude).permissions, { allow: ["Bash"] });
    assert.doesNotMatch(claude, /hand-key/);
    const opencode = await driver.call("get_common_config_snippet", { appType: "opencode" });
    assert.doesNotMatch(String(opencode), /opencode-secret/);
  } finally {
    await driver.quit();
  }
});

test("SIGTERM under takeover is the user's Quit: the files come back", async () => {
  const tool = tools[2];
  const home = homeWith(tool.files);
  const driver = await startWithOther(tool, home);
  await driver.call("set_proxy_takeover_for_app", { appType: tool.app, enabled: true });
  assert.ok(takenOver(tool, home));
  driver.process.kill("SIGTERM");
  const { code } = await driver.exited;
  assert.equal(code, 0);
  assert.ok(!takenOver(tool, home), tool.text(home));
  assert.equal(tool.live(home).key, "hand-key");
});

test("the window's tool table is the core's: takeover and failover are offered exactly where the core has them", async () => {
  const table = readFileSync(new URL("../../ui/src/core/generated/tools.ts", import.meta.url), "utf8");
  const tools = [...table.matchAll(/\{ id: "([^"]+)",[^}]*takeover: (true|false), failover: (true|false)/g)].map((m) => ({ id: m[1], takeover: m[2] === "true", failover: m[3] === "true" }));
  assert.equal(tools.length, 9);
  const driver = await Driver.start();
  try {
    for (const tool of tools) {
      const queue = driver.call("get_failover_queue", { appType: tool.id });
      if (tool.failover) await queue;
      else await assert.rejects(queue, /不支持/);
      // A tool the proxy routes gets past the tool check to the provider's; any other is refused for itself.
      await assert.rejects(driver.call("switch_proxy_provider", { appType: tool.id, providerId: "none" }), tool.takeover ? /供应商不存在/ : /不支持本地路由/);
    }
  } finally {
    await driver.quit();
  }
});

// A takeover that fails because another program holds the proxy's port reaches the window as that kind, with
// the port, on every path that tells it; the text stays the core's own, for the details.
const holdPort = async () => {
  const holder = createServer();
  await new Promise((done) => holder.listen(0, "127.0.0.1", done));
  return holder;
};
const portHeldPaths = {
  "the command's answer": async (driver) => {
    const answer = await driver.request({ command: "set_proxy_takeover_for_app", args: { appType: "claude", enabled: true } });
    return { message: answer.error, kind: answer.kind, params: answer.params };
  },
  "the tray's refusal of Auto": async (driver) => {
    await driver.shell("tray_click", { item: "claude_auto" });
    const refused = await driver.waitForEvent("tray-action-refused", (payload) => payload.action === "auto");
    assert.equal(refused.error, refused.told.message);
    return refused.told;
  },
  "the start's event for a takeover it could not take up again": async (driver, home, port, holder) => {
    // Taken over on a free port; then the program dies and another program takes the port.
    const again = await startWithPortTaken(driver, home, port, holder);
    try {
      const event = await again.waitForEvent("proxy-takeover-not-restored", (payload) => payload.appType === "claude");
      assert.equal(event.error, event.told.message);
      return event.told;
    } finally {
      await again.quit();
    }
  },
  "the warning of a takeover an import review held, not taken up again once settled": async (driver, home, port, holder) => {
    const claude = (key) => ({ env: { ANTHROPIC_AUTH_TOKEN: key, ANTHROPIC_BASE_URL: `https://${key}.example` } });
    await driver.call("add_provider", { app: "claude", provider: { id: "other", name: "Other", settingsConfig: claude("other-key") } });
    await driver.call("switch_provider", { app: "claude", id: "other" });
    const exported = join(home, "all.sql");
    await driver.call("export_config_to_file", { filePath: exported });
    await driver.call("update_provider", { app: "claude", provider: { id: "other", name: "Other", settingsConfig: claude("changed-key") } });
    const again = await startWithPortTaken(driver, home, port, holder);
    try {
      await again.waitForEvent("proxy-takeover-not-restored", (payload) => payload.appType === "claude");
      // The import brings the current provider back with another address: it waits in the review.
      await again.call("import_config_from_file", { filePath: exported });
      assert.equal((await again.call("get_import_review")).providers.length, 1);
      const { warnings } = await again.call("settle_import_review", { accept: true });
      const [warning] = warnings.filter((said) => said.kind === "takeover_not_taken_up");
      assert.deepEqual(warning.params, { tool: "claude" }, JSON.stringify(warnings));
      return { message: warning.detail, ...warning.reason };
    } finally {
      await again.quit();
    }
  },
};

for (const [path, tell] of Object.entries(portHeldPaths)) {
  test(`a port held by another program is told as that, with the port: ${path}`, async () => {
    const tool = tools[0];
    const home = homeWith(tool.files);
    const holder = await holdPort();
    const { port } = holder.address();
    const driver = await Driver.start({ home });
    try {
      await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: port } });
      const told = await tell(driver, home, port, holder);
      assert.equal(told.kind, "port_in_use", JSON.stringify(told));
      assert.deepEqual(told.params, { port: String(port) });
      // The text is the core's as it was: the fixed message in front of the cause's.
      const bound = "启动代理服务器失败: 地址绑定失败: Address already in use";
      assert.equal(told.message, path.startsWith("the tray's") ? `启动代理服务失败: ${bound}` : bound);
      assert.equal(takenOver(tool, home), false, "the files are the tool's own");
    } finally {
      if (driver.process.exitCode === null && driver.process.signalCode === null) await driver.quit();
      await new Promise((done) => holder.close(done));
    }
  });
}
