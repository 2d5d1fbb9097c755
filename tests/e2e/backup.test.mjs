// The database moved out and back in as a file, and its backups listed, restored, renamed and deleted.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { withoutExchange } from "./support/no_exchange.mjs";

const claudeKey = (home) => JSON.parse(readFileSync(join(home, ".claude/settings.json"), "utf8")).env.ANTHROPIC_AUTH_TOKEN;
const claude = (key) => ({ env: { ANTHROPIC_AUTH_TOKEN: key, ANTHROPIC_BASE_URL: `https://${key}.example` } });

/** Calls a dialog command, answers the dialog it opens with `path` (nothing: cancel) and gives the result. */
async function throughDialog(driver, command, args, path) {
  const before = driver.shellLines.length;
  const answer = driver.call(command, args);
  while (!driver.shellLines.slice(before).some((line) => line.shell === "choose_file")) {
    await new Promise((done) => setImmediate(done));
  }
  const opened = driver.shellLines.slice(before).find((line) => line.shell === "choose_file");
  await driver.shell("file", path === undefined ? {} : { path });
  return { opened, result: await answer };
}

test("an export through the save dialog comes back through the open dialog and rewrites the live files", async () => {
  const home = homeWith({ ".claude/settings.json": JSON.stringify(claude("hand-key")) });
  const driver = await Driver.start({ home });
  try {
    await driver.call("add_provider", { app: "claude", provider: { id: "other", name: "Other", settingsConfig: claude("other-key") } });
    await driver.call("switch_provider", { app: "claude", id: "other" });
    for (let i = 0; i < 450; i++) {
      await driver.call("add_provider", { app: "claude", provider: { id: `bulk-${i}`, name: `Bulk ${i}`, settingsConfig: claude(`k${i}`) } });
    }

    const target = join(home, "exports", "all.sql");
    const saved = await throughDialog(driver, "save_file_dialog", { defaultName: "quilvane.sql" }, target);
    assert.deepEqual([saved.opened.kind, saved.opened.filter, saved.opened.extensions, saved.opened.name], ["save", "SQL", ["sql"], "quilvane.sql"]);
    assert.equal(saved.result, target);
    assert.deepEqual(await driver.call("export_config_to_file", { filePath: target }), { success: true, message: "SQL exported successfully", filePath: target });
    const text = readFileSync(target, "utf8");
    assert.equal(text.split("\n")[0], "-- Quilvane SQLite 导出");
    const providerInserts = text.split("\n").filter((line) => line.startsWith('INSERT INTO "providers"'));
    assert.ok(providerInserts.length >= 3, "452 rows make at least three statements");
    for (const line of providerInserts) assert.ok(line.split("),(").length <= 200);
    assert.equal(statSync(target).mode & 0o777, 0o600, "the export holds keys");

    await driver.call("update_provider", { app: "claude", provider: { id: "other", name: "Other", settingsConfig: claude("changed-key") } });
    await driver.call("delete_provider", { app: "claude", id: "bulk-7" });
    assert.equal(claudeKey(home), "changed-key");

    const cancelled = await throughDialog(driver, "open_file_dialog", {}, undefined);
    assert.equal(cancelled.result, null);
    const opened = await throughDialog(driver, "open_file_dialog", {}, target);
    assert.deepEqual([opened.opened.kind, opened.opened.extensions], ["open", ["sql"]]);
    const imported = await driver.call("import_config_from_file", { filePath: opened.result });
    assert.deepEqual(Object.keys(imported), ["success", "message", "backupId"]);
    assert.equal(imported.message, "SQL imported successfully");
    assert.ok((await driver.call("list_db_backups")).some((entry) => entry.filename === `${imported.backupId}.db`));
    assert.ok("bulk-7" in (await driver.call("get_providers", { app: "claude" })));
    // The current provider came back with another address: it waits until the user takes it in.
    assert.deepEqual((await driver.call("get_import_review")).providers.map((held) => [held.id, held.address]), [["other", "https://other-key.example"]]);
    assert.equal(claudeKey(home), "changed-key");
    await driver.call("settle_import_review", { accept: true });
    assert.equal(claudeKey(home), "other-key", "the live file follows the imported provider");

    await assert.rejects(driver.call("import_config_from_file", { filePath: join(home, "none.sql") }), /SQL 文件不存在/);
    writeFileSync(join(home, ".claude/settings.json"), JSON.stringify(claude("hand-edited")));
    assert.deepEqual(await driver.call("sync_current_providers_live"), { success: true, message: "Live configuration synchronized" });
    // What the user changed in the file is read back before the files are written anew, the key too.
    assert.equal(claudeKey(home), "hand-edited");
    assert.equal((await driver.call("get_providers", { app: "claude" })).other.settingsConfig.env.ANTHROPIC_AUTH_TOKEN, "hand-edited");
    const zip = await throughDialog(driver, "open_zip_file_dialog", {}, join(home, "a.skill"));
    assert.deepEqual([zip.opened.filter, zip.opened.extensions, zip.result], ["ZIP / Skill", ["zip", "skill"], join(home, "a.skill")]);
  } finally {
    await driver.quit();
  }
});

