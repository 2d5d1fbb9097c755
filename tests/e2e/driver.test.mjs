import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, driverPath } from "./support/driver.mjs";

test("the driver answers commands, refuses what it cannot read, and goes on", async () => {
  const driver = await Driver.start();
  assert.equal(await driver.call("is_lightweight_mode"), false);

  // A failure is told as a kind of the core's table with its parameters, its text beside.
  assert.deepEqual(await driver.request({ command: "is_lightweight_mode_" }), {
    id: 2,
    error: "Command is_lightweight_mode_ not found",
    kind: "command_not_found",
    params: { command: "is_lightweight_mode_" },
  });

  assert.deepEqual(await driver.request({ command: "set_log_config", args: {} }), {
    id: 3,
    error: "invalid args `config` for command `set_log_config`: command set_log_config missing required key config",
    kind: "failed",
    params: {},
  });
  const wrongType = await driver.request({ command: "set_log_config", args: { config: 5 } });
  assert.match(wrongType.error, /^invalid args `config` for command `set_log_config`: invalid type: integer `5`/);

  // JSON text that holds a key twice does not read as one value, wherever in the arguments the key repeats.
  const sentAsText = (id, command, args) => {
    const answered = new Promise((done) => driver.pending.set(id, { done }));
    driver.send(`{"id":${id},"command":"${command}","args":${args}}`);
    return answered;
  };
  const repeats = [
    ["set_log_config", '{"config":{"level":"debug","level":"warn"}}', "config", "level"],
    ["set_log_config", '{"config":{"level":"debug"},"config":{"level":"warn"}}', "config", "config"],
    ["save_settings", '{"settings":{"visibleApps":{"pi":true,"pi":false}}}', "settings", "pi"],
    ["is_lightweight_mode", '{"ignored":1,"ignored":2}', null, null],
  ];
  for (const [index, [command, args, argument, key]] of repeats.entries()) {
    const answer = await sentAsText(900 + index, command, args);
    if (argument === null) {
      assert.ok(!("error" in answer), `${command} ${args}: ${answer.error}`);
    } else {
      assert.deepEqual(answer, {
        id: 900 + index,
        error: `invalid args \`${argument}\` for command \`${command}\`: duplicate field \`${key}\``,
        kind: "failed",
        params: {},
      });
    }
  }
  assert.deepEqual(await driver.call("get_log_config"), { enabled: true, level: "info" });

  driver.send("this is not json");
  driver.send("");
  assert.equal(await driver.call("is_lightweight_mode"), false);
  assert.equal(driver.stray.length, 1);
  assert.match(driver.stray[0].error, /not JSON/);

  const { code } = await driver.quit();
  assert.equal(code, 0);
});

test("the programs print their usage when asked, and the driver refuses a flag it does not know", () => {
  const program = join(driverPath(), "..", "quilvane");
  for (const [path, args, status, said] of [
    [driverPath(), ["--help"], 0, /--list-commands[^]*--list-command-effects[^]*QUILVANE_TEST_HOME/],
    [driverPath(), ["--list-comands"], 2, /usage: quilvane-driver/],
    [program, ["--help"], 0, /usage: quilvane \[--version\] \[quilvane:\/\/\S+\]/],
    [program, ["-h"], 0, /usage: quilvane/],
  ]) {
    const run = spawnSync(path, args, { encoding: "utf8", env: { ...process.env, DISPLAY: "" } });
    assert.equal(run.status, status, `${args} of ${path}: ${run.stderr}`);
    assert.match(status === 0 ? run.stdout : run.stderr, said);
  }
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

test("folders open in the file manager and are picked in the shell's folder picker", async () => {
  const driver = await Driver.start();
  const shellLine = async (verb) => {
    for (let tries = 0; tries < 100; tries++) {
      const index = driver.shellLines.findIndex((line) => line.shell === verb);
      if (index >= 0) return driver.shellLines.splice(index, 1)[0];
      await new Promise((done) => setTimeout(done, 100));
    }
    throw new Error(`no ${verb} line`);
  };
  const pick = async (defaultPath, answer) => {
    // The refusal is taken as soon as it comes, which may be before the shell's answer is.
    const picked = driver.call("pick_directory", defaultPath === undefined ? {} : { defaultPath }).catch((error) => error.message);
    const asked = await shellLine("pick_folder");
    assert.equal((await driver.shell("folder", answer)).ok, null);
    return { start: asked.start, picked: await picked };
  };
  try {
    assert.equal(await driver.call("open_config_folder", { app: "gemini" }), true);
    const opened = await shellLine("open_folder");
    assert.equal(opened.path, join(driver.home, ".gemini"));
    assert.ok(statSync(opened.path).isDirectory());

    assert.deepEqual(await pick("  /srv/work ", { path: "/srv/chosen" }), { start: "/srv/work", picked: "/srv/chosen" });
    assert.deepEqual(await pick("   ", {}), { start: null, picked: null });
    assert.deepEqual(await pick(undefined, { url: "file:///srv/a%20b" }), { start: null, picked: "/srv/a b" });
    assert.deepEqual(await pick(undefined, { path: "\\\\?\\C:\\Users\\x" }), { start: null, picked: "C:\\Users\\x" });
    assert.match((await pick(undefined, { url: "sftp://host/srv" })).picked, /^解析选择的目录失败: /);
    assert.equal((await pick(undefined, { error: "no portal" })).picked, "弹出目录选择器失败: no portal");
    assert.match((await driver.shell("folder", { path: "/x" })).error, /no folder picker/);
  } finally {
    await driver.quit();
  }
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
    ["https://example.com/docs", "https://example.com", "sk-copied", "system", "dark"],
  );
  await driver.quit();
});
