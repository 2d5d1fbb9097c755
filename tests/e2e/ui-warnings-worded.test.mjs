// What OpenClaw's file holds that OpenClaw does not take, a quota whose host gives no answer or answers an error,
// and a provider's raw settings the core cannot read, in Chromium against the real driver: each is said in the
// window's own words with the values it names, the core's (and the vendor's) text only under Details.
//
//   QUILVANE_BUILD=build/asan node --test tests/e2e/ui-warnings-worded.test.mjs
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { UiSession, artifactsFolder, openCodexRawSettings, withUi } from "./support/ui_page.mjs";

const CJK = /[\u3400-\u9fff]/;

const WORDS = {
  en: {
    screens: "Screens", providers: "Providers", toolSettings: "Tool settings", profile: "Tools profile", save: "Save", details: "Details", accounts: "Accounts",
    unsupported: "tools.profile is set to “odd”, a value the tool does not take.",
    quota: "Show quota · Claude Code",
    unreachable: "The quota could not be asked at http://127.0.0.1:9/api/oauth/usage: no answer came.",
    geminiQuota: "Show quota · Gemini CLI",
    serverFailed: "The server answered with an error (HTTP 500).",
  },
  zh: {
    screens: "页面", providers: "供应商", toolSettings: "工具设置", profile: "工具配置档", save: "保存", details: "详情", accounts: "账号",
    unsupported: "tools.profile 被设为“odd”，该工具不接受这个值。",
    quota: "查看额度 · Claude Code",
    unreachable: "无法在 http://127.0.0.1:9/api/oauth/usage 查询额度：没有收到应答。",
    geminiQuota: "查看额度 · Gemini CLI",
    serverFailed: "服务器返回了错误（HTTP 500）。",
  },
};

for (const language of ["en", "zh"]) {
  test(`an OpenClaw setting it does not take and a quota not reached are told in the window's words (${language})`, async () => {
    const words = WORDS[language];
    // Gemini CLI's quota host fails in its own words.
    const vendor = createServer((request, response) => response.writeHead(500, { "content-type": "application/json" }).end('{"error":"backend exploded"}'));
    await new Promise((listening) => vendor.listen(0, "127.0.0.1", listening));
    const home = homeWith({
      "quota-hosts.json": JSON.stringify({ anthropicApi: "http://127.0.0.1:9", googleCodeAssist: `http://127.0.0.1:${vendor.address().port}` }),
      ".claude/.credentials.json": JSON.stringify({ claudeAiOauth: { accessToken: "t", expiresAt: Date.now() + 3600_000 } }),
      ".gemini/oauth_creds.json": JSON.stringify({ access_token: "t", expiry_date: Date.now() + 3600_000 }),
    });
    const ui = await UiSession.start({ home, locale: language === "en" ? "en-US" : "zh-CN" });
    try {
      const { page } = ui;
      await page.setViewportSize({ width: 640, height: 480 });
      const nav = (name) => page.getByRole("navigation", { name: words.screens }).getByRole("button", { name });
      await nav(words.providers).click();
      await page.getByRole("radio", { name: words.toolSettings }).click();
      await page.getByRole("radio", { name: "OpenClaw" }).click();
      const profile = page.getByLabel(words.profile);
      await profile.fill("odd");
      await profile.locator("xpath=ancestor::div[contains(@class, 'row')][1]").getByRole("button", { name: words.save }).click();
      const warned = page.getByRole("status").filter({ hasText: words.unsupported });
      await warned.waitFor();
      // The core's own sentence is English: the Chinese window keeps it under Details alone.
      assert.doesNotMatch(await warned.innerText(), /unsupported value/);
      await warned.getByText(words.details).click();
      assert.match(await warned.innerText(), /tools\.profile uses unsupported value 'odd'\./);
      await page.screenshot({ path: join(artifactsFolder(), `openclaw-warning-${language}.png`) });

      await nav(words.accounts).click();
      await page.getByRole("button", { name: words.quota }).click();
      const failed = page.getByRole("alert").filter({ hasText: words.unreachable });
      await failed.waitFor();
      assert.doesNotMatch(await failed.innerText(), /Network error/);
      if (language === "en") assert.doesNotMatch(await failed.innerText(), CJK);
      await page.screenshot({ path: join(artifactsFolder(), `quota-unreachable-${language}.png`) });

      // The vendor's failure is told by its status; its own words and the core's stay under Details.
      await page.getByRole("button", { name: words.geminiQuota }).click();
      const refused = page.getByRole("status").filter({ hasText: words.serverFailed });
      await refused.waitFor();
      assert.doesNotMatch(await refused.innerText(), /backend exploded|loadCodeAssist/);
      await refused.getByText(words.details).click();
      assert.match(await refused.innerText(), /loadCodeAssist failed \(HTTP 500 Internal Server Error\): \{"error":"backend exploded"\}/);
      if (language === "en") assert.doesNotMatch(await refused.innerText(), CJK);
      await page.screenshot({ path: join(artifactsFolder(), `quota-http-status-${language}.png`) });
      assert.deepEqual(ui.pageErrors, []);
    } finally {
      await ui.close();
      vendor.close();
      rmSync(home, { recursive: true, force: true });
    }
  });
}

test("a Codex provider's raw settings the core cannot read are told in the English window's words, the core's under Details", async () => {
  await withUi(async (ui) => {
    const { page } = ui;
    const dialog = await openCodexRawSettings(page, "Relay");
    await page.keyboard.type("\nmodel = = broken");
    await dialog.getByRole("button", { name: "Back to the simple fields" }).click();
    const refused = dialog.getByRole("alert").filter({ hasText: "config.toml is not valid TOML" });
    await refused.waitFor();
    // The core's own text of it leads with Chinese: only under Details.
    assert.doesNotMatch(await refused.innerText(), CJK);
    await refused.getByText("Details").click();
    assert.match(await refused.innerText(), CJK);
    assert.deepEqual(ui.pageErrors, []);
  });
});
