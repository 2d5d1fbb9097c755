// What the window offers and what it tells, in Chromium against the real driver: a tool hidden in "Tools
// shown" is offered nowhere, each screen opens at its top, an MCP server's switches are told apart and its
// variables survive an edit, a dialog or field left unsaved says what would be lost, and the actions that
// change files say that they did.
//
//   node --test tests/e2e/ui-offers-and-tells.test.mjs
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";

import { artifactsFolder, withUi } from "./support/ui_page.mjs";

const nav = (page, name) => page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name });

async function open(page, screen) {
  await nav(page, screen).click();
  await page.getByRole("heading", { level: 1, name: screen }).waitFor();
  await page.waitForFunction(() => !document.querySelector(".loading"));
}

test("a tool hidden in Tools shown is offered on no screen, and is once it is shown", async () => {
  await withUi(async (ui) => {
    const { page } = ui;
    const offered = async () => {
      const places = {};
      await open(page, "MCP servers");
      await page.getByRole("button", { name: "Add server" }).click();
      places.mcp = await page.getByRole("dialog").getByRole("switch", { name: "Hermes" }).count();
      await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
      await open(page, "Skills");
      places.skills = await page.getByRole("combobox", { name: "For" }).locator("option", { hasText: "Hermes" }).count();
      await open(page, "Prompts");
      places.prompts = await page.getByRole("radiogroup", { name: /tool/i }).getByRole("radio", { name: "Hermes" }).count();
      return places;
    };
    assert.deepEqual(await offered(), { mcp: 0, skills: 0, prompts: 0 });
    await open(page, "Settings");
    await page.getByRole("switch", { name: "Hermes" }).click();
    await page.getByRole("status").getByText("Settings saved.").first().waitFor();
    assert.deepEqual(await offered(), { mcp: 1, skills: 1, prompts: 1 });
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("each screen opens at its top, whatever the last one was scrolled to", async () => {
  await withUi(async (ui) => {
    const { page } = ui;
    for (const [from, to] of [["Settings", "Proxy"], ["Proxy", "Providers"], ["Settings", "Usage"]]) {
      await open(page, from);
      await page.locator("main").evaluate((main) => main.scrollTo({ top: main.scrollHeight }));
      await page.waitForFunction(() => document.querySelector("main").scrollTop > 0);
      await open(page, to);
      assert.equal(await page.locator("main").evaluate((main) => main.scrollTop), 0, `${to} after ${from}`);
      assert.ok(await page.getByRole("heading", { level: 1, name: to }).isVisible());
    }
  });
});

test("an MCP server's switches are named with the server, keep the focus after Space, and its variables and headers survive an edit", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await driver.call("upsert_mcp_server", { server: { id: "local", name: "Local", server: { type: "stdio", command: "srv", args: ["--x"], env: { API_KEY: "k-1" }, cwd: "/srv" }, apps: { claude: true } } });
    await driver.call("upsert_mcp_server", { server: { id: "remote", name: "Remote", server: { type: "http", url: "https://m.test/mcp", headers: { Authorization: "Bearer t" } }, apps: {} } });
    await open(page, "MCP servers");
    // Each server's switch of a tool has a name of its own.
    const codexOfLocal = page.getByRole("switch", { name: "Codex for Local", exact: true });
    assert.equal(await codexOfLocal.count(), 1);
    assert.equal(await page.getByRole("switch", { name: "Codex for Remote", exact: true }).count(), 1);
    await codexOfLocal.focus();
    await page.keyboard.press("Space");
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-checked") === "true");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Codex for Local");
    assert.equal((await driver.call("get_mcp_servers")).local.apps.codex, true);

    // The form shows the variables and headers, and saving keeps them and what it does not show.
    await page.getByRole("button", { name: "Edit Local" }).click();
    const form = page.getByRole("dialog");
    assert.equal(await form.getByLabel("Environment variables").inputValue(), "API_KEY=k-1");
    await form.getByLabel("Name").fill("Local server");
    await form.getByRole("button", { name: "Save" }).click();
    await form.waitFor({ state: "detached" });
    const local = (await driver.call("get_mcp_servers")).local;
    assert.deepEqual([local.name, local.server.env, local.server.cwd, local.server.args], ["Local server", { API_KEY: "k-1" }, "/srv", ["--x"]]);
    await page.getByRole("button", { name: "Edit Remote" }).click();
    assert.equal(await form.getByLabel("Headers").inputValue(), "Authorization: Bearer t");
    await form.getByLabel("Headers").fill("Authorization: Bearer t\nX-Team: blue");
    await form.getByRole("button", { name: "Save" }).click();
    await form.waitFor({ state: "detached" });
    assert.deepEqual((await driver.call("get_mcp_servers")).remote.server.headers, { Authorization: "Bearer t", "X-Team": "blue" });

    // A new server says which tool it starts on for.
    await page.getByRole("button", { name: "Add server" }).click();
    await form.getByText("Claude Code is ticked to begin with").waitFor();
    assert.equal(await form.getByRole("switch", { name: "Claude Code" }).getAttribute("aria-checked"), "true");
    await page.screenshot({ path: join(artifactsFolder(), "mcp-new-server.png") });
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("what would be lost is named: the provider dialog's typed fields, and the configuration folder on leaving", async () => {
  await withUi(async (ui) => {
    const { page } = ui;
    await page.getByRole("button", { name: "Add provider" }).click();
    const dialog = page.getByRole("dialog", { name: /Add a provider/ });
    await dialog.getByLabel("Name").fill("Half typed");
    await dialog.getByLabel("API key", { exact: true }).fill("sk-half");
    await dialog.getByRole("button", { name: "Close" }).click();
    await page.getByRole("alertdialog", { name: "Discard what you typed?" }).getByText("Not saved yet: what you typed in Name, API key.").waitFor();
    await page.getByRole("alertdialog").getByRole("button", { name: "Discard" }).click();
    await dialog.waitFor({ state: "detached" });

    await open(page, "Settings");
    await page.getByRole("region", { name: "Configuration folder" }).getByLabel("Folder").fill("/tmp/elsewhere");
    await nav(page, "Providers").click();
    const leave = page.getByRole("alertdialog", { name: "Leave without saving?" });
    await leave.getByText(/the configuration folder/).waitFor();
    await leave.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await page.getByRole("region", { name: "Configuration folder" }).getByLabel("Folder").inputValue(), "/tmp/elsewhere");
  });
});

test("a backup and an enabled prompt each say that they happened", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await open(page, "Settings");
    await page.getByRole("button", { name: "Back up now" }).click();
    await page.getByRole("status").getByText(/^Backed up as .+\.$/).waitFor();

    await driver.call("upsert_prompt", { app: "claude", id: "rules", prompt: { id: "rules", name: "House rules", content: "Be brief." } });
    await open(page, "Prompts");
    await page.getByRole("listitem").filter({ hasText: "House rules" }).getByRole("button", { name: "Enable" }).click();
    await page.getByRole("status").getByText("House rules is now the prompt in CLAUDE.md.").waitFor();
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("a takeover of a proxy that was started meanwhile does not say that it started it", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    await driver.call("add_provider", { app: "claude", provider: { id: "a", name: "A", settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: "sk-a", ANTHROPIC_BASE_URL: "http://127.0.0.1:9" } } } });
    await open(page, "Proxy");
    await page.getByText("Stopped", { exact: true }).waitFor();
    // Started from elsewhere (the tray, another tool's takeover) after the screen last asked.
    await driver.call("start_proxy_server");
    await page.getByRole("switch", { name: "Claude Code" }).first().click();
    await page.getByRole("status").getByText("Claude Code is taken over by the proxy.").waitFor();
    assert.equal(await page.getByText(/The proxy was started/).count(), 0);
  });
});

test("Claude Desktop's list offers the import its refusal names, and it copies Claude Code's providers once", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await driver.call("add_provider", { app: "claude", provider: { id: "relay", name: "Relay for both", settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: "sk-relay", ANTHROPIC_BASE_URL: "https://relay.example" } } } });
    await page.getByRole("radio", { name: "Claude Desktop" }).click();
    const list = page.getByRole("region", { name: "Claude Desktop providers" });
    await list.waitFor();
    const importButton = list.getByRole("button", { name: "Import compatible providers from Claude" });
    await importButton.click();
    await page.getByText("Imported 1 provider.").waitFor();
    await list.getByRole("listitem").filter({ hasText: "Relay for both" }).waitFor();
    assert.ok("relay" in (await driver.call("get_providers", { app: "claude-desktop" })));
    await importButton.click();
    await page.getByText("Nothing new to import from Claude Code.").waitFor();
    assert.equal(await list.getByRole("button", { name: "Import current" }).count(), 0);
    assert.deepEqual(ui.pageErrors, []);
  });
});
