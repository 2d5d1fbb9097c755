import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { test } from "node:test";

import { Driver, driverPath } from "./support/driver.mjs";

test("the driver answers commands, refuses what it cannot read, and goes on", async () => {
  const driver = await Driver.start();
  assert.equal(await driver.call("is_lightweight_mode"), false);

  assert.deepEqual(await driver.request({ command: "is_lightweight_mode_" }), {
    id: 2,
    error: "Command is_lightweight_mode_ not found",
  });

  driver.send("this is not json");
  driver.send("");
  assert.equal(await driver.call("is_lightweight_mode"), false);
  assert.equal(driver.stray.length, 1);
  assert.match(driver.stray[0].error, /not JSON/);

  const { code } = await driver.quit();
  assert.equal(code, 0);
});

test("the driver lists its commands and refuses to run outside a test home", () => {
  const names = execFileSync(driverPath(), ["--list-commands"], { encoding: "utf8" }).trim().split("\n");
  assert.ok(names.includes("is_lightweight_mode"));
  assert.equal(new Set(names).size, names.length);

  const env = { ...process.env };
  delete env.QUILVANE_TEST_HOME;
  assert.throws(() => execFileSync(driverPath(), [], { env, stdio: "pipe" }), /status 2|QUILVANE_TEST_HOME/);
});