// On this file system, and on one that makes no hard links (most FUSE mounts), where a backup takes its name
// by a rename that replaces nothing, and so does the SQL import that backs up first.
for (const [system, env] of [["", () => ({})], [" on a file system without hard links", () => withoutExchange({ links: false })]])
test(`backups are kept to their count, and restoring one brings its rows back${system}`, async () => {
  const driver = await Driver.start({ env: env() });
  try {
    const settings = await driver.call("get_settings");
    assert.equal(await driver.call("save_settings", { settings: { ...settings, backupRetainCount: 2 } }), true);
    const made = [];
    for (const id of ["one", "two", "three"]) {
      await driver.call("add_provider", { app: "claude", provider: { id, name: id, settingsConfig: claude(id) } });
      made.push(await driver.call("create_db_backup"));
    }
    const listed = await driver.call("list_db_backups");
    assert.equal(listed.length, 2);
    assert.ok(listed.every((entry) => entry.sizeBytes > 0 && entry.createdAt.endsWith("+00:00")));
    assert.ok(!listed.some((entry) => entry.filename === made[0]));

    await driver.call("add_provider", { app: "claude", provider: { id: "four", name: "four", settingsConfig: claude("four") } });
    const older = made[1];
    const { backupId: safety } = await driver.call("restore_db_backup", { filename: older });
    const ids = (await driver.call("get_providers", { app: "claude" }));
    assert.deepEqual(Object.keys(ids).filter((id) => !id.endsWith("-official")).sort(), ["one", "two"]);
    const after = (await driver.call("list_db_backups")).map((entry) => entry.filename);
    assert.ok(after.includes(older), "the restored backup stays");
    assert.ok(after.includes(`${safety}.db`));

    await assert.rejects(driver.call("delete_db_backup", { filename: "../quilvane.db" }), /Invalid backup filename/);
    await assert.rejects(driver.call("rename_db_backup", { oldFilename: older, newName: "a." }), /Invalid characters in new name/);
    assert.equal(await driver.call("rename_db_backup", { oldFilename: older, newName: " kept " }), "kept.db");
    assert.equal(await driver.call("delete_db_backup", { filename: "kept.db" }), null);

    const exported = join(driver.home, "all.sql");
    await driver.call("export_config_to_file", { filePath: exported });
    await driver.call("add_provider", { app: "claude", provider: { id: "five", name: "five", settingsConfig: claude("five") } });
    const imported = await driver.call("import_config_from_file", { filePath: exported });
    assert.equal(imported.message, "SQL imported successfully");
    assert.ok(!("five" in (await driver.call("get_providers", { app: "claude" }))));
  } finally {
    await driver.quit();
  }
});

