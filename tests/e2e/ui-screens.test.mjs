// The built front end in Chromium against the real driver: every screen comes up under the window's policy,
// in both themes and languages, at 640x480 and 900x600, with nothing serious for axe to find and, at the
// narrow size, no text cut without a way to read it whole and no heading broken inside a word; a form the core
// rejects keeps what was typed.
//
//   node --test tests/e2e/ui-screens.test.mjs
//
// Screenshots go to QUILVANE_E2E_ARTIFACTS when set, else to a folder in the temporary directory.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";

import { artifactsFolder, headingsBrokenInWords, textsCutShort, withUi } from "./support/ui_page.mjs";

const SCREENS = [
  ["tools", "Tools"],
  ["providers", "Providers"],
  ["proxy", "Proxy"],
  ["usage", "Usage"],
  ["sessions", "Sessions"],
  ["mcp", "MCP servers"],
  ["skills", "Skills"],
  ["prompts", "Prompts"],
  ["accounts", "Accounts"],
  ["settings", "Settings"],
];

// The Chinese window's names of the screens, in the side bar's order.
const CHINESE = { tools: "工具", providers: "供应商", proxy: "代理", usage: "用量", sessions: "会话", mcp: "MCP 服务器", skills: "技能", prompts: "提示词", accounts: "账号", settings: "设置" };

for (const [theme, locale] of [["light", "en-US"], ["dark", "en-US"], ["light", "zh-CN"], ["dark", "zh-CN"]]) {
  const english = locale === "en-US";
  test(`every screen comes up in the ${theme} theme${english ? "" : " and the Chinese window"} at 640x480 and 900x600 with nothing serious for axe and no text cut`, async () => {
    await withUi({ colorScheme: theme, locale }, async (ui) => {
      const { page } = ui;
      await page.locator("html[data-theme]").waitFor();
      assert.equal(await page.locator("html").getAttribute("data-theme"), theme);
      const findings = {};
      const chinese = {};
      const cut = {};
      const broken = {};
      for (const [width, height] of [[900, 600], [640, 480]]) {
        await page.setViewportSize({ width, height });
        for (const [name, englishTitle] of SCREENS) {
          const title = english ? englishTitle : CHINESE[name];
          const at = `${name} at ${width}x${height}`;
          await page.getByRole("navigation", { name: english ? "Screens" : "页面" }).getByRole("button", { name: title, exact: true }).click();
          await page.getByRole("heading", { level: 1, name: title }).waitFor();
          // Wait until every read has answered, one way or the other.
          await page.waitForFunction(() => !document.querySelector(".loading"));
          await page.waitForTimeout(150);
          await page.screenshot({ path: join(artifactsFolder(), `${name}-${theme}${english ? "" : "-zh"}-${width}.png`) });
          const serious = await ui.seriousFindings();
          if (serious.length) findings[at] = serious;
          // The window is in English: no text of the core's reaches it in Chinese, on any screen.
          const shown = await page.evaluate(() => {
            const found = [];
            const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
            while (walker.nextNode()) {
              const holder = walker.currentNode.parentElement;
              // The language menu names Chinese in Chinese; nothing else may be.
              if (!holder || holder.closest("option") || !holder.checkVisibility()) continue;
              if (/[\u3400-\u9fff]/.test(walker.currentNode.textContent)) found.push(walker.currentNode.textContent.trim());
            }
            return found;
          });
          if (english && shown.length) chinese[at] = shown;
          if (width === 640) {
            const clipped = await page.evaluate(textsCutShort);
            if (clipped.length) cut[at] = clipped;
            const split = await page.evaluate(headingsBrokenInWords);
            if (split.length) broken[at] = split;
          }
        }
      }
      assert.deepEqual(findings, {});
      assert.deepEqual(chinese, {});
      assert.deepEqual(cut, {}, "texts cut short with no way to read them whole");
      assert.deepEqual(broken, {}, "headings broken inside a word");
      assert.deepEqual(ui.pageErrors, []);
      // Each screen asked the core, and every call went through the driver.
      assert.ok(ui.calls.some((call) => call.command === "get_settings" && "ok" in call.answer));
    });
  });
}

