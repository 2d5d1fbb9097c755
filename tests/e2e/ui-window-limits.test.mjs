// In the real WebKitGTK window under Xvfb, in both languages: a provider's daily and monthly spending
// limits are set in its form, an amount that is not one is refused where it was typed, and what the provider
// has cost is held against them in the form and on its card.
//
//   node --test tests/e2e/ui-window-limits.test.mjs
import assert from "node:assert/strict";
import { existsSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { artifactsFolder } from "./support/ui_page.mjs";
import { ELEMENT, WebKitWindow, program, startXvfb } from "./support/webkit_window.mjs";

let xvfb;
before(async () => {
  assert.ok(existsSync(program), `build ${program} first`);
  xvfb = await startXvfb();
});
after(() => xvfb?.stop());

const invoke = (window, command, args = {}) => window.run("(command, args) => window.quilvane.invoke(command, args)", command, args);
const input = (label) => `//form//label[text()='${label}']/following-sibling::*[1]/descendant-or-self::input`;
// The form draws its address and key once the core has read the provider's settings, which moves More options
// down: a click at where it was drawn first lands on the key.
async function openMore(window, words) {
  await window.click(`//button[@aria-label='${words.edit}']`);
  await window.find(input(words.url));
  await window.click(`//button[contains(., '${words.more}')]`);
}

const WORDS = {
  en: {
    heading: "Providers", edit: "Edit A", url: "Address (base URL)", more: "More options", daily: "A day", monthly: "A month", save: "Save",
    wrong: "Type an amount in dollars", reached: "Today $0.00 of $0.00: limit reached", month: "This month $0.00 of $25.00",
  },
  zh: {
    heading: "供应商", edit: "编辑 A", url: "地址（Base URL）", more: "更多选项", daily: "每日", monthly: "每月", save: "保存",
    wrong: "请输入美元金额", reached: "今日 $0.00 / $0.00：已达限额", month: "本月 $0.00 / $25.00",
  },
};

for (const language of ["en", "zh"]) {
  test(`in the ${language} window, a provider's spending limits are set in its form and held against what it cost`, async () => {
    const home = homeWith({});
    const window = await WebKitWindow.start({ home, display: xvfb.display });
    const words = WORDS[language];
    try {
      await window.find("//h1[text()='Providers']");
      await invoke(window, "add_provider", { app: "claude", provider: { id: "a", name: "A", settingsConfig: { env: { ANTHROPIC_BASE_URL: "http://127.0.0.1:9", ANTHROPIC_AUTH_TOKEN: "sk-a" } } } });
      await invoke(window, "save_settings", { settings: { ...(await invoke(window, "get_settings")), language } });
      await window.command("POST", "/refresh", {});
      await window.find(`//h1[text()='${words.heading}']`);

      await openMore(window, words);
      await window.type(input(words.daily), "ten");
      await window.click("//form//button[@type='submit']");
      await window.find(`//*[contains(@class, 'field-error')][contains(., '${words.wrong}')]`);
      const focused = await window.run("() => document.activeElement?.dataset.field");
      assert.equal(focused, "limit-daily", "the focus goes to the amount refused");
      assert.equal((await invoke(window, "get_providers", { app: "claude" })).a.meta?.limitDailyUsd, undefined, "nothing was saved");

      await window.type(input(words.daily), "0");
      await window.type(input(words.monthly), " 25 ");
      await window.click("//form//button[@type='submit']");
      // A limit of nothing is reached at once; the month's is not.
      await window.find(`//li//span[contains(@class, 'badge bad')][text()='${words.reached}']`);
      await window.find(`//li//span[contains(@class, 'badge')][text()='${words.month}']`);
      await window.gone("//form");
      writeFileSync(join(artifactsFolder(), `spending-limits-card-${language}.png`), Buffer.from(await window.command("GET", "/screenshot"), "base64"));
      const meta = (await invoke(window, "get_providers", { app: "claude" })).a.meta;
      assert.deepEqual([meta.limitDailyUsd, meta.limitMonthlyUsd], ["0", "25"]);
      const checked = await invoke(window, "check_provider_limits", { providerId: "a", appType: "claude" });
      assert.deepEqual([checked.dailyLimit, checked.dailyExceeded, checked.monthlyLimit, checked.monthlyExceeded], ["0.00", true, "25.00", false]);

      // The form shows the same against the limits it holds; emptied, a limit is taken out.
      await openMore(window, words);
      const status = await window.find(`//form//span[contains(@class, 'badge bad')][text()='${words.reached}']`);
      await window.run("(element) => element.closest('fieldset').scrollIntoView({ block: 'center', behavior: 'instant' })", { [ELEMENT]: status });
      // The screenshot is of the last frame drawn: wait until the scrolled one is.
      await window.run("() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done))))");
      writeFileSync(join(artifactsFolder(), `spending-limits-${language}.png`), Buffer.from(await window.command("GET", "/screenshot"), "base64"));
      // Emptied as a person does, with Backspace: the driver's own clearing is not typing.
      await window.command("POST", `/element/${await window.find(input(words.daily))}/value`, { text: "\uE003" });
      await window.click("//form//button[@type='submit']");
      // The month's badge was on the card before this save: what tells the save is done is the form closing.
      await window.gone("//form");
      await window.find(`//li//span[contains(@class, 'badge')][text()='${words.month}']`);
      assert.equal((await invoke(window, "get_providers", { app: "claude" })).a.meta.limitDailyUsd, undefined);
      // The card no longer says the daily limit is reached.
      await window.gone(`//li//span[text()='${words.reached}']`);
    } finally {
      await window.close();
      rmSync(home, { recursive: true, force: true });
    }
  });
}