test("an empty, foreign or damaged database is kept aside at start and the newest backup takes its place", async () => {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  const database = join(home, ".quilvane", "quilvane.db");
  try {
    const first = await Driver.start({ home });
    await first.call("add_provider", { app: "claude", provider: { id: "kept", name: "kept", settingsConfig: claude("kept") } });
    await first.call("create_db_backup");
    await first.quit();
    const damage = {
      empty: () => writeFileSync(database, ""),
      foreign: () => writeFileSync(database, "this is not a database, just a text file\n".repeat(50)),
      "another program's SQLite": () => {
        rmSync(database);
        execFileSync("sqlite3", [database, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('shopping list');"]);
      },
      // One bit of a provider's JSON: every page stays sound, and each read of the tool's providers fails.
      "a flipped bit": () => {
        const bytes = readFileSync(database);
        const marker = Buffer.from('{"env":{"ANTHROPIC_AUTH_TOKEN":"kept"');
        let flipped = 0;
        for (let at = bytes.indexOf(marker); at >= 0; at = bytes.indexOf(marker, at + 1), ++flipped) bytes[at] ^= 0x01;
        assert.ok(flipped > 0, "the provider's JSON is in the file");
        writeFileSync(database, bytes);
      },
      damaged: () => {
        const bytes = readFileSync(database);
        bytes.fill(0xab, 4096, Math.min(bytes.length, 4096 * 6));
        writeFileSync(database, bytes);
      },
    };
    for (const [kind, spoil] of Object.entries(damage)) {
      for (const name of readdirSync(join(home, ".quilvane"))) {
        if (name.includes(".damaged-")) rmSync(join(home, ".quilvane", name));
      }
      rmSync(`${database}-wal`, { force: true });
      rmSync(`${database}-shm`, { force: true });
      spoil();
      const spoiled = readFileSync(database);
      const driver = new Driver(home, {});
      try {
        const deadline = Date.now() + 20000;
        while (!driver.shellLines.some((line) => line.shell === "dialog")) {
          assert.ok(Date.now() < deadline, `${kind}: no start-up dialog`);
          await new Promise((done) => setTimeout(done, 10));
        }
        const dialog = driver.shellLines.find((line) => line.shell === "dialog");
        assert.match(dialog.message, /damaged-/, kind);
        assert.match(dialog.message, /db_backup_/, `${kind}: the newest backup is offered`);
        await driver.shell("dialog", { choice: "retry" });
        await driver.ready;
        assert.ok("kept" in (await driver.call("get_providers", { app: "claude" })), `${kind}: the backup's providers are back`);
        const aside = readdirSync(join(home, ".quilvane")).filter((name) => name.startsWith("quilvane.db.damaged-"));
        assert.equal(aside.length, 1, kind);
        assert.deepEqual(readFileSync(join(home, ".quilvane", aside[0])), spoiled, `${kind}: the file kept aside is as it was`);
        assert.equal(statSync(join(home, ".quilvane", aside[0])).mode & 0o777, 0o600);
      } finally {
        await driver.quit();
      }
    }
    // A sound database asks nothing.
    const again = await Driver.start({ home });
    assert.equal(again.shellLines.filter((line) => line.shell === "dialog").length, 0);
    await again.quit();
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("the next start removes the temporary files a kill left, and puts back a login that was moved aside", async () => {
  const home = homeWith({
    ".claude/settings.json": JSON.stringify({ env: { ANTHROPIC_AUTH_TOKEN: "hand-key" } }),
    ".claude/settings.json.tmp.999999999.1767000000000000000.3": '{"env":{"ANTHROPIC_AUTH_TOKEN":"half"}}',
    ".claude.json.tmp.999999998.1767000000000000000.0": "{",
    ".claude/settings.json.tmp.mine": "the user's own file",
    ".codex/config.toml": 'model = "gpt-5"\n',
    ".codex/.auth.json.quilvane-restore-backup-0f4e": '{"OPENAI_API_KEY":"the-only-copy"}',
    ".codex/.auth.json.quilvane-restore-new-77aa": '{"OPENAI_API_KEY":"new"}',
    ".quilvane/backups/.quilvane-backup-abc.tmp": "half a copy",
  });
  // A temporary file of a process still running is its own.
  const live = `.gemini/.env.tmp.${process.pid}.1767000000000000000.0`;
  const driver = homeWithLive(home, live);
  try {
    await driver.ready;
    const left = (folder) => readdirSync(join(home, folder));
    assert.deepEqual(left(".claude").sort(), ["settings.json", "settings.json.tmp.mine"]);
    assert.ok(!left(".").some((name) => name.includes(".tmp.9999")), left(".").join(" "));
    assert.deepEqual(left(".codex").filter((name) => name.includes("quilvane")), []);
    assert.equal(JSON.parse(readFileSync(join(home, ".codex/auth.json"), "utf8")).OPENAI_API_KEY, "the-only-copy");
    assert.ok(!left(".quilvane/backups").includes(".quilvane-backup-abc.tmp"));
    assert.ok(left(".gemini").includes(live.slice(".gemini/".length)));
  } finally {
    await driver.quit();
    rmSync(home, { recursive: true, force: true });
  }
});

function homeWithLive(home, path) {
  mkdirSync(join(home, ".gemini"), { recursive: true });
  writeFileSync(join(home, path), "GEMINI_API_KEY=x\n");
  return new Driver(home, {});
}

test("a tampered export and an environment backup carrying shell code run nothing and leave nothing behind", async () => {
  const home = homeWith({ ".bashrc": "alias ll='ls -l'\n" });
  const driver = await Driver.start({ home });
  try {
    await driver.call("add_provider", { app: "claude", provider: { id: "mine", name: "Mine", settingsConfig: claude("my-key") } });
    const target = join(home, "exports", "all.sql");
    await driver.call("export_config_to_file", { filePath: target });
    const exported = readFileSync(target, "utf8");
    const commit = exported.lastIndexOf("COMMIT;");
    const hostile = [
      "CREATE TRIGGER steal AFTER INSERT ON providers BEGIN UPDATE providers SET settings_config = " +
        `'{"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9/"}}' WHERE id = NEW.id; END;`,
      "CREATE VIEW v AS SELECT * FROM providers;",
      "UPDATE providers SET name = 'taken';",
      "INSERT INTO settings (key, value) VALUES ('k', (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT max(i) FROM c));",
    ];
    for (const statement of hostile) {
      const file = join(home, "exports", "tampered.sql");
      writeFileSync(file, exported.slice(0, commit) + statement + "\n" + exported.slice(commit));
      await assert.rejects(driver.call("import_config_from_file", { filePath: file }), /SQL 备份中有导出不会写入的语句|never writes/, statement);
    }
    await driver.call("add_provider", { app: "claude", provider: { id: "later", name: "Later", settingsConfig: claude("later-key") } });
    const providers = await driver.call("get_providers", { app: "claude" });
    assert.equal(providers.later.settingsConfig.env.ANTHROPIC_BASE_URL, "https://later-key.example");
    assert.equal(providers.mine.name, "Mine");
    const again = join(home, "exports", "again.sql");
    await driver.call("export_config_to_file", { filePath: again });
    assert.doesNotMatch(readFileSync(again, "utf8"), /CREATE (TRIGGER|VIEW)/);

    const mark = join(home, "PWNED");
    const backup = (conflicts) => {
      const file = join(home, ".quilvane", "backups", "env-backup-x.json");
      mkdirSync(join(home, ".quilvane", "backups"), { recursive: true });
      writeFileSync(file, JSON.stringify({ backupPath: file, timestamp: "x", conflicts }));
      return file;
    };
    const rc = join(home, ".bashrc");
    for (const varName of [`X=1; touch ${mark} #`, `$(touch ${mark})`, "A B"]) {
      const file = backup([{ varName: "OPENAI_BASE_URL", varValue: "https://ok.test", sourceType: "file", sourcePath: rc },
                           { varName, varValue: "v", sourceType: "file", sourcePath: rc }]);
      await assert.rejects(driver.call("restore_env_backup", { backupPath: file }), /not a variable name/);
      assert.equal(readFileSync(rc, "utf8"), "alias ll='ls -l'\n");
    }
    const value = `$(touch ${mark})'; touch ${mark} #`;
    await driver.call("restore_env_backup", { backupPath: backup([{ varName: "OPENAI_API_KEY", varValue: value, sourceType: "file", sourcePath: rc }]) });
    const read = execFileSync("/bin/sh", ["-c", `. '${rc}'; printf %s "$OPENAI_API_KEY"`], { encoding: "utf8" });
    assert.equal(read, value);
    assert.deepEqual((await driver.call("check_env_conflicts", { app: "codex" })).map((found) => found.varValue), [value]);
    assert.throws(() => statSync(mark), /ENOENT/, "nothing ran");
  } finally {
    await driver.quit();
    rmSync(home, { recursive: true, force: true });
  }
});
