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

  assert.deepEqual(await driver.request({ command: "set_log_config", args: {} }), {
    id: 3,
    error: "invalid args `config` for command `set_log_config`: command set_log_config missing required key config",
  });
  const wrongType = await driver.request({ command: "set_log_config", args: { config: 5 } });
  assert.match(wrongType.error, /^invalid args `config` for command `set_log_config`: invalid type: integer `5`/);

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

test("settings survive a restart, and a quit waits for the answers already asked for", async () => {
  const first = await Driver.start();
  await first.call("set_log_config", { config: { enabled: true, level: "debug" } });
  const settings = await first.call("get_settings");
  settings.language = "zh";
  assert.equal(await first.call("save_settings", { settings }), true);
  // Asked and quit at once: the answer still comes.
  const pending = first.call("get_log_config");
  first.process.stdin.end();
  assert.deepEqual(await pending, { enabled: true, level: "debug" });
  assert.equal((await first.exited).code, 0);

  const second = await Driver.start({ home: first.home });
  assert.deepEqual(await second.call("get_log_config"), { enabled: true, level: "debug" });
  assert.equal((await second.call("get_settings")).language, "zh");
  await second.quit();
});

test("the small application commands reach the shell", async () => {
  const driver = await Driver.start();
  assert.equal(await driver.call("open_external", { url: "example.com/docs" }), true);
  assert.equal(await driver.call("open_external", { url: "HTTPS://example.com" }), true);
  assert.equal(await driver.call("copy_text_to_clipboard", { text: "sk-copied" }), true);
  assert.equal(await driver.call("set_window_theme", { theme: "Dark" }), null);
  assert.equal(await driver.call("set_window_theme", { theme: "dark" }), null);
  assert.equal(await driver.call("is_portable_mode"), false);
  assert.deepEqual(
    driver.shellLines.map((line) => line.url ?? line.text ?? line.theme),
    ["https://example.com/docs", "https://HTTPS://example.com", "sk-copied", "system", "dark"],
  );
  await driver.quit();
});
