// What a kill leaves of the program's temporary files and folders, wherever it writes them, goes at the next
// start; what a running program writes and the user's own files stay.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";

test("the start removes every kind of temporary a killed program left, in every place it writes one", async () => {
  const gone = spawnSync("true").pid;
  const left = [
    `.quilvane/backups/hermes/config_20261230_101010.yaml.tmp.${gone}.1767081010.3`,
    `.quilvane/backups/openclaw/openclaw_20261230_101010.json5.tmp.${gone}.1767081010.4`,
    ".quilvane/backups/.quilvane-backup-a1b2c3.tmp-journal",
    ".quilvane/backups/.quilvane-backup-a1b2c3.tmp",
    ".quilvane/.quilvane-staging-0123456789ab.db-journal",
    `.hermes/config.yaml.tmp.${gone}.1767081010.5`,
    `.claude.json.tmp.${gone}.1767081010.6`,
    `.claude/skills/.s1.tmp-${gone}-Ab12Cd/SKILL.md`,
  ];
  const kept = [".quilvane/backups/hermes/notes.tmp", ".hermes/config.yaml.tmp.keep", `.claude/skills/.s1.tmp-x-1/SKILL.md`];
  const home = homeWith(Object.fromEntries([...left, ...kept].map((file) => [file, "key-hermes-left-0"])));
  mkdirSync(join(home, ".codex"), { recursive: true });
  const driver = await Driver.start({ home });
  await driver.quit();
  for (const file of left) assert.ok(!existsSync(join(home, file)), `left: ${file}`);
  assert.ok(!existsSync(join(home, `.claude/skills/.s1.tmp-${gone}-Ab12Cd`)));
  for (const file of kept) assert.ok(existsSync(join(home, file)), `removed: ${file}`);
});

/** Every file below `folder` whose name `wanted` matches, links not followed. */
const filesNamed = (folder, wanted) =>
  readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesNamed(join(folder, entry.name), wanted) : wanted.test(entry.name) ? [join(folder, entry.name)] : [],
  );

// What the list of places beside the tools' files does not name: the start finds them in the table of the
// places the program made temporaries in, wherever a command wrote (an export the user placed anywhere holds
// every key).
test("the start removes what a kill left beside a file written anywhere: an export, a tool's memory, the autostart entry", async () => {
  const gone = spawnSync("true").pid;
  const home = homeWith({ ".hermes/config.yaml": "model:\n  default: m\n", ".openclaw/openclaw.json": "{}\n" });
  mkdirSync(join(home, "exports"), { recursive: true });
  let driver = await Driver.start({ home });
  try {
    await driver.call("set_hermes_memory", { kind: "memory", expectedRevision: "missing", content: "Remember the lighthouse." });
    await driver.call("write_daily_memory_file", { filename: "2026-01-01.md", expectedRevision: "missing", content: "A day." });
    await driver.call("set_auto_launch", { enabled: true });
    await driver.call("export_config_to_file", { filePath: join(home, "exports", "mine.sql") });
  } finally {
    await driver.quit();
  }
  const written = filesNamed(home, /^(MEMORY\.md|2026-01-01\.md|.*\.desktop|mine\.sql)$/);
  assert.equal(written.length, 4, `${written}`);
  const left = written.map((file) => `${file}.tmp.${gone}.1767081010.7`);
  for (const file of left) writeFileSync(file, "key-hermes-left-0", { mode: 0o600 });
  driver = await Driver.start({ home });
  await driver.quit();
  for (const file of left) assert.ok(!existsSync(file), `left: ${file}`);
  for (const file of written) assert.ok(existsSync(file), `removed: ${file}`);
});
