// A form's Save sends only what the form shows, in Chromium against the real driver: each form is opened, the
// record behind it is changed elsewhere (by another form, a switch from the tray, the core), and the form's
// Save must leave that change standing. A form that kept the whole record as it was when the screen opened
// sends the stale value back and fails here.
//
//   node --test tests/e2e/ui-forms.test.mjs
import assert from "node:assert/strict";
import { test } from "node:test";

import { withUi } from "./support/ui_page.mjs";

const nav = (page, name) => page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name });

async function until(check, what) {
  for (let tries = 0; tries < 200; tries += 1) {
    if (await check()) return;
    await new Promise((done) => setTimeout(done, 50));
  }
  assert.fail(`waited in vain for ${what}`);
}

/** Two Claude Code providers, "a" current; the proxy on port 0, so that a takeover takes no fixed port. */
async function prepare(driver) {
  await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
  for (const id of ["a", "b"]) {
    const settingsConfig = { env: { ANTHROPIC_AUTH_TOKEN: `sk-${id}`, ANTHROPIC_BASE_URL: "http://127.0.0.1:9" } };
    await driver.call("add_provider", { app: "claude", provider: { id, name: id.toUpperCase(), settingsConfig } });
  }
  await driver.call("switch_provider", { app: "claude", id: "a" });
}

// A switch made elsewhere (the tray, another window) while the screen is open: the settings record now names
// "b" as Claude Code's current provider, which a stale copy of the record would put back to "a".
const switchedElsewhere = {
  change: (driver) => driver.call("switch_provider", { app: "claude", id: "b" }),
  stands: async (driver) => (await driver.call("get_current_provider", { app: "claude" })) === "b" && (await driver.call("get_settings")).currentProviderClaude !== "a",
};

const FORMS = [
  {
    name: "the proxy server's address and port",
    screen: "Proxy",
    ready: (page) => page.getByRole("spinbutton", { name: "Port" }).waitFor(),
    change: async (driver) => {
      const config = await driver.call("get_global_proxy_config");
      await driver.call("update_global_proxy_config", { config: { ...config, proxyEnabled: !config.proxyEnabled } });
      return !config.proxyEnabled;
    },
    save: async (page) => {
      await page.getByRole("spinbutton", { name: "Port" }).fill("0");
      await page.getByRole("spinbutton", { name: "Port" }).press("Enter");
      await page.getByRole("status").getByText("Proxy settings saved.").first().waitFor();
    },
    stands: async (driver, flipped) => {
      const config = await driver.call("get_global_proxy_config");
      return config.proxyEnabled === flipped && config.listenPort === 0;
    },
  },
  {
    name: "Claude Code's time-outs and breaker",
    screen: "Proxy",
    ready: (page) => page.getByRole("spinbutton", { name: /first byte/i }).waitFor(),
    // Takeover and failover turned on after the screen opened, as their own switches do.
    change: async (driver) => {
      await driver.call("set_proxy_takeover_for_app", { appType: "claude", enabled: true });
      await driver.call("set_auto_failover_enabled", { appType: "claude", enabled: true });
    },
    save: async (page) => {
      const field = page.getByRole("spinbutton", { name: /first byte/i });
      await field.fill(String(Number(await field.inputValue()) + 7));
      await field.press("Enter");
      await page.getByRole("status").getByText("Proxy settings saved.").first().waitFor();
    },
    stands: async (driver) =>
      (await driver.call("get_proxy_takeover_status")).claude === true &&
      (await driver.call("get_auto_failover_enabled", { appType: "claude" })) === true &&
      (await driver.call("get_proxy_config_for_app", { appType: "claude" })).enabled === true,
  },
  {
    name: "one of the rectifiers' switches",
    screen: "Proxy",
    ready: (page) => page.getByRole("group", { name: "Rectifiers" }).getByRole("switch", { name: "Thinking signatures" }).waitFor(),
    // Another switch of the same record turned over elsewhere.
    change: async (driver) => {
      const config = await driver.call("get_rectifier_config");
      await driver.call("set_rectifier_config", { config: { ...config, requestMediaFallback: !config.requestMediaFallback } });
      return { ...config, requestMediaFallback: !config.requestMediaFallback, requestThinkingSignature: !config.requestThinkingSignature };
    },
    save: async (page, driver) => {
      const before = (await driver.call("get_rectifier_config")).requestThinkingSignature;
      await page.getByRole("group", { name: "Rectifiers" }).getByRole("switch", { name: "Thinking signatures" }).click();
      await until(async () => (await driver.call("get_rectifier_config")).requestThinkingSignature !== before, "the switch saved");
    },
    stands: async (driver, wanted) => JSON.stringify(await driver.call("get_rectifier_config")) === JSON.stringify(wanted),
  },
  {
    name: "the language in Settings",
    screen: "Settings",
    ready: (page) => page.getByRole("combobox", { name: "Language" }).waitFor(),
    ...switchedElsewhere,
    save: async (page, driver) => {
      await page.getByRole("combobox", { name: "Language" }).selectOption("en");
      await until(async () => (await driver.call("get_settings")).language === "en", "the language saved");
    },
  },
  {
    name: "how skills are placed in the tools",
    screen: "Skills",
    ready: (page) => page.getByRole("combobox", { name: "Place skills in tools by" }).waitFor(),
    ...switchedElsewhere,
    save: async (page, driver) => {
      await page.getByRole("combobox", { name: "Place skills in tools by" }).selectOption("copy");
      await until(async () => (await driver.call("get_settings")).skillSyncMethod === "copy", "the method saved");
    },
  },
  {
    name: "the automatic import of session logs",
    screen: "Usage",
    ready: (page) => page.getByRole("switch", { name: "Import automatically every minute" }).waitFor(),
    ...switchedElsewhere,
    save: async (page, driver) => {
      const before = Boolean((await driver.call("get_settings")).sessionAutoSyncEnabled);
      await page.getByRole("switch", { name: "Import automatically every minute" }).click();
      await until(async () => Boolean((await driver.call("get_settings")).sessionAutoSyncEnabled) !== before, "the switch saved");
    },
  },
];