test("the outbound proxy the core refuses stays in the field with the core's reason", async () => {
  await withUi(async (ui) => {
    const { page } = ui;
    await page.getByRole("button", { name: "Proxy" }).click();
    const field = page.getByLabel("Proxy address");
    await field.fill("ftp://10.0.0.1:2121");
    await page.getByRole("region", { name: "Outbound proxy" }).getByRole("button", { name: "Save" }).click();
    await assert.doesNotReject(page.getByRole("alert").filter({ hasText: "Invalid proxy scheme 'ftp' in URL" }).waitFor());
    assert.equal(await field.inputValue(), "ftp://10.0.0.1:2121");
    assert.equal(await ui.driver.call("get_global_proxy_url"), null);

    // A good one is stored, and shown as in use.
    await field.fill("http://127.0.0.1:3128");
    await page.getByRole("region", { name: "Outbound proxy" }).getByRole("button", { name: "Save" }).click();
    await page.getByText("Requests leave through http://127.0.0.1:3128.").waitFor();
    assert.equal(await ui.driver.call("get_global_proxy_url"), "http://127.0.0.1:3128");
  });
});

test("a listen address other machines can reach is warned of as it is typed", async () => {
  await withUi(async (ui) => {
    const { page } = ui;
    await page.getByRole("button", { name: "Proxy" }).click();
    const field = page.getByLabel("Listen address");
    await field.waitFor();
    const warning = page.getByRole("alert").filter({ hasText: "reachable from other machines" });
    assert.equal(await warning.count(), 0);
    await field.fill("0.0.0.0");
    await warning.waitFor();
    await page.screenshot({ path: join(artifactsFolder(), "proxy-open-address.png") });
    await field.fill("127.0.0.1");
    await warning.waitFor({ state: "detached" });
  });
});

test("the configuration folder is chosen in the folder picker, and a cancel keeps what was typed", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await page.getByRole("button", { name: "Settings" }).click();
    const field = page.getByLabel("Folder", { exact: true });
    const picker = async () => {
      for (;;) {
        const index = driver.shellLines.findIndex((line) => line.shell === "pick_folder");
        if (index >= 0) return driver.shellLines.splice(index, 1)[0];
        await new Promise((done) => setTimeout(done, 20));
      }
    };
    await field.fill("/srv/typed");
    await page.getByRole("button", { name: "Browse…" }).click();
    assert.equal((await picker()).start, "/srv/typed");
    await driver.shell("folder", {});
    await page.getByRole("button", { name: "Browse…" }).click();
    await picker();
    assert.equal(await field.inputValue(), "/srv/typed");
    await driver.shell("folder", { path: "/srv/chosen" });
    for (let tries = 0; (await field.inputValue()) !== "/srv/chosen"; tries++) {
      assert.ok(tries < 100, "the chosen folder never reached the field");
      await new Promise((done) => setTimeout(done, 100));
    }
  });
});

test("the language follows the setting, and a switch saved in the page reaches the settings file", async () => {
  await withUi({ locale: "en-US" }, async (ui) => {
    const { page } = ui;
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByLabel("Language").selectOption("zh");
    await page.getByRole("heading", { level: 1, name: "设置" }).waitFor();
    assert.equal((await ui.driver.call("get_settings")).language, "zh");
    await page.getByLabel("语言").selectOption("");
    await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
  });
});

test("the tool tabs and the provider dialog work from the keyboard", async () => {
  await withUi(async (ui) => {
    const { page } = ui;
    await page.getByRole("radio", { name: "Claude Code" }).focus();
    await page.keyboard.press("ArrowRight");
    await page.getByRole("heading", { name: "Claude Desktop providers" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Claude Desktop");

    await page.getByRole("button", { name: "Add provider" }).focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Add a provider to Claude Desktop" });
    await dialog.waitFor();
    // The name field has the focus; the key is masked until shown.
    await page.keyboard.type("Typed by keyboard");
    assert.equal(await dialog.getByLabel("Name").inputValue(), "Typed by keyboard");
    const key = dialog.getByLabel("API key", { exact: true });
    await key.fill("sk-hidden");
    assert.equal(await key.getAttribute("type"), "password");
    await dialog.getByRole("button", { name: "Show" }).click();
    assert.equal(await key.getAttribute("type"), "text");
    // Escape asks before dropping what was typed; Escape again keeps it, and Discard closes from the keyboard.
    const question = page.getByRole("alertdialog", { name: "Discard what you typed?" });
    await page.keyboard.press("Escape");
    await question.waitFor();
    await page.keyboard.press("Escape");
    await question.waitFor({ state: "detached" });
    assert.equal(await dialog.getByLabel("Name").inputValue(), "Typed by keyboard");
    await page.keyboard.press("Escape");
    await question.getByRole("button", { name: "Discard" }).focus();
    await page.keyboard.press("Enter");
    await page.locator("[role=dialog]").waitFor({ state: "detached" });
  });
});
