// What the window keeps and what it tells, in Chromium against the real driver: what is typed is not dropped
// without a question, the window scrolls only beside its side bar, a switch that the failover queue overrides
// says so, an imported provider has one name, a warning leaves the corner by itself, and an error the core
// words only in Chinese reaches the English window as a sentence of its own.
//
//   node --test tests/e2e/ui-keeps-and-tells.test.mjs
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { artifactsFolder, withUi } from "./support/ui_page.mjs";

const CJK = /[\u3400-\u9fff]/;
const nav = (page, name) => page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name });

test("what is typed stays until the person says to discard it: a provider form on Escape, the proxy's port and the WebDAV fields on leaving", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    // The provider form: Escape with nothing typed just closes; once typed it asks, and Cancel keeps the text.
    await page.getByRole("button", { name: "Add provider" }).click();
    const dialog = page.getByRole("dialog", { name: /Add a provider/ });
    await dialog.waitFor();
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Add provider" }).click();
    await dialog.getByLabel("Name").fill("Half typed");
    await page.keyboard.press("Escape");
    const question = page.getByRole("alertdialog", { name: "Discard what you typed?" });
    await question.waitFor();
    await question.getByRole("button", { name: "Cancel" }).click();
    await question.waitFor({ state: "detached" });
    assert.equal(await dialog.getByLabel("Name").inputValue(), "Half typed");
    await dialog.getByRole("button", { name: "Close" }).click();
    await question.getByRole("button", { name: "Discard" }).click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(Object.values(await driver.call("get_providers", { app: "claude" })).filter((p) => p.name === "Half typed"), []);

    // The proxy's port: leaving the screen asks, naming what would be lost; staying keeps it.
    await nav(page, "Proxy").click();
    const port = page.getByRole("spinbutton", { name: "Port" });
    const before = await port.inputValue();
    await port.fill("18765");
    await nav(page, "Settings").click();
    const leave = page.getByRole("alertdialog", { name: "Leave without saving?" });
    await leave.getByText(/the proxy server's address and port/).waitFor();
    await page.screenshot({ path: join(artifactsFolder(), "leave-unsaved.png") });
    await leave.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("heading", { level: 1, name: "Proxy" }).waitFor();
    assert.equal(await port.inputValue(), "18765");
    await nav(page, "Settings").click();
    await leave.getByRole("button", { name: "Discard and leave" }).click();
    await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
    assert.equal(String((await driver.call("get_global_proxy_config")).listenPort), before);

    // The WebDAV fields the same way; once saved, leaving asks nothing.
    const webdav = page.getByRole("region", { name: "WebDAV sync" });
    await webdav.getByLabel("Server address").fill("https://dav.example/dav/");
    await webdav.getByLabel("User name").fill("me");
    await nav(page, "Providers").click();
    await leave.getByText(/the WebDAV settings/).waitFor();
    await leave.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await webdav.getByLabel("Server address").inputValue(), "https://dav.example/dav/");
    // A password typed and saved is kept by the core; the form holds nothing unsaved after it.
    await webdav.getByLabel("Password", { exact: true }).fill("dav-secret");
    await webdav.getByRole("button", { name: "Save" }).click();
    await webdav.getByText("Saved.").waitFor();
    await nav(page, "Providers").click();
    await page.getByRole("heading", { level: 1, name: "Providers" }).waitFor();
    assert.equal(await leave.count(), 0);
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("an unsaved edit of a tool's common snippet asks before another tool, view or screen takes it away, and a saved one does not", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await page.getByRole("radiogroup", { name: "View" }).getByRole("radio", { name: "Tool settings" }).click();
    const editor = page.locator("[aria-label='Claude Code: common snippet'] .cm-content, .cm-content[aria-label='Claude Code: common snippet']");
    await editor.waitFor();
    await editor.click();
    await page.keyboard.press("Control+a");
    await page.keyboard.type('{"includeCoAuthoredBy": false}');
    const leave = page.getByRole("alertdialog", { name: "Leave without saving?" });
    const away = [
      () => page.getByRole("radiogroup", { name: "Tool" }).getByRole("radio", { name: "Codex" }).click(),
      () => page.getByRole("radiogroup", { name: "View" }).getByRole("radio", { name: "Providers" }).click(),
      () => nav(page, "Settings").click(),
    ];
    for (const go of away) {
      await go();
      await leave.getByText(/the common snippet of Claude Code/).waitFor();
      await leave.getByRole("button", { name: "Cancel" }).click();
      await leave.waitFor({ state: "detached" });
      assert.equal(await editor.textContent(), '{"includeCoAuthoredBy": false}');
    }
    await page.getByRole("region", { name: "Claude Code: common snippet" }).getByRole("button", { name: "Save" }).click();
    await page.getByText("Saved.").waitFor();
    assert.match(String(await driver.call("get_common_config_snippet", { appType: "claude" })), /includeCoAuthoredBy/);
    await page.getByRole("radiogroup", { name: "Tool" }).getByRole("radio", { name: "Codex" }).click();
    await page.getByRole("heading", { name: "Codex: common snippet" }).waitFor();
    assert.equal(await leave.count(), 0);
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("on Settings the wheel over the side bar moves nothing: only the screen beside it scrolls", async () => {
  await withUi(async (ui) => {
    const { page } = ui;
    await nav(page, "Settings").click();
    await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
    await page.waitForFunction(() => !document.querySelector(".loading"));
    // Nothing reaches below the window: the page is as tall as the window, and the side bar stays in view.
    assert.equal(await page.evaluate(() => document.documentElement.scrollHeight), 600);
    await page.mouse.move(60, 400);
    await page.mouse.wheel(0, 400);
    // The screen itself still scrolls, under the pointer; once that wheel has moved it, the one over the side bar
    // before it has been handled too.
    await page.mouse.move(500, 400);
    await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => document.querySelector(".content").scrollTop > 0);
    assert.equal(await page.evaluate(() => window.scrollY), 0);
    const brand = await page.locator(".brand").boundingBox();
    assert.ok(brand && brand.y >= 0, "the side bar's top stays in view");
  });
});

test("with failover on, the provider list says the queue decides, and a switch to a provider outside the queue says it will not serve", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    for (const id of ["queued", "outside"]) {
      const settingsConfig = { env: { ANTHROPIC_AUTH_TOKEN: `sk-${id}`, ANTHROPIC_BASE_URL: "http://127.0.0.1:9" } };
      await driver.call("add_provider", { app: "claude", provider: { id, name: id === "queued" ? "Queued" : "Outside", settingsConfig } });
    }
    await driver.call("switch_provider", { app: "claude", id: "queued" });
    await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
    await page.reload();
    const note = page.getByRole("note").filter({ hasText: "Automatic failover is on for Claude Code" });
    await page.getByRole("button", { name: "Switch to Outside" }).waitFor();
    assert.equal(await note.count(), 0);

    await driver.call("add_to_failover_queue", { appType: "claude", providerId: "queued" });
    await driver.call("set_auto_failover_enabled", { appType: "claude", enabled: true });
    await page.reload();
    await note.waitFor();
    await page.getByRole("button", { name: "Switch to Outside" }).click();
    await page.getByRole("status").getByText("Claude Code's current provider is now Outside, but failover is on and Outside is not in the failover queue: the proxy will not serve it.").waitFor();
    await page.screenshot({ path: join(artifactsFolder(), "switch-under-failover.png") });
  });
});

