// A switch to a provider whose format the tool's own client cannot speak: where the proxy converts, the window
// asks first (take over and switch, switch anyway, cancel) and then tells one outcome; where nothing converts,
// the switch is refused with the reason and nothing changes.
//
//   node --test tests/e2e/ui-switch-notice.test.mjs
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { homeWith } from "./support/driver.mjs";
import { artifactsFolder, withUi } from "./support/ui_page.mjs";

async function addClaudeProvider(page, name, format) {
  await page.getByRole("button", { name: "Add provider" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Name").fill(name);
  await dialog.getByLabel("Address (base URL)").fill("http://127.0.0.1:9/v1");
  await dialog.getByLabel("API key", { exact: true }).fill("sk-notice");
  if (format) {
    await dialog.getByRole("button", { name: /More options/ }).click();
    await dialog.getByLabel("API format").selectOption({ label: format });
  }
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.getByRole("listitem").filter({ hasText: name }).waitFor();
}

const currentName = async (driver, app) => {
  const id = await driver.call("get_current_provider", { app });
  return (await driver.call("get_providers", { app }))[id]?.name ?? null;
};

test("a switch that reaches nothing without a takeover asks first, and each answer ends in one outcome", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    await addClaudeProvider(page, "Own relay");
    await addClaudeProvider(page, "Chat relay", "OpenAI Chat Completions");
    await addClaudeProvider(page, "Second chat", "OpenAI Chat Completions");
    const own = await currentName(driver, "claude");
    const question = page.getByRole("alertdialog", { name: "Take Claude Code over to reach Chat relay?" });

    // Cancel: nothing is written.
    await page.getByRole("button", { name: "Switch to Chat relay" }).click();
    await question.waitFor();
    await page.screenshot({ path: join(artifactsFolder(), "switch-asks-takeover.png") });
    await question.getByRole("button", { name: "Cancel" }).click();
    await question.waitFor({ state: "detached" });
    assert.equal(await currentName(driver, "claude"), own);
    assert.equal(ui.calls.filter((call) => call.command === "switch_provider").length, 0);

    // Switch anyway: the file names the provider, and the one notice says it is not reached yet.
    await page.getByRole("button", { name: "Switch to Chat relay" }).click();
    await question.getByRole("button", { name: "Switch anyway" }).click();
    await page.getByText("Claude Code's file now names Chat relay, but Claude Code reaches it only once taken over by the proxy.").waitFor();
    assert.equal(await currentName(driver, "claude"), "Chat relay");
    assert.equal(await page.getByText(/restart Claude Code to apply/).count(), 0, "no notice says the switch simply worked");
    assert.equal((await driver.call("get_proxy_takeover_status")).claude, false);

    // Take over and switch: the proxy starts, the tool is taken over, and the notice says both.
    await page.getByRole("button", { name: "Switch to Second chat" }).click();
    await page.getByRole("alertdialog", { name: "Take Claude Code over to reach Second chat?" }).getByRole("button", { name: "Take over Claude Code and switch" }).click();
    await page.getByText("The proxy was started to take Claude Code over; Claude Code now uses Second chat through it.").waitFor();
    assert.equal((await driver.call("get_proxy_takeover_status")).claude, true);
    assert.equal(await currentName(driver, "claude"), "Second chat");
    // Taken over now, a switch to another such provider asks nothing.
    await page.getByRole("button", { name: "Switch to Chat relay" }).click();
    await page.locator("li[aria-current='true']").filter({ hasText: "Chat relay" }).waitFor();
    assert.equal(await page.getByRole("alertdialog").count(), 0);
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("a Gemini CLI provider in the Chat format is marked unreachable and its switch is refused with the reason", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    const gemini = (id, name, apiFormat) => ({
      id,
      name,
      settingsConfig: { env: { GEMINI_API_KEY: `key-${id}`, GOOGLE_GEMINI_BASE_URL: "http://127.0.0.1:9" }, config: {} },
      ...(apiFormat ? { meta: { apiFormat } } : {}),
    });
    await driver.call("add_provider", { app: "gemini", provider: gemini("own", "Own Gemini") });
    await driver.call("switch_provider", { app: "gemini", id: "own" });
    await driver.call("add_provider", { app: "gemini", provider: gemini("chat", "Chat relay", "openai_chat") });
    await page.reload();
    await page.getByRole("radio", { name: "Gemini CLI" }).click();
    const card = page.getByRole("listitem").filter({ hasText: "Chat relay" });
    await card.getByText("unreachable from this tool").waitFor();
    assert.equal(await card.getByText("through the proxy").count(), 0, "no takeover is offered for it");

    await card.getByRole("button", { name: "Switch to Chat relay" }).click();
    // The refusal is told in the kind's words, the core's own beneath them under Details.
    await page.getByText(/Gemini CLI speaks Gemini, and the proxy does not convert that to OpenAI Chat Completions/).first().waitFor();
    assert.equal(await page.getByRole("alertdialog").count(), 0);
    assert.equal(await currentName(driver, "gemini"), "Own Gemini");

    // The form says the same before anything is stored.
    await card.getByRole("button", { name: "Edit Chat relay" }).click();
    await page.getByRole("dialog").getByRole("button", { name: /More options/ }).click();
    await page.getByRole("dialog").getByRole("alert").filter({ hasText: "the proxy does not convert Gemini to OpenAI Chat Completions" }).waitFor();
    assert.equal(await page.getByRole("dialog").getByRole("button", { name: /Take over/ }).count(), 0);
    await page.screenshot({ path: join(artifactsFolder(), "format-unreachable.png") });
    assert.deepEqual(ui.pageErrors, []);
  });
});

