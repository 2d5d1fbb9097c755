// No failure answered as a success: the commands that write, each with a database that refuses its N-th
// statement and folders that refuse their N-th write, at every N the command reaches. A sample here, by the
// seed; QUILVANE_REFUSALS=all runs the whole table.
import assert from "node:assert/strict";
import { test } from "node:test";

import { random } from "./support/kill_loop.mjs";
import { KillHome, knownSilent, notTheCommands, runRefusals, writingCommands } from "./support/refusal_loop.mjs";

const seed = Number(process.env.QUILVANE_REFUSAL_SEED ?? 20261230);
const all = process.env.QUILVANE_REFUSALS === "all";
// QUILVANE_REFUSAL_ROWS, a pattern of the rows' names, runs only those rows of the whole table.
const only = process.env.QUILVANE_REFUSAL_ROWS ? new RegExp(process.env.QUILVANE_REFUSAL_ROWS) : null;

test("every command that writes answers an error, or names what was not done, when the disk refuses any of its writes", { timeout: all || only ? Infinity : 900000 }, async () => {
  for (const known of notTheCommands) assert.ok(known.why.length > 10, "each refusal left unanswered says why");
  const table = writingCommands().filter((row) => row.command);
  for (const known of knownSilent) {
    for (const command of known.commands ?? []) assert.ok(table.some((row) => row.command === command), `${command} is in the table`);
    for (const name of known.rows ?? []) assert.ok(table.some((row) => row.name === name), `${name} is in the table`);
  }
  const rng = random(seed);
  // Where failures were answered as successes before, and rows of the rest by the seed.
  const named = ["migrate_skill_storage", "update_circuit_breaker_config", "claude: set_proxy_takeover_for_app", "codex: switch_provider", "hermes: update_provider", "claude: upsert_claude_mcp_server", "claude: update_provider", "restore_skill_backup", "sync_current_providers_live", "restore_db_backup", "claude: switch_proxy_provider", "apply_profile", "webdav_sync_upload", "s3_sync_upload", "webdav_sync_download", "s3_sync_download", "export_config_to_file", "create_db_backup", "start_proxy_server", "stop_proxy_server", "claude: upsert_prompt", "claude: enable_prompt", "upsert_mcp_server", "opencode: add_provider", "hermes: delete_provider"];
  const rows = only ? table.filter((row) => only.test(row.name)) : all ? table : [...table.filter((row) => named.includes(row.name)), ...Array.from({ length: 6 }, () => rng.pick(table))];
  const prepared = await KillHome.prepare();
  try {
    const figures = await runRefusals({ prepared, rows });
    console.log(`refusals: ${rows.length} rows, ${figures.sent} answers, ${figures.errors} errors, ${figures.named} named in a success, ${figures.excused} not the command's, ${figures.known} known and not mended, ${figures.silent.length} silent`);
    assert.deepEqual(figures.silent, []);
    assert.ok(figures.errors > rows.length, `${figures.errors} errors`);
  } finally {
    await prepared.remove();
  }
});
