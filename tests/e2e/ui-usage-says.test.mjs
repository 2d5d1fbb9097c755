// The Usage screen says what its figures are, in Chromium against the real driver and in both languages: a model
// without a price has "no price" where a free request would cost $0.0000, rows imported from a tool's sessions
// are named in the window's language, and each provider of "By provider" carries its tool, since two tools may
// each have a provider of the same name.
//
//   QUILVANE_BUILD=build/asan node --test tests/e2e/ui-usage-says.test.mjs
import assert from "node:assert/strict";
import { test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { anthropicMessage, askProxy, jsonUpstream } from "./support/messages.mjs";
import { UiSession } from "./support/ui_page.mjs";

const MODEL = "mystery-model-9";
const session = JSON.stringify({
  type: "assistant",
  sessionId: "priced-nowhere",
  timestamp: new Date().toISOString(),
  message: { id: "msg_s", model: MODEL, stop_reason: "end_turn", role: "assistant", content: [{ type: "text", text: "done" }], usage: { input_tokens: 10, output_tokens: 5 } },
});

const WORDS = {
  en: { locale: "en-US", screens: "Screens", usage: "Usage", noPrice: "no price", session: "Claude (sessions)", tool: "default · Claude Code", raw: "Claude (Session)", log: "Request log", addPrice: "Add price", modelId: "Model id", input: "Input", output: "Output", save: "Save", saved: `The price of ${MODEL} is saved; the costs below are worked out with it.` },
  zh: { locale: "zh-CN", screens: "页面", usage: "用量", noPrice: "无价格", session: "Claude（会话）", tool: "default · Claude Code", raw: "Claude (Session)", log: "请求日志", addPrice: "添加价格", modelId: "模型 ID", input: "输入", output: "输出", save: "保存", saved: `${MODEL} 的价格已保存；下方的费用已按它重新计算。` },
};

for (const [language, words] of Object.entries(WORDS)) {
  test(`the Usage screen says a model and its provider have no price, names session rows in the window's language and each provider's tool (${language})`, async () => {
    const upstream = await jsonUpstream(200, anthropicMessage({ id: "msg_p", model: MODEL, usage: { input_tokens: 12, output_tokens: 3 } }));
    const ui = await UiSession.start({ locale: words.locale, home: homeWith({ ".claude/projects/-w/priced-nowhere.jsonl": `${session}\n` }) });
    try {
      const { page, driver } = ui;
      const config = await driver.call("get_global_proxy_config");
      await driver.call("update_global_proxy_config", { config: { ...config, listenAddress: "127.0.0.1", listenPort: 0 } });
      const settingsConfig = { env: { ANTHROPIC_AUTH_TOKEN: "sk-d", ANTHROPIC_BASE_URL: `http://127.0.0.1:${upstream.address().port}` } };
      await driver.call("add_provider", { app: "claude", provider: { id: "default", name: "default", settingsConfig } });
      await driver.call("switch_provider", { app: "claude", id: "default" });
      await driver.call("start_proxy_server");
      await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
      const { port } = await driver.call("get_proxy_status");
      const answered = await askProxy(`http://127.0.0.1:${port}`, MODEL);
      assert.equal(answered.status, 200);
      await answered.text();
      await driver.call("sync_session_usage");

      await page.getByRole("navigation", { name: words.screens }).getByRole("button", { name: words.usage, exact: true }).click();
      const byModel = page.locator("tr").filter({ hasText: MODEL }).first();
      await byModel.getByText(words.noPrice).waitFor({ timeout: 15000 });
      assert.doesNotMatch(await byModel.innerText(), /\$0\.0000/);
      await page.locator("td").filter({ hasText: words.tool }).first().waitFor();
      // By provider too: the provider whose model has no price has no cost of $0.0000.
      const byProvider = page.locator("tr").filter({ has: page.locator("td", { hasText: words.tool }) }).first();
      await byProvider.getByText(words.noPrice).waitFor();
      assert.doesNotMatch(await byProvider.innerText(), /\$0\.0000/);
      await page.getByText(words.session, { exact: true }).first().waitFor();
      assert.equal(await page.getByText(words.raw, { exact: true }).count(), 0, "the core's own name of session rows is not shown");

      // A price saved for the model says so, and the request log shows the cost it gives without leaving the screen.
      const logRow = page.getByRole("region", { name: words.log }).locator("tr").filter({ hasText: MODEL }).first();
      await logRow.getByText(words.noPrice).waitFor();
      await page.getByRole("button", { name: words.addPrice }).click();
      const form = page.getByRole("dialog");
      await form.getByLabel(words.modelId).fill(MODEL);
      await form.getByLabel(words.input, { exact: true }).fill("1000000");
      await form.getByLabel(words.output, { exact: true }).fill("1000000");
      await form.getByRole("button", { name: words.save, exact: true }).click();
      await page.getByText(words.saved).waitFor();
      await logRow.getByText(/\$15\.0/).waitFor({ timeout: 5000 });
    } finally {
      await ui.close();
      upstream.close();
    }
  });
}
