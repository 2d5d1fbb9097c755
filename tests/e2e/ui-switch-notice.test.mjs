// A plain switch to a provider whose format the tool's own client cannot speak is made, and the window says,
// once, that only a takeover reaches it, offering the takeover there.
//
//   node --test tests/e2e/ui-switch-notice.test.mjs
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";

import { artifactsFolder, UiSession } from "./support/ui_page.mjs";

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

test("a plain switch to a Chat Completions provider for Claude Code is made and names the takeover as the way", async () => {
  const ui = await UiSession.start();
  try {
    const { page, driver } = ui;
    await addClaudeProvider(page, "Own relay");
    await addClaudeProvider(page, "Chat relay", "OpenAI Chat Completions");
    await page.getByRole("button", { name: "Switch to Chat relay" }).click();
    await page.locator("li[aria-current='true']").filter({ hasText: "Chat relay" }).waitFor();
    const notice = page.locator(".note.warn").filter({ hasText: "Only the local proxy can convert between them" });
    await notice.waitFor();
    assert.equal(await notice.count(), 1);
    assert.match(await notice.innerText(), /Claude Code speaks Anthropic Messages; this provider speaks OpenAI Chat Completions/);
    assert.doesNotMatch(await page.locator("main").innerText(), /format_needs_takeover/);
    await page.screenshot({ path: join(artifactsFolder(), "switch-needs-takeover.png") });

    // The way it names works from there.
    const answer = ui.calls.find((call) => call.command === "switch_provider");
    assert.deepEqual(answer.answer.ok.warnings, ["format_needs_takeover:openai_chat"]);
    await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
    await notice.getByRole("button", { name: "Take over Claude Code" }).click();
    for (let tries = 0; !(await driver.call("get_proxy_takeover_status")).claude; tries++) {
      assert.ok(tries < 100, "the takeover was not made");
      await new Promise((done) => setTimeout(done, 50));
    }
    assert.deepEqual(ui.pageErrors, []);
  } finally {
    await ui.close();
  }
});