for (const form of FORMS) {
  test(`saving ${form.name} sends only what the form shows`, async () => {
    await withUi(async (ui) => {
      const { page, driver } = ui;
      await prepare(driver);
      await nav(page, form.screen).click();
      await form.ready(page);
      const changed = await form.change(driver);
      await form.save(page, driver);
      assert.ok(await form.stands(driver, changed), "what was changed elsewhere still stands after the Save");
      // What the form shows is what is stored, so leaving asks nothing.
      await nav(page, "Providers").click();
      await page.getByRole("heading", { level: 1, name: "Providers" }).waitFor();
      assert.equal(await page.getByRole("alertdialog", { name: "Leave without saving?" }).count(), 0);
      assert.deepEqual(ui.pageErrors, []);
    });
  });
}

// Only the proxy fills in a signed-in account's token, so the provider form offers an account for the tools
// whose requests it serves in a format the account's service answers in (or converts to it), and none for
// the others, where a binding would reach nothing: Gemini CLI's requests it converts to none of them.
test("the provider form offers an account only for the tools whose requests the proxy serves", async () => {
  const { join } = await import("node:path");
  const { artifactsFolder } = await import("./support/ui_page.mjs");
  const offers = { "Claude Code": true, "Claude Desktop": true, Codex: true, "Gemini CLI": false, "Grok Build": true, OpenCode: false, OpenClaw: false, Hermes: false, Pi: false };
  await withUi(async (ui) => {
    const { page, driver } = ui;
    const settings = await driver.call("get_settings");
    await driver.call("save_settings", { settings: { ...settings, visibleApps: { ...(settings.visibleApps ?? {}), hermes: true } } });
    await page.reload();
    const seen = {};
    for (const tool of Object.keys(offers)) {
      await page.getByRole("radiogroup", { name: "Tool" }).getByRole("radio", { name: tool, exact: true }).click();
      await page.getByRole("button", { name: "Add provider" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("button", { name: /More options/ }).click();
      await dialog.getByLabel("API format").waitFor();
      seen[tool] = (await dialog.getByLabel("Account", { exact: true }).count()) === 1;
      if (tool === "Pi") await page.screenshot({ path: join(artifactsFolder(), "pi-form.png") });
      // Bound to an account, the provider's key is the account's token: the form asks for none.
      if (seen[tool]) {
        assert.equal(await dialog.getByLabel("API key").count(), 1, tool);
        const kinds = await dialog.getByLabel("Account", { exact: true }).locator("option").allTextContents();
        for (const kind of kinds.slice(1)) {
          await dialog.getByLabel("Account", { exact: true }).selectOption({ label: kind });
          await dialog.getByLabel("Signed-in account").waitFor();
          assert.equal(await dialog.getByLabel("API key").count(), 0, `${tool}, ${kind}`);
        }
        if (tool === "Codex") {
          await dialog.getByLabel("Account", { exact: true }).selectOption({ label: "ChatGPT (Codex)" });
          await dialog.getByLabel("Name").scrollIntoViewIfNeeded();
          await page.screenshot({ path: join(artifactsFolder(), "codex-account-form.png") });
        }
      }
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
    }
    assert.deepEqual(seen, offers);
    assert.deepEqual(ui.pageErrors, []);
  });
});
