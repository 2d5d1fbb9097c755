// Quotas, usage queries, model lists and stream checks through the driver, against fake vendors on loopback
// that the host table of the test home points at; the tray's section title carries the badge after a query.
//
//   QUILVANE_BUILD=build/asan node --test tests/e2e/quota.test.mjs
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { Driver, homeWith } from "./support/driver.mjs";

let vendor;
let origin;
const requests = [];
const routes = new Map();

before(async () => {
  vendor = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      const path = request.url.split("?")[0];
      requests.push({ method: request.method, path, headers: request.headers, body });
      const route = routes.get(`${request.method} ${path}`);
      if (!route) {
        response.writeHead(404, { "content-type": "application/json" });
        return response.end('{"error":"no route"}');
      }
      const answer = route(request, body);
      if (answer === "silent") return;
      response.writeHead(answer.status ?? 200, { "content-type": "application/json" });
      response.end(typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body));
    });
  });
  await new Promise((done) => vendor.listen(0, "127.0.0.1", done));
  origin = `http://127.0.0.1:${vendor.address().port}`;
});
after(() => vendor?.close());

function hostsFile() {
  const hosts = {};
  for (const key of ["anthropicApi", "chatgptBackend", "googleCodeAssist", "googleOauthToken", "kimi", "deepseek"]) {
    hosts[key] = origin;
  }
  return JSON.stringify(hosts);
}

async function withDriver(files, run) {
  const driver = await Driver.start({ home: homeWith({ "quota-hosts.json": hostsFile(), ...files }) });
  try {
    await run(driver);
  } finally {
    await driver.quit();
  }
}

const claudeProvider = (id, script) => ({
  id,
  name: `Claude ${id}`,
  settingsConfig: { env: { ANTHROPIC_BASE_URL: origin, ANTHROPIC_AUTH_TOKEN: "sk-e2e-key" } },
  meta: script ? { usage_script: { enabled: true, language: "javascript", code: "", ...script } } : undefined,
});

test("a subscription quota reaches the front end, and the tray's title carries it after a usage query", async () => {
  routes.set("GET /api/oauth/usage", (request) =>
    request.headers.authorization === "Bearer claude-token" && request.headers["anthropic-beta"] === "oauth-2025-04-20"
      ? { body: { five_hour: { utilization: 12.4 }, seven_day: { utilization: 40.5 } } }
      : { status: 401, body: {} },
  );
  const credentials = { claudeAiOauth: { accessToken: "claude-token", expiresAt: Date.now() + 3600_000 } };
  await withDriver({ ".claude/.credentials.json": JSON.stringify(credentials) }, async (driver) => {
    const quota = await driver.call("get_subscription_quota", { tool: "claude" });
    assert.equal(quota.success, true);
    assert.deepEqual(quota.tiers.map((tier) => tier.name), ["five_hour", "seven_day"]);
    const event = await driver.waitForEvent("usage-cache-updated", (payload) => payload.kind === "subscription");
    assert.equal(event.appType, "claude");
    assert.deepEqual(event.data, quota);

    await driver.call("add_provider", { app: "claude", provider: claudeProvider("sub", { templateType: "official_subscription" }) });
    await driver.call("switch_provider", { app: "claude", id: "sub" });
    const usage = await driver.call("queryProviderUsage", { providerId: "sub", app: "claude" });
    assert.deepEqual(usage.data.map((item) => [item.planName, item.used, item.total]), [["five_hour", 12.4, 100], ["seven_day", 40.5, 100]]);
    let title = "";
    for (let i = 0; i < 100 && !title.includes("h12%"); i++) {
      const menu = (await driver.shell("tray_menu")).ok;
      title = menu.items.find((item) => item.id === "submenu_claude")?.label ?? "";
      await new Promise((done) => setTimeout(done, 50));
    }
    assert.equal(title, "Claude · Claude sub · 🟢 h12% w41%");

    // The other tools: nothing signed in is not_found, with nothing else.
    const missing = await driver.call("get_subscription_quota", { tool: "codex" });
    assert.deepEqual(missing, { tool: "codex", credentialStatus: "not_found", credentialMessage: null, success: false, tiers: [], extraUsage: null, error: null, queriedAt: null });
  });
});

test("a usage script's figures, and a request to another port refused", async () => {
  routes.set("GET /user/balance", (request) =>
    request.headers.authorization === "Bearer sk-e2e-key" ? { body: { left: 3.5 } } : { status: 401, body: {} },
  );
  await withDriver({}, async (driver) => {
    await driver.call("add_provider", { app: "claude", provider: claudeProvider("scripted") });
    const script = (url) => `({ request: { url: "${url}", method: "GET", headers: { Authorization: "Bearer {{apiKey}}" } },
      extractor: function (r) { return { remaining: r.left, unit: "USD" }; } })`;
    const good = await driver.call("testUsageScript", { providerId: "scripted", app: "claude", scriptCode: script("{{baseUrl}}/user/balance") });
    assert.deepEqual(good, { success: true, data: [{ remaining: 3.5, unit: "USD" }] });
    const refused = await driver.call("testUsageScript", { providerId: "scripted", app: "claude", scriptCode: script("http://127.0.0.1:1/user/balance") });
    assert.equal(refused.success, false);
    assert.match(refused.error, /^请求端口 1 必须与 base_url 端口 \d+ 匹配$/);
  });
});

test("model lists try the candidates in order, and stream checks grade what answers", async () => {
  routes.set("GET /v1/models", () => ({ body: { data: [{ id: "m-b" }, { id: "m-a", owned_by: "x" }] } }));
  routes.set("GET /silent", () => "silent");
  await withDriver({}, async (driver) => {
    requests.length = 0;
    const models = await driver.call("fetch_models_for_config", { baseUrl: `${origin}/anthropic`, apiKey: "k" });
    assert.deepEqual(models, [{ id: "m-a", ownedBy: "x" }, { id: "m-b", ownedBy: null }]);
    assert.deepEqual(requests.map((r) => r.path), ["/anthropic/v1/models", "/v1/models"]);
    // A key given twice could be read two ways: the answer is not taken.
    for (const body of ['{"data":[{"id":"m-a","id":"m-b"}]}', '{"data":[],"data":[{"id":"m-a"}]}']) {
      routes.set("GET /v1/models", () => ({ body }));
      await assert.rejects(driver.call("fetch_models_for_config", { baseUrl: origin, apiKey: "k" }), /^Error: Failed to parse response: duplicate field `data(\.0\.id)?`$/);
    }

    await driver.call("save_stream_check_config", { config: { timeoutSecs: 1, maxRetries: 1, degradedThresholdMs: 6000 } });
    await driver.call("add_provider", { app: "claude", provider: { ...claudeProvider("missing"), settingsConfig: { env: { ANTHROPIC_BASE_URL: `${origin}/nothing` } } } });
    await driver.call("add_provider", { app: "claude", provider: { ...claudeProvider("silent"), settingsConfig: { env: { ANTHROPIC_BASE_URL: `${origin}/silent` } } } });
    const found = await driver.call("stream_check_provider", { appType: "claude", providerId: "missing" });
    assert.equal(found.status, "operational");
    assert.equal(found.httpStatus, 404);
    const all = await driver.call("stream_check_all_providers", { appType: "claude", proxyTargetsOnly: false });
    const silent = all.find(([id]) => id === "silent")[1];
    assert.equal(silent.status, "failed");
    assert.equal(silent.message, "Request timeout");
    assert.equal(silent.retryCount, 1);
    await assert.rejects(driver.call("stream_check_provider", { appType: "claude", providerId: "nobody" }), /供应商 nobody 不存在/);
  });
});
