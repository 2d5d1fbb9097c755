// The Sessions screen and the session-log import of the Usage screen, in Chromium against the real driver,
// over session logs written into the test home the way the tools write them.
//
//   node --test tests/e2e/ui-sessions.test.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { clients } from "./support/real-clients.mjs";
import { artifactsFolder, withUi } from "./support/ui_page.mjs";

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
    { type: "user", sessionId: id, timestamp: time, message: { role: "user", content: [{ type: "tool_result", content: "build ok" }] } },
  ]
    .map((line) => JSON.stringify(line))
    .join("\n") + "\n";
}

/** A session over `home` (`options` as `UiSession.start` takes them besides), given to `run`; the home is
 * removed after. */
async function withUiOver(home, options, run) {
  try {
    await withUi({ home, ...options }, run);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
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
  await withUiOver(home, {}, async (ui) => {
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
    // The assistant's call and the tool's answer, each marked as what it is.
    assert.deepEqual(await dialog.locator(".message.tool-call .badge").allTextContents(), ["Tool call", "Tool result"]);
    assert.match(await dialog.locator(".message.tool-call").first().textContent(), /Calls the tool Bash/);
    await page.screenshot({ path: join(artifactsFolder(), "sessions-detail.png") });
    await dialog.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Delete" }).click();
    await page.getByRole("button", { name: "fix the checkout page" }).waitFor({ state: "detached" });
    // Said, and the focus goes on at the row that took its place, not at the screen or the page.
    await page.getByRole("status").getByText("1 session deleted.").waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent === "explain the build");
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
    await page.getByRole("cell", { name: "Claude (sessions)" }).first().waitFor();
    await importer.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(artifactsFolder(), "usage-session-import.png"), fullPage: true });
    await importer.getByRole("switch", { name: "Import automatically every minute" }).click();
    await importer.getByRole("switch", { name: "Import automatically every minute", checked: false }).waitFor();
    await page.getByRole("status").getByText("Settings saved.").waitFor();
    for (let tries = 0; (await ui.driver.call("get_settings")).sessionAutoSyncEnabled !== false; tries++) {
      assert.ok(tries < 100, "the setting was not saved");
      await new Promise((done) => setTimeout(done, 100));
    }
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("in the dark theme an opened session, its resume line and its Delete have nothing serious for axe", async () => {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  write(home, ".claude/projects/-work-shop/alpha.jsonl", claudeLog("alpha", "fix the checkout page", "2026-01-02T10:00:00Z"));
  await withUiOver(home, { colorScheme: "dark" }, async (ui) => {
    const { page } = ui;
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Sessions" }).click();
    await page.getByRole("button", { name: "fix the checkout page" }).click();
    await page.getByRole("dialog").locator(".message").nth(1).waitFor();
    assert.deepEqual(await ui.seriousFindings(), []);
  });
});

test("in the Chinese window a session's tool calls are told in Chinese", async () => {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  write(home, ".claude/projects/-work-shop/alpha.jsonl", claudeLog("alpha", "fix the checkout page", "2026-01-02T10:00:00Z"));
  // A session that ends on a tool call, which its summary in the list names.
  const reading = [
    { type: "user", sessionId: "beta", cwd: "/work/shop", timestamp: "2026-01-03T10:00:00Z", message: { role: "user", content: "read the notes" } },
    { type: "assistant", sessionId: "beta", timestamp: "2026-01-03T10:00:01Z", message: { id: "msg_beta", role: "assistant", model: "claude-sonnet-4-5-20250929", content: [{ type: "tool_use", name: "Read", input: {} }] } },
  ];
  write(home, ".claude/projects/-work-shop/beta.jsonl", reading.map((line) => JSON.stringify(line)).join("\n") + "\n");
  await withUiOver(home, { locale: "zh-CN" }, async (ui) => {
    const { page } = ui;
    await page.getByRole("navigation", { name: "页面" }).getByRole("button", { name: "会话" }).click();
    const row = page.locator("tr").filter({ hasText: "read the notes" });
    await row.waitFor();
    assert.match(await row.innerText(), /［工具：Read］/);
    assert.doesNotMatch(await page.locator("main").innerText(), /\[Tool/);
    await page.getByRole("button", { name: "fix the checkout page" }).click();
    const call = page.getByRole("dialog").locator(".message.tool-call").first();
    await call.waitFor();
    assert.equal(await call.locator(".badge").textContent(), "工具调用");
    assert.equal(await call.locator(".tool-calls").textContent(), "调用工具 Bash");
    assert.doesNotMatch(await page.getByRole("dialog").textContent(), /Tool/);
  });
});

// OpenClaw 2026.9 keeps its sessions in each agent's database; the Node that runs OpenClaw writes one here.
function writeOpenClawDatabase(home) {
  const file = join(home, ".openclaw/agents/main/agent/openclaw-agent.sqlite");
  mkdirSync(dirname(file), { recursive: true });
  const events = [
    { type: "session", id: "claw-1", cwd: "/projects/claw", timestamp: "2026-01-04T10:00:00Z" },
    { type: "message", timestamp: "2026-01-04T10:00:01Z", message: { role: "user", content: "tidy the inbox" } },
    { type: "message", timestamp: "2026-01-04T10:00:02Z", message: { role: "assistant", content: [{ type: "text", text: "Tidied." }] } },
  ];
  const script = `
    const { DatabaseSync } = require("node:sqlite");
    const db = new DatabaseSync(process.argv[1]);
    db.exec("CREATE TABLE session_nodes (session_key TEXT PRIMARY KEY, current_session_id TEXT, entry_json TEXT, display_name TEXT);" +
      "CREATE TABLE session_windows (session_id TEXT PRIMARY KEY, session_key TEXT, display_name TEXT);" +
      "CREATE TABLE transcript_events (session_id TEXT, seq INTEGER, event_json TEXT, created_at INTEGER, event_zstd BLOB, event_utf8_bytes INTEGER);" +
      "INSERT INTO session_nodes VALUES ('agent:main:main', 'claw-1', '{}', NULL);" +
      "INSERT INTO session_windows VALUES ('claw-1', 'agent:main:main', NULL);");
    const insert = db.prepare("INSERT INTO transcript_events VALUES ('claw-1', ?, ?, 0, NULL, NULL)");
    JSON.parse(process.argv[2]).forEach((event, seq) => insert.run(seq, JSON.stringify(event)));
    db.close();`;
  execFileSync(clients.openclaw.node, ["-e", script, file, JSON.stringify(events)]);
}

test("an OpenClaw session in its own database is read, and is to be deleted in OpenClaw", async () => {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  writeOpenClawDatabase(home);
  await withUiOver(home, {}, async (ui) => {
    const { page } = ui;
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Sessions" }).click();
    assert.equal(await page.getByRole("checkbox", { name: "Select tidy the inbox" }).isDisabled(), true);
    await page.getByRole("button", { name: "tidy the inbox" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.locator(".message").nth(1).waitFor();
    assert.match(await dialog.locator(".message").nth(1).textContent(), /Tidied\./);
    assert.match(await dialog.getByRole("note").textContent(), /delete it in OpenClaw/);
    assert.equal(await dialog.getByRole("button", { name: "Delete" }).isDisabled(), true);
    assert.deepEqual(await ui.seriousFindings(), []);
  });
});

// Within the last hour: older rows would be rolled up by the maintenance that runs at start.
const codexStart = Date.now() - 3_600_000;
const codexTime = (second) => new Date(codexStart + second * 1000).toISOString();

function codexRollout(id, outputs) {
  const lines = [
    { timestamp: codexTime(0), type: "session_meta", payload: { id } },
    { timestamp: codexTime(0), type: "turn_context", payload: { model: "gpt-5" } },
    ...outputs.map((output, index) => ({
      timestamp: codexTime(index + 1),
      type: "event_msg",
      payload: { type: "token_count", info: { last_token_usage: { input_tokens: 1000, cached_input_tokens: 0, output_tokens: output } } },
    })),
  ];
  return lines.map((line) => JSON.stringify(line)).join("\n") + "\n";
}

test("Codex's usage is rebuilt from the Usage screen only once the question is answered", async () => {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  const id = "0195a3b2-7c4d-4e5f-8a9b-0c1d2e3f4a5b";
  const rollout = join(home, `.codex/sessions/2026/01/04/rollout-2026-01-04T10-00-00-${id}.jsonl`);
  write(home, rollout.slice(home.length + 1), codexRollout(id, [10, 20]));
  await withUiOver(home, {}, async (ui) => {
    const { page, driver } = ui;
    await driver.call("save_settings", { settings: { ...(await driver.call("get_settings")), sessionAutoSyncEnabled: false } });
    const outputs = async () =>
      (await driver.call("get_request_logs", { filters: { appType: "codex" }, page: 0, pageSize: 10 })).data.map((row) => row.outputTokens).sort((a, b) => a - b);
    await page.getByRole("navigation", { name: "Screens" }).getByRole("button", { name: "Usage" }).click();
    const importer = page.getByRole("region", { name: "Import from session logs" });
    await importer.getByRole("button", { name: "Import now" }).click();
    const first = importer.getByRole("status", { name: "Import summary" });
    await first.waitFor();
    assert.deepEqual(await outputs(), [10, 20], await first.textContent());

    // Codex's log changed while keeping its time: an import does not look at it, the rebuild reads it from the
    // start.
    const { mtime } = statSync(rollout);
    writeFileSync(rollout, codexRollout(id, [11, 22, 33]));
    utimesSync(rollout, mtime, mtime);
    await importer.getByRole("button", { name: "Rebuild Codex usage" }).click();
    const question = page.getByRole("alertdialog");
    assert.match(await question.textContent(), /deleted first/);
    await page.screenshot({ path: join(artifactsFolder(), "usage-rebuild-question.png") });
    await question.getByRole("button", { name: "Cancel" }).click();
    await question.waitFor({ state: "detached" });
    assert.deepEqual(await outputs(), [10, 20]);
    const backups = () => (existsSync(join(home, ".quilvane/backups")) ? readdirSync(join(home, ".quilvane/backups")).length : 0);
    const before = backups();

    await importer.getByRole("button", { name: "Rebuild Codex usage" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Rebuild Codex usage" }).click();
    await page.getByRole("alertdialog").waitFor({ state: "detached" });
    await importer.getByRole("status", { name: "Import summary" }).filter({ hasText: "Imported3" }).waitFor();
    assert.deepEqual(await outputs(), [11, 22, 33]);
    await importer.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(artifactsFolder(), "usage-rebuilt.png") });
    assert.ok(backups() > before, "a backup comes before the deletion");
    assert.deepEqual(await ui.seriousFindings(), []);
    assert.deepEqual(ui.pageErrors, []);
  });
});
