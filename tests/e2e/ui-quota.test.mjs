// Usage, models and stream checks in the front end, in Chromium against the driver and a fake provider on
// loopback: the card's usage badge and its check with history, Fetch models with its search, the usage-query
// editor's Test, and the subscription quota of a tool's own sign-in on the Accounts screen.
//
//   QUILVANE_BUILD=build/asan node --test tests/e2e/ui-quota.test.mjs
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { artifactsFolder, missingCommands, UiSession } from "./support/ui_page.mjs";

const missing = missingCommands("queryProviderUsage", "testUsageScript", "fetch_models_for_config", "stream_check_provider", "get_subscription_quota");
const skip = missing.length ? `the core has no ${missing.join(", ")} yet` : false;

let vendor;
let origin;
before(async () => {
  vendor = createServer((request, response) => {
    const path = request.url.split("?")[0];
    const authorized = request.headers.authorization === "Bearer sk-ui-key" || request.headers.authorization === "Bearer claude-token";
    const json = (status, body) => {
      response.writeHead(status, { "content-type": "application/json" });
      response.end(JSON.stringify(body));
    };
    if (!authorized) return json(401, { error: "bad key" });
    if (path === "/user/balance") return json(200, { balance: 3.5, currency: "USD" });
    if (path === "/v1/models") return json(200, { data: [{ id: "coder-large", owned_by: "vendor" }, { id: "coder-small" }, { id: "chat-mini" }] });
    if (path === "/api/oauth/usage") return json(200, { five_hour: { utilization: 12, resets_at: "2030-01-01T00:00:00Z" }, seven_day: { utilization: 64 } });
    return json(404, { error: "no route" });
  });
  await new Promise((done) => vendor.listen(0, "127.0.0.1", done));
  origin = `http://127.0.0.1:${vendor.address().port}`;
});
after(() => vendor?.close());

const script = `({ request: { url: "{{baseUrl}}/user/balance", method: "GET", headers: { Authorization: "Bearer {{apiKey}}" } },
  extractor: function (r) { return { planName: "Balance", remaining: r.balance, unit: r.currency }; } })`;

test("a provider's usage badge, its check and history, its models and its usage-query test", { skip }, async () => {
  const session = await UiSession.start({ home: homeWith({}) });
  try {
    const { page, driver } = session;
    await driver.call("add_provider", {
      app: "claude",
      provider: {
        id: "metered",
        name: "Metered",
        settingsConfig: { env: { ANTHROPIC_BASE_URL: origin, ANTHROPIC_AUTH_TOKEN: "sk-ui-key" } },
        meta: { usage_script: { enabled: true, language: "javascript", code: script } },
      },
    });
    await page.reload();
    await page.getByRole("button", { name: "Query the usage of Metered again" }).click();
    await page.getByLabel("Usage of Metered").filter({ hasText: "Balance: 3.5 USD" }).waitFor();

    await page.getByRole("button", { name: "Check address of Metered" }).click();
    await page.getByText("Address answers", { exact: false }).first().waitFor();
    await page.getByRole("button", { name: "Check all" }).click();
    await page.getByRole("button", { name: "2 checks · Metered" }).click();
    assert.equal(await page.getByRole("list", { name: "Checks of Metered" }).getByRole("listitem").count(), 2);
    await page.screenshot({ path: join(artifactsFolder(), "ui-quota-cards.png"), fullPage: true });
    assert.deepEqual(await session.seriousFindings(), []);

    await page.locator("li.card").filter({ hasText: "Metered" }).getByRole("button", { name: "Edit" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByRole("button", { name: /More options/ }).click();
    await dialog.getByRole("button", { name: "Fetch models" }).click();
    await dialog.getByRole("searchbox", { name: "Search models" }).fill("coder");
    const options = dialog.getByRole("list", { name: "Models" }).getByRole("listitem");
    assert.deepEqual(await options.allInnerTexts(), ["coder-large · vendor", "coder-small"]);
    await options.first().getByRole("button").click();
    assert.equal(await dialog.getByLabel("Model", { exact: true }).inputValue(), "coder-large");

    await dialog.getByRole("button", { name: "Test", exact: true }).click();
    // Said as the card's badge says it, not as the script's raw answer.
    const result = dialog.getByRole("status", { name: "Test result" });
    await result.filter({ hasText: "Balance: 3.5 USD" }).waitFor();
    assert.doesNotMatch(await result.innerText(), /[{}"]|remaining/);
    assert.deepEqual(await session.seriousFindings(), []);
    await page.screenshot({ path: join(artifactsFolder(), "ui-quota-provider.png"), fullPage: true });
    assert.deepEqual(session.pageErrors, []);
  } finally {
    await session.close();
  }
});

test("the Accounts screen shows the quota of Claude Code's own sign-in", { skip }, async () => {
  const home = homeWith({
    "quota-hosts.json": JSON.stringify({ anthropicApi: origin }),
    ".claude/.credentials.json": JSON.stringify({ claudeAiOauth: { accessToken: "claude-token", expiresAt: Date.now() + 3600_000 } }),
  });
  const session = await UiSession.start({ home });
  try {
    const { page } = session;
    await page.getByRole("link", { name: "Accounts" }).or(page.getByRole("button", { name: "Accounts" })).first().click();
    await page.getByRole("button", { name: "Show quota · Claude Code" }).click();
    const windows = page.getByRole("list", { name: "Quota windows" });
    await windows.waitFor();
    assert.deepEqual(await windows.getByRole("listitem").evaluateAll((items) => items.map((item) => item.textContent.split("%")[0] + "%")), ["5 hours12%", "7 days64%"]);
    await page.screenshot({ path: join(artifactsFolder(), "ui-quota-accounts.png"), fullPage: true });
    assert.deepEqual(await session.seriousFindings(), []);
    assert.deepEqual(session.pageErrors, []);
  } finally {
    await session.close();
  }
});

test("a script template chosen in the Chinese window names its plan in Chinese", { skip }, async () => {
  const session = await UiSession.start({ home: homeWith({}), locale: "zh-CN" });
  try {
    const { page } = session;
    await page.getByRole("button", { name: "添加供应商" }).click();
    const form = page.getByRole("dialog");
    await form.getByRole("button", { name: /更多选项/ }).click();
    await form.getByLabel("类型或模板").selectOption({ label: "脚本：余额接口" });
    const code = await form.getByRole("textbox", { name: "用量脚本" }).innerText();
    assert.match(code, /planName: "余额"/);
    assert.doesNotMatch(code, /"Balance"/);
    assert.deepEqual(session.pageErrors, []);
  } finally {
    await session.close();
  }
});
