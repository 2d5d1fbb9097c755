// What a kill leaves of the program's temporary files and folders, wherever it writes them, goes at the next
// start; what a running program writes and the user's own files stay.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync } from "node:fs";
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
