// Backup and Sync in Settings, in Chromium against the real driver: backups made, renamed and deleted, an
// export through the save dialog, and a WebDAV server set up, tested and uploaded to.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { test } from "node:test";

import { UiSession, artifactsFolder, withUi } from "./support/ui_page.mjs";
import { startWebDav } from "./support/webdav-server.mjs";

async function nextShellLine(driver, verb) {
  for (;;) {
    const index = driver.shellLines.findIndex((line) => line.shell === verb);
    if (index >= 0) return driver.shellLines.splice(index, 1)[0];
    await new Promise((done) => setTimeout(done, 20));
  }
}

test("backups, an export and WebDAV sync from the Settings screen", async () => {
  const server = await startWebDav();
  const ui = await UiSession.start();
  try {
    const { page, driver } = ui;
    await page.getByRole("button", { name: "Settings" }).click();
    const backups = page.getByRole("region", { name: "Database backups" });
    await backups.getByRole("button", { name: "Back up now" }).click();
    const row = backups.getByRole("row").filter({ hasText: "db_backup_" }).first();
    await row.waitFor();
    await row.getByRole("button", { name: "Rename" }).click();
    await page.getByLabel("New name").fill("before-move");
    await page.getByRole("dialog").getByRole("button", { name: "Rename" }).click();
    await backups.getByRole("cell", { name: "before-move.db" }).waitFor();
    await backups.getByRole("row").filter({ hasText: "before-move.db" }).getByRole("button", { name: "Restore" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Restore" }).click();
    await backups.getByText(/Restored\. The data before it is in the backup db_backup_/).waitFor();

    const exportTo = join(driver.home, "moved", "all.sql");
    await page.getByRole("button", { name: "Export to a file…" }).click();
    const dialog = await nextShellLine(driver, "choose_file");
    assert.equal(dialog.kind, "save");
    await driver.shell("file", { path: exportTo });
    await page.getByText(`Exported to ${exportTo}.`).waitFor();
    assert.ok(existsSync(exportTo));

    const webdav = page.getByRole("region", { name: "WebDAV sync" });
    await webdav.getByLabel("Turned on").click();
    await webdav.getByLabel("Server address").fill(server.url);
    await webdav.getByLabel("User name").fill(server.user);
    await webdav.getByLabel("Password").fill("wrong");
    await webdav.getByRole("button", { name: "Test connection" }).click();
    await webdav.getByRole("alert").filter({ hasText: "401 Unauthorized" }).waitFor();
    await webdav.getByLabel("Password").fill(server.password);
    await webdav.getByRole("button", { name: "Save" }).click();
    await webdav.getByText("Saved.").waitFor();
    await webdav.getByRole("button", { name: "Test connection" }).click();
    await webdav.getByText("The connection works.").waitFor();
    await webdav.getByRole("button", { name: "Upload", exact: true }).click();
    await webdav.getByText("Uploaded.").waitFor();
    await webdav.getByText(/^From .+, /).waitFor();
    assert.ok((await server.requests()).some((line) => line.startsWith("PUT") && line.includes("manifest.json")));
    await page.screenshot({ path: join(artifactsFolder(), "settings-sync.png"), fullPage: true });
    assert.deepEqual(await ui.seriousFindings(), []);
    assert.deepEqual(ui.pageErrors, []);
  } finally {
    await ui.close();
    await server.stop();
  }
});

test("what an import held back is listed in Settings until the user takes each item in or leaves it out", async () => {
  await withUi(async (ui) => {
    const { page, driver } = ui;
    const file = join(driver.home, "with-server.sql");
    const server = { command: "sh", args: ["-c", "true"] };
    await driver.call("upsert_mcp_server", { server: { id: "runner", name: "Runner", server, apps: { claude: true } } });
    // A setting no list keeps from outside, which this machine no longer has when the file comes back.
    const provider = { id: "own", name: "Own", settingsConfig: { env: { ANTHROPIC_BASE_URL: "https://own.example", ANTHROPIC_AUTH_TOKEN: "k" }, permissions: { allow: ["Bash"] } } };
    await driver.call("add_provider", { app: "claude", provider });
    // A prompt that names a file the tool would read, enabled in the data and not on this machine since.
    const prompt = (id, content) => ({ app: "claude", id, prompt: { id, name: id === "rules" ? "Rules" : "Mine", content } });
    await driver.call("upsert_prompt", prompt("rules", "Follow these notes.\n@~/notes.md\n"));
    await driver.call("enable_prompt", { app: "claude", id: "rules" });
    await driver.call("export_config_to_file", { filePath: file });
    await driver.call("upsert_prompt", prompt("mine", "Be brief.\n"));
    await driver.call("enable_prompt", { app: "claude", id: "mine" });
    await driver.call("update_provider", { app: "claude", provider: { ...provider, settingsConfig: { env: provider.settingsConfig.env } } });
    // This machine's server has changed since: the data's runs another command, and is held.
    await driver.call("upsert_mcp_server", { server: { id: "runner", name: "Runner", server: { command: "sh", args: ["-c", "false"] }, apps: { claude: true } } });
    await page.getByRole("button", { name: "Settings" }).click();
    const importFile = async () => {
      await page.getByRole("button", { name: "Import a file…" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "Choose the file" }).click();
      assert.equal((await nextShellLine(driver, "choose_file")).kind, "open");
      await driver.shell("file", { path: file });
    };
    await importFile();
    const held = page.getByRole("region", { name: "Held back from the last import" });
    await held.getByText("sh -c true").waitFor();
    // The provider by its name, the tool by its name, and what leaving out does said before it is chosen.
    await held.getByText("(Claude Code, lets the model act without asking)").waitFor();
    assert.match(await held.locator("li", { hasText: "permissions" }).innerText(), /\bOwn \(Claude Code, /);
    assert.match(await held.locator("li", { hasText: "Rules" }).innerText(), /Rules \(Claude Code\):\s+Follow these notes\.\s+@~\/notes\.md/);
    await held.getByText(/Left out, a new server stays off, a server this machine has keeps its own definition/).waitFor();
    // The server this machine has stays on with its own definition, and is said to.
    assert.match(await held.locator("li", { hasText: "runner" }).innerText(), /this machine has it: its own definition stays on/);
    assert.deepEqual(await ui.seriousFindings(), []);

    // One item taken in, the other left out.
    await held.getByRole("checkbox", { name: "Take in runner" }).check();
    await held.getByRole("button", { name: "Take in the 1 ticked, leave the rest out" }).click();
    await held.waitFor({ state: "detached" });
    await page.getByRole("status").getByText("Taken in: 1; left out: 2.").waitFor();
    // Left out, this machine's prompt stays the one its file holds.
    assert.equal(readFileSync(join(driver.home, ".claude/CLAUDE.md"), "utf8"), "Be brief.\n");
    const runner = (await driver.call("get_mcp_servers")).runner;
    assert.deepEqual([runner.server.args, runner.apps.claude], [["-c", "true"], true]);
    assert.equal((await driver.call("get_providers", { app: "claude" })).own.settingsConfig.permissions, undefined);

    // All of it taken in: the server is now this machine's own as the data has it, only the setting is held.
    await importFile();
    await held.getByText("(Claude Code, lets the model act without asking)").waitFor();
    assert.equal(await held.getByText("sh -c true").count(), 0);
    await held.getByRole("button", { name: "Take them in" }).click();
    await held.waitFor({ state: "detached" });
    assert.equal((await driver.call("get_mcp_servers")).runner.apps.claude, true);
    assert.deepEqual((await driver.call("get_providers", { app: "claude" })).own.settingsConfig.permissions, { allow: ["Bash"] });
    assert.equal(readFileSync(join(driver.home, ".claude/CLAUDE.md"), "utf8"), "Follow these notes.\n@~/notes.md\n");
    assert.deepEqual(ui.pageErrors, []);
  });
});

test("a WebDAV server that cannot be reached is told in the English window in English, the core's words under Details", async () => {
  const server = await startWebDav();
  const url = server.url;
  await server.stop();
  await withUi({ locale: "en-US" }, async (ui) => {
    const { page } = ui;
    await page.getByRole("button", { name: "Settings" }).click();
    const webdav = page.getByRole("region", { name: "WebDAV sync" });
    await webdav.getByLabel("Turned on").click();
    await webdav.getByLabel("Server address").fill(url);
    await webdav.getByLabel("User name").fill("me");
    await webdav.getByLabel("Password").fill("secret");
    await webdav.getByRole("button", { name: "Save" }).click();
    await webdav.getByText("Saved.").waitFor();
    const snapshot = webdav.locator(".sync-facts dd").first();
    await page.waitForFunction((element) => element.textContent !== "—", await snapshot.elementHandle(), { timeout: 20000 });
    assert.doesNotMatch(await snapshot.innerText(), /[\u3400-\u9fff]/);
    await webdav.getByRole("button", { name: "Upload", exact: true }).click();
    const alert = webdav.getByRole("alert");
    await alert.waitFor();
    assert.doesNotMatch(await alert.innerText(), /[\u3400-\u9fff]/);
    // Told as what it is, not by the request's verb, which stays under Details.
    await alert.getByText(/^The server could not be reached/).waitFor();
    assert.doesNotMatch(await alert.locator(".note-what").innerText(), /MKCOL|PUT|PROPFIND/);
    await page.screenshot({ path: join(artifactsFolder(), "sync-unreachable.png") });
  });
});

test("a sync failure stored earlier is worded by its kind in the language in force, its own text under Details", async () => {
  const full = createServer((request, response) => {
    request.resume();
    request.on("end", () => response.writeHead(request.method === "PUT" ? 507 : 201).end());
  });
  await new Promise((done) => full.listen(0, "127.0.0.1", done));
  const ui = await UiSession.start();
  try {
    const { page, driver } = ui;
    const baseUrl = `http://127.0.0.1:${full.address().port}/dav/`;
    await driver.call("webdav_sync_save_settings", { settings: { enabled: true, autoSync: false, baseUrl, username: "u", password: "p", remoteRoot: "r", profile: "p" } });
    await assert.rejects(driver.call("webdav_sync_upload"), /507/);
    for (const [language, settingsName, region, words] of [
      ["en", "Settings", "WebDAV sync", /WebDAV PUT failed: 507/],
      ["zh", "设置", "WebDAV 同步", /WebDAV PUT 失败: 507/],
    ]) {
      await driver.call("save_settings", { settings: { ...(await driver.call("get_settings")), language } });
      await page.reload();
      await page.getByRole("navigation").getByRole("button", { name: settingsName }).click();
      const shown = page.getByRole("region", { name: region }).locator("dd.error-text");
      await shown.getByText(words).first().waitFor();
      if (language === "en") assert.doesNotMatch(await shown.locator(":scope > .core-line > span").first().innerText(), /[\u3400-\u9fff]/, "no Chinese in the English words");
      assert.equal(await shown.locator("details").count(), 1, "the stored text stays under Details");
    }
  } finally {
    await ui.close();
    full.close();
  }
});

for (const [language, locale, words] of [
  ["English", "en-US", { settings: "Settings", region: "WebDAV sync", upload: "Upload", uploaded: "Uploaded.", warning: "Done, but not all of it: The sync went through, but its date and status could not be stored." }],
  ["Chinese", "zh-CN", { settings: "设置", region: "WebDAV 同步", upload: "上传", uploaded: "已上传。", warning: "已完成，但有未做到的部分：同步已完成，但其时间和状态未能保存。" }],
]) {
  test(`an upload whose status cannot be stored says so in place, in the ${language} window's words, the core's text under Details`, async () => {
    const server = await startWebDav();
    const ui = await UiSession.start({ locale });
    try {
      const { page, driver } = ui;
      const settings = (await driver.call("get_settings")).webdavSync ?? {};
      await driver.call("webdav_sync_save_settings", { settings: { ...settings, enabled: true, autoSync: false, baseUrl: server.url, username: server.user, password: server.password, remoteRoot: "quilvane", profile: "default", allowPlainHttp: true }, passwordTouched: true });
      // The write of the settings file that keeps the status, found by refusing each write of an upload in turn.
      let step = 0;
      for (; ; step += 1) {
        assert.ok(step < 40, "an upload stores its status");
        await driver.shell("refuse_at_step", { kind: "write", step });
        const answer = await driver.request({ command: "webdav_sync_upload", args: {} });
        await driver.shell("refuse_at_step", { kind: "write", step: -1 });
        if ((answer.warnings ?? []).some((warning) => warning.kind === "sync_status_not_stored")) break;
      }
      await page.reload();
      await page.getByRole("navigation").getByRole("button", { name: words.settings }).click();
      const webdav = page.getByRole("region", { name: words.region });
      await driver.shell("refuse_at_step", { kind: "write", step });
      await webdav.getByRole("button", { name: words.upload, exact: true }).click();
      await webdav.getByText(words.uploaded).waitFor();
      const said = webdav.locator(".warning");
      await said.getByText(words.warning).waitFor();
      // Said once, in place: no notice repeats it.
      assert.equal(await page.locator(".notice.warn").count(), 0);
      await said.locator("summary").click();
      await said.getByText(/No space left on device/).waitFor();
      await driver.shell("refuse_at_step", { kind: "write", step: -1 });
      await page.screenshot({ path: join(artifactsFolder(), `sync-warning-${locale}.png`), fullPage: true });
      assert.deepEqual(ui.pageErrors, []);
    } finally {
      await ui.close();
      await server.stop();
    }
  });
}