test("the provider imported at the first start has the one name the core gave it, on its card and in what the switch says", async () => {
  const home = homeWith({ ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "sk-local", ANTHROPIC_BASE_URL: "http://127.0.0.1:28090" } }) });
  await withUi({ home }, async (ui) => {
    const { page, driver } = ui;
    const imported = (await driver.call("get_providers", { app: "claude" })).default;
    assert.ok(imported, "the first start imported Claude's settings");
    // The card names it as the tray, Usage and the proxy's queue do: by the name the core keeps.
    const card = page.locator("li.card").filter({ has: page.getByRole("button", { name: `Switch to ${imported.name}` }) });
    await card.waitFor();
    assert.equal(await card.locator(".provider-name").innerText(), imported.name);
    assert.equal(await page.locator(".provider-name").filter({ hasText: /^127\.0\.0\.1:28090$/ }).count(), imported.name === "127.0.0.1:28090" ? 1 : 0);
  });
});

test("a warning leaves the corner by itself, and the corner lets clicks through around and across the notices", async () => {
  await withUi(async (ui) => {
    const { page } = ui;
    await page.clock.install();
    await page.reload();
    const { driver } = ui;
    for (const id of ["a", "b"]) {
      const settingsConfig = { env: { ANTHROPIC_AUTH_TOKEN: `sk-${id}`, ANTHROPIC_BASE_URL: "http://127.0.0.1:9" } };
      await driver.call("add_provider", { app: "claude", provider: { id, name: id.toUpperCase(), settingsConfig } });
    }
    await driver.call("switch_provider", { app: "claude", id: "a" });
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
    await driver.call("add_to_failover_queue", { appType: "claude", providerId: "a" });
    await driver.call("set_auto_failover_enabled", { appType: "claude", enabled: true });
    await page.reload();
    await page.getByRole("button", { name: "Switch to B" }).click();
    const warning = page.locator(".notice.warn");
    await warning.waitFor();
    // A click on the warning's words reaches what is under it; its × is its own.
    const through = await warning.locator("span").evaluate((text) => {
      const box = text.getBoundingClientRect();
      return !document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)?.closest(".notice");
    });
    assert.ok(through, "the warning's body takes no click");
    const close = await warning.getByRole("button").boundingBox();
    assert.ok(await page.evaluate(({ x, y }) => Boolean(document.elementFromPoint(x, y)?.closest(".notice button")), { x: close.x + close.width / 2, y: close.y + close.height / 2 }));
    await page.clock.fastForward(16_000);
    await warning.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector(".notices")).pointerEvents), "none");
  });
});

