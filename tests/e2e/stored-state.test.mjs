// What an earlier build stored for all nine tools (tests/e2e/fixtures/stored-state/home, written by
// scripts/stored-state) reads back, switches and is left as recorded: the database, the settings and every
// tool's live files keep their meaning across the builds.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { test } from "node:test";

import { readExpected, replayStoredState } from "./support/stored_state.mjs";

test("a home an earlier build wrote for all nine tools reads back and switches as recorded", async () => {
  const expected = readExpected();
  assert.ok(expected, "the recorded replay is missing: scripts/stored-state replay <build>");
  const { home, steps } = await replayStoredState();
  try {
    for (const step of Object.keys(expected)) assert.deepEqual(steps[step], expected[step], `after the step "${step}"`);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