// Gemini CLI takes a variable of the shell over its own `.env`: the switch and the card of each provider that
// sets it say which, and where the shell sets it; the card's note goes once the line is gone.
test("a Gemini provider's variable that the shell sets too is named on the switch and on its card", async () => {
  const home = homeWith({});
  writeFileSync(join(home, ".bashrc"), "export GEMINI_API_KEY=sk-shell-own\n");
  try {
    await withUi({ home }, async (ui) => {
      const { page, driver } = ui;
      const settingsConfig = { env: { GEMINI_API_KEY: "key-relay", GOOGLE_GEMINI_BASE_URL: "http://127.0.0.1:9" }, config: {} };
      await driver.call("add_provider", { app: "gemini", provider: { id: "own", name: "Own Gemini", settingsConfig } });
      await driver.call("switch_provider", { app: "gemini", id: "own" });
      await driver.call("add_provider", { app: "gemini", provider: { id: "relay", name: "Gemini relay", settingsConfig } });
      // A provider that sets no key of its own is not overridden by the shell's.
      await driver.call("add_provider", { app: "gemini", provider: { id: "keyless", name: "Keyless relay", settingsConfig: { env: { GOOGLE_GEMINI_BASE_URL: "http://127.0.0.1:9" }, config: {} } } });
      await page.reload();
      await page.getByRole("radio", { name: "Gemini CLI" }).click();
      const card = page.getByRole("listitem").filter({ hasText: "Gemini relay" });
      const file = join(home, ".bashrc");
      const cardNote = `GEMINI_API_KEY is set in ${file}: Gemini CLI takes the shell's over this provider's`;
      await card.getByText(cardNote, { exact: false }).waitFor();
      await page.getByRole("listitem").filter({ hasText: "Own Gemini" }).getByText(cardNote, { exact: false }).waitFor();
      await page.getByRole("listitem").filter({ hasText: "Keyless relay" }).waitFor();
      assert.equal(await page.getByRole("listitem").filter({ hasText: "Keyless relay" }).getByRole("note").count(), 0);
      await page.screenshot({ path: join(artifactsFolder(), "shell-variable-overrides-card.png") });
      await card.getByRole("button", { name: "Switch to Gemini relay" }).click();
      await page.getByText(`GEMINI_API_KEY is set in ${file}: Gemini CLI takes the shell's GEMINI_API_KEY over its provider's`, { exact: false }).waitFor();
      assert.equal(await currentName(driver, "gemini"), "Gemini relay");
      await page.screenshot({ path: join(artifactsFolder(), "shell-variable-overrides.png") });
      // The line removed (as the Tools screen removes it), the cards say nothing more of it.
      await driver.call("delete_env_vars", { conflicts: await driver.call("check_env_conflicts", { app: "gemini" }) });
      await page.reload();
      await page.getByRole("radio", { name: "Gemini CLI" }).click();
      await card.waitFor();
      assert.equal(await page.getByText(cardNote, { exact: false }).count(), 0);
      assert.deepEqual(ui.pageErrors, []);
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