test("in the English window an error the core words only in Chinese is a sentence of the window's own, the core's words folded under Details", async () => {
  await withUi({ locale: "en-US" }, async (ui) => {
    const { page } = ui;
    await nav(page, "Tools").click();
    const terminal = page.getByRole("region", { name: "Terminal on a provider" });
    // A provider the core no longer has: the core's reason is Chinese only.
    await ui.driver.call("add_provider", { app: "claude", provider: { id: "gone", name: "Gone", settingsConfig: { env: {} } } });
    await ui.driver.call("switch_provider", { app: "claude", id: "claude-official" });
    await page.reload();
    await nav(page, "Tools").click();
    await terminal.getByLabel("Claude Code provider").selectOption("gone");
    await ui.driver.call("delete_provider", { app: "claude", id: "gone" });
    await terminal.getByRole("button", { name: "Open terminal" }).click();
    const alert = terminal.getByRole("alert");
    await alert.waitFor();
    assert.doesNotMatch(await alert.innerText(), CJK);
    await alert.getByText("Details").click();
    assert.match(await alert.innerText(), CJK);
    assert.equal(await alert.locator("[lang=zh-CN]").count(), 1);
  });
});

test("a port saved while the proxy runs moves its listener there, and a change of how skills are placed says it was saved", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    const config = await driver.call("get_global_proxy_config");
    await driver.call("update_global_proxy_config", { config: { ...config, listenAddress: "127.0.0.1", listenPort: 0 } });
    await driver.call("start_proxy_server");
    const { port } = await driver.call("get_proxy_status");
    await nav(page, "Proxy").click();
    await page.getByText("Running").first().waitFor();
    const moved = port === 65000 ? 65001 : 65000;
    await page.getByRole("spinbutton", { name: "Port" }).fill(String(moved));
    await page.getByRole("spinbutton", { name: "Port" }).press("Enter");
    await page.getByRole("status").getByText("Proxy settings saved.").first().waitFor();
    // The listener moved with the save: the screen shows where it listens now, and no restart is asked for.
    await page.getByText(`127.0.0.1:${moved}`, { exact: true }).waitFor();
    assert.equal((await driver.call("get_proxy_status")).port, moved);
    assert.equal(await page.getByText("is used once you stop and start it").count(), 0);

    await nav(page, "Skills").click();
    await page.getByRole("combobox", { name: "Place skills in tools by" }).selectOption("copy");
    // Whole: "Proxy settings saved." from the port above may still be shown, and holds these words.
    await page.getByRole("status").getByText("Settings saved.", { exact: true }).waitFor();
    for (let tries = 0; (await driver.call("get_settings")).skillSyncMethod !== "copy"; tries++) {
      assert.ok(tries < 100, "the placement was not saved");
      await new Promise((done) => setTimeout(done, 100));
    }
  });
});
