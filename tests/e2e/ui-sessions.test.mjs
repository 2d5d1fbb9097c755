// The Sessions screen and the session-log import of the Usage screen, in Chromium against the real driver,
// over session logs written into the test home the way the tools write them.
//
//   node --test tests/e2e/ui-sessions.test.mjs
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { UiSession, artifactsFolder } from "./support/ui_page.mjs";

function write(home, relative, text) {
  mkdirSync(dirname(join(home, relative)), { recursive: true });
  writeFileSync(join(home, relative), text);
}

function claudeLog(id, title, time) {
  return [
    { type: "user", sessionId: id, cwd: "/work/shop", timestamp: time, message: { role: "user", content: title } },
    {
      type: "assistant",
      sessionId: id,
      timestamp: time,
      message: {
        id: `msg_${id}`,
        role: "assistant",
        model: "claude-sonnet-4-5-20250929",
        stop_reason: "tool_use",
        content: [{ type: "text", text: "Looking" }, { type: "tool_use", name: "Bash", input: {} }],
        usage: { input_tokens: 1200, output_tokens: 80, cache_read_input_tokens: 300, cache_creation_input_tokens: 50 },
      },
    },
  ]
    .map((line) => JSON.stringify(line))
    .join("\n") + "\n";
}

test("sessions are listed, found, opened with their tool calls, deleted after a question, and imported as usage", async () => {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  process.env.XDG_DATA_HOME = join(home, "data");
  write(home, ".claude/projects/-work-shop/alpha.jsonl", claudeLog("alpha", "fix the checkout page", "2026-01-02T10:00:00Z"));
  write(home, ".claude/projects/-work-shop/beta.jsonl", claudeLog("beta", "write the release notes", "2026-01-03T10:00:00Z"));
  write(
    home,
    ".gemini/tmp/p1/chats/session-1.json",
    JSON.stringify({ sessionId: "gem-1", startTime: "2026-01-01T09:00:00Z", messages: [{ type: "user", content: "explain the build" }] }),
  );
  const ui = await UiSession.start({ home });
  try {
    const { page } = ui;
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Sessions" }).click();
    await page.getByRole("heading", { level: 1, name: "Sessions" }).waitFor();
    const rows = page.locator(".sessions-table tbody tr");
    await rows.first().waitFor();
    // Newest first.
    assert.deepEqual(await rows.locator("td:nth-child(2) button").allTextContents(), ["write the release notes", "fix the checkout page", "explain the build"]);

    await page.getByRole("searchbox", { name: "Find a session" }).fill("checkout");
    assert.deepEqual(await rows.locator("td:nth-child(2) button").allTextContents(), ["fix the checkout page"]);
    await page.getByRole("searchbox", { name: "Find a session" }).fill("");
    await page.getByRole("combobox", { name: "Tool" }).selectOption("gemini");
    assert.deepEqual(await rows.locator("td:nth-child(2) button").allTextContents(), ["explain the build"]);
    await page.getByRole("combobox", { name: "Tool" }).selectOption("");

    await page.getByRole("button", { name: "fix the checkout page" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.locator(".message").nth(1).waitFor();
    assert.equal(await dialog.locator(".resume-command").textContent(), "claude --resume alpha");
    assert.equal(await dialog.locator(".message.tool-call .badge").count(), 1);
    assert.match(await dialog.locator(".message.tool-call").textContent(), /\[Tool: Bash\]/);
    await page.screenshot({ path: join(artifactsFolder(), "sessions-detail.png") });
    await dialog.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await page.getByRole("button", { name: "fix the checkout page" }).waitFor({ state: "detached" });
    assert.equal(existsSync(join(home, ".claude/projects/-work-shop/alpha.jsonl")), false);
    assert.equal(existsSync(join(home, ".claude/projects/-work-shop/beta.jsonl")), true);

    // Several at once, after the question.
    await page.getByRole("checkbox", { name: "Select write the release notes" }).check();
    await page.getByRole("checkbox", { name: "Select explain the build" }).check();
    await page.getByRole("button", { name: "Delete 2 sessions" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await page.getByText("No sessions").waitFor();
    await page.screenshot({ path: join(artifactsFolder(), "sessions-empty.png") });
    assert.deepEqual(await ui.seriousFindings(), []);

    // The usage of a log, imported from the Usage screen, shows as the tool's session in the request log.
    write(home, ".claude/projects/-work-shop/gamma.jsonl", claudeLog("gamma", "one more", new Date().toISOString()));
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Usage" }).click();
    const importer = page.getByRole("region", { name: "Import from session logs" });
    await importer.getByRole("button", { name: "Import now" }).click();
    const summary = importer.getByRole("status", { name: "Import summary" });
    await summary.waitFor();
    assert.match(await summary.textContent(), /Imported1/);
    await page.getByRole("cell", { name: "Claude (Session)" }).first().waitFor();
    await importer.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(artifactsFolder(), "usage-session-import.png"), fullPage: true });
    await importer.getByRole("switch", { name: "Import automatically every minute" }).click();
    await importer.getByRole("switch", { name: "Import automatically every minute", checked: false }).waitFor();
    for (let tries = 0; (await ui.driver.call("get_settings")).sessionAutoSyncEnabled !== false; tries++) {
      assert.ok(tries < 200, "the setting was not saved");
      await new Promise((done) => setTimeout(done, 25));
    }
    assert.deepEqual(ui.pageErrors, []);
  } finally {
    await ui.close();
    rmSync(home, { recursive: true, force: true });
  }
});

test("in the dark theme an opened session, its resume line and its Delete have nothing serious for axe", async () => {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  write(home, ".claude/projects/-work-shop/alpha.jsonl", claudeLog("alpha", "fix the checkout page", "2026-01-02T10:00:00Z"));
  const ui = await UiSession.start({ home, colorScheme: "dark" });
  try {
    const { page } = ui;
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Sessions" }).click();
    await page.getByRole("button", { name: "fix the checkout page" }).click();
    await page.getByRole("dialog").locator(".message").nth(1).waitFor();
    assert.deepEqual(await ui.seriousFindings(), []);
  } finally {
    await ui.close();
    rmSync(home, { recursive: true, force: true });
  }
});
