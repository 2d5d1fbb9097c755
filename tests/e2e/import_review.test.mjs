// Settling what an SQL import held back, for each tool whose current provider it can hold: the tools' files
// take only what the settle changes, and keep what was changed in them by hand meanwhile, also when a kill
// cuts the settle short and the next start finishes it. Leaving it out, or settling with nothing waiting,
// changes no file at all.
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { codexConfig, grokConfig } from "./support/taken_over_files.mjs";

const read = (home, path) => {
  try {
    return readFileSync(join(home, path), "utf8");
  } catch {
    return "";
  }
};

const address = (key) => `https://${key}.example`;

// Each tool: its files, a provider with a key (at an address of its own), what the files name now, and an
// edit by hand that no provider holds (the file, its text, and what shows it is there).
const tools = [
  {
    app: "claude",
    files: [".claude/settings.json"],
    provider: (key) => ({ env: { ANTHROPIC_AUTH_TOKEN: key, ANTHROPIC_BASE_URL: address(key) } }),
    live: (home) => {
      const env = JSON.parse(read(home, ".claude/settings.json")).env ?? {};
      return { key: env.ANTHROPIC_AUTH_TOKEN, url: env.ANTHROPIC_BASE_URL };
    },
    edit: (home) => {
      const settings = JSON.parse(read(home, ".claude/settings.json"));
      settings.permissions = { allow: ["Bash(ls:*)"] };
      return [".claude/settings.json", JSON.stringify(settings, null, 2), /Bash\(ls:\*\)/];
    },
  },
  {
    app: "codex",
    files: [".codex/config.toml", ".codex/auth.json"],
    provider: (key) => ({ auth: { OPENAI_API_KEY: key }, config: codexConfig(`${address(key)}/v1`) }),
    live: (home) => {
      const config = read(home, ".codex/config.toml");
      const auth = read(home, ".codex/auth.json");
      const bearer = /experimental_bearer_token = "(.*)"/.exec(config)?.[1];
      return { key: bearer ?? (auth ? JSON.parse(auth).OPENAI_API_KEY : undefined), url: /base_url = "(.*)"/.exec(config)?.[1]?.replace(/\/v1$/, "") };
    },
    edit: (home) => [".codex/config.toml", `${read(home, ".codex/config.toml")}\n[projects."/tmp/hand"]\ntrust_level = "trusted"\n`, /\[projects\."\/tmp\/hand"\]\ntrust_level = "trusted"/],
  },
  {
    app: "gemini",
    files: [".gemini/.env", ".gemini/settings.json"],
    provider: (key) => ({ env: { GEMINI_API_KEY: key, GOOGLE_GEMINI_BASE_URL: address(key) }, config: {} }),
    live: (home) => {
      const env = read(home, ".gemini/.env");
      return { key: /GEMINI_API_KEY=(.*)/.exec(env)?.[1], url: /GOOGLE_GEMINI_BASE_URL=(.*)/.exec(env)?.[1] };
    },
    edit: (home) => [".gemini/.env", `${read(home, ".gemini/.env").trimEnd()}\nHAND_SET=1\n`, /HAND_SET=1/],
  },
  {
    app: "grokbuild",
    files: [".grok/config.toml"],
    provider: (key) => ({ config: grokConfig(key, `${address(key)}/v1`) }),
    live: (home) => {
      const config = read(home, ".grok/config.toml");
      return { key: /api_key = "(.*)"/.exec(config)?.[1], url: /base_url = "(.*)"/.exec(config)?.[1]?.replace(/\/v1$/, "") };
    },
    edit: (home) => [".grok/config.toml", `${read(home, ".grok/config.toml")}\n[hand]\nkept = true\n`, /\[hand\]\nkept = true/],
  },
];

/**
 * The user's provider at "data-key" is exported, then edited to "own-key" on this machine; the export comes
 * back in, and the provider's address differs from this machine's: it is held, the files stay on "own-key".
 */
async function importHoldingTheCurrentProvider(driver, tool, home) {
  await driver.call("add_provider", { app: tool.app, provider: { id: "mine", name: "Mine", settingsConfig: tool.provider("data-key") } });
  await driver.call("switch_provider", { app: tool.app, id: "mine" });
  const exported = join(home, "data.sql");
  await driver.call("export_config_to_file", { filePath: exported });
  await driver.call("update_provider", { app: tool.app, provider: { id: "mine", name: "Mine", settingsConfig: tool.provider("own-key") } });
  await driver.call("import_config_from_file", { filePath: exported });
  const held = (await driver.call("get_import_review")).providers;
  assert.deepEqual(held.map((entry) => [entry.app, entry.id]), [[tool.app, "mine"]]);
  assert.deepEqual(tool.live(home), { key: "own-key", url: address("own-key") });
}

/** Takes the tool over with the proxy on a port of its own, free at the time: the suite's files run side by side. */
async function takeOverOnAnyPort(driver, app) {
  await driver.call("update_proxy_config", { config: { ...(await driver.call("get_proxy_config")), listen_port: 0 } });
  await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
}

/**
 * The home put back as `start` holds it, and the settle sent on a driver armed to die at `step` (after
 * `started`, once the driver is up): true where it answered first, the driver quit.
 */
async function settleKilledAt(home, start, step, started = () => {}) {
  rmSync(home, { recursive: true, force: true });
  cpSync(start, home, { recursive: true });
  const driver = await Driver.start({ home });
  driver.process.stdin.on("error", () => {});
  await started(driver);
  // The start's own writes may reach the step before the answer comes.
  const armed = await Promise.race([driver.shell("kill_at_step", { step }).then(() => true), driver.exited.then(() => false)]);
  const answered = armed && driver.call("settle_import_review", { accept: true }).then(() => true, () => true);
  if (armed && (await Promise.race([answered, driver.exited.then(() => false)]))) {
    await driver.quit();
    return true;
  }
  await driver.exited;
  return false;
}

const snapshot = (tool, home) => Object.fromEntries(tool.files.map((path) => [path, read(home, path)]));

for (const tool of tools) {
  test(`${tool.app}: taking a held provider in changes its files by what the settle changes and keeps a hand edit`, async () => {
    const home = homeWith({});
    const driver = await Driver.start({ home });
    try {
      await importHoldingTheCurrentProvider(driver, tool, home);
      const [path, text, kept] = tool.edit(home);
      writeFileSync(join(home, path), text);
      await driver.call("settle_import_review", { accept: true });
      assert.deepEqual(tool.live(home), { key: "data-key", url: address("data-key") }, "the files follow the data's provider");
      assert.match(read(home, path), kept, "the hand edit stays");
      assert.equal((await driver.call("get_import_review")).providers.length, 0);
    } finally {
      await driver.quit();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test(`${tool.app}: a settle killed at any step is finished by the next start, with the hand edit kept`, async () => {
    const home = homeWith({});
    let driver = await Driver.start({ home });
    let start;
    try {
      await importHoldingTheCurrentProvider(driver, tool, home);
      const [path, text, kept] = tool.edit(home);
      writeFileSync(join(home, path), text);
      await driver.quit();
      // The settle is sent again and again from the data and files as they are now.
      start = mkdtempSync(join(tmpdir(), "quilvane-settle-"));
      for (const file of [".quilvane", ...tool.files]) {
        if (existsSync(join(home, file))) cpSync(join(home, file), join(start, file), { recursive: true });
      }
      for (let step = 0; ; ++step) {
        for (const file of [".quilvane", ...tool.files]) {
          rmSync(join(home, file), { recursive: true, force: true });
          if (existsSync(join(start, file))) cpSync(join(start, file), join(home, file), { recursive: true });
        }
        driver = await Driver.start({ home });
        driver.process.stdin.on("error", () => {});
        // The start's own writes may reach the step before the answer comes.
        const armed = await Promise.race([driver.shell("kill_at_step", { step }).then(() => true), driver.exited.then(() => false)]);
        const answered = armed && driver.call("settle_import_review", { accept: true }).then(() => true, () => true);
        const finished = armed && (await Promise.race([answered, driver.exited.then(() => false)]));
        if (finished) await driver.quit();
        else await driver.exited;
        driver = await Driver.start({ home });
        const waiting = (await driver.call("get_import_review")).providers.length > 0;
        const wanted = waiting ? "own-key" : "data-key";
        assert.deepEqual(tool.live(home), { key: wanted, url: address(wanted) }, `killed at step ${step}: the files follow the data`);
        assert.match(read(home, path), kept, `killed at step ${step}: the hand edit stays`);
        await driver.quit();
        if (finished) break;
        assert.ok(step < 200, "the settle ends");
      }
    } finally {
      await driver.quit().catch(() => {});
      rmSync(home, { recursive: true, force: true });
      if (start) rmSync(start, { recursive: true, force: true });
    }
  });

  test(`${tool.app}: a settle killed at any step, whose provider's address the user changed while the program was down, leaves the files as the user left them`, async () => {
    const home = homeWith({});
    let driver = await Driver.start({ home });
    const start = mkdtempSync(join(tmpdir(), "quilvane-settle-"));
    const hand = "https://hand.example";
    try {
      await importHoldingTheCurrentProvider(driver, tool, home);
      await driver.quit();
      cpSync(home, start, { recursive: true });
      for (let step = 0; ; ++step) {
        if (await settleKilledAt(home, start, step)) break;
        // The user sets the address where the files still hold this machine's.
        let edited = false;
        for (const path of tool.files) {
          const text = read(home, path);
          if (!text.includes(address("own-key"))) continue;
          edited = true;
          writeFileSync(join(home, path), text.replaceAll(address("own-key"), hand));
        }
        driver = await Driver.start({ home });
        const settled = (await driver.call("get_import_review")).providers.length === 0;
        // Neither the user's address is lost nor one provider's key paired with it: the files stay as the user
        // left them, and where the settle had been taken in, the user is told.
        assert.deepEqual(tool.live(home), edited ? { key: "own-key", url: hand } : { key: "data-key", url: address("data-key") }, `killed at step ${step}`);
        if (settled && edited) await driver.waitForEvent("switch-not-finished", (payload) => payload.appType === tool.app, 5000);
        await driver.quit();
        assert.ok(step < 200, "the settle ends");
      }
    } finally {
      await driver.quit().catch(() => {});
      rmSync(home, { recursive: true, force: true });
      rmSync(start, { recursive: true, force: true });
    }
  });

  test(`${tool.app}: taking in the data's current provider, held because this machine's is one the data lacks, switches to it`, async () => {
    const home = homeWith({});
    const driver = await Driver.start({ home });
    try {
      await driver.call("add_provider", { app: tool.app, provider: { id: "mine", name: "Mine", settingsConfig: tool.provider("data-key") } });
      await driver.call("switch_provider", { app: tool.app, id: "mine" });
      const exported = join(home, "data.sql");
      await driver.call("export_config_to_file", { filePath: exported });
      // This machine moved on to a provider the data does not have.
      await driver.call("add_provider", { app: tool.app, provider: { id: "local", name: "Local", settingsConfig: tool.provider("own-key") } });
      await driver.call("switch_provider", { app: tool.app, id: "local" });
      await driver.call("import_config_from_file", { filePath: exported });
      const [held] = (await driver.call("get_import_review")).providers;
      assert.deepEqual([held?.id, held?.current], ["mine", true]);
      assert.equal(tool.live(home).key, "own-key", "meanwhile the files stay on this machine's provider");
      await driver.call("settle_import_review", { accept: true });
      assert.equal(await driver.call("get_current_provider", { app: tool.app }), "mine");
      assert.deepEqual(tool.live(home), { key: "data-key", url: address("data-key") });
    } finally {
      await driver.quit();
      rmSync(home, { recursive: true, force: true });
    }
  });

  test(`${tool.app}: leaving a held provider out, or settling with nothing waiting, changes no file`, async () => {
    const home = homeWith({});
    const driver = await Driver.start({ home });
    try {
      await importHoldingTheCurrentProvider(driver, tool, home);
      const [path, text] = tool.edit(home);
      writeFileSync(join(home, path), text);
      const before = snapshot(tool, home);
      await driver.call("settle_import_review", { accept: false });
      assert.deepEqual(snapshot(tool, home), before);
      await driver.call("settle_import_review", { accept: true });
      assert.deepEqual(snapshot(tool, home), before, "nothing waits any more");
    } finally {
      await driver.quit();
      rmSync(home, { recursive: true, force: true });
    }
  });
}

// Two settings the data brings that this machine lacks, held by the import: in the snippet of each tool that
// has one, in the provider's own settings for Grok Build. Each tool's file holds them as root keys.
const rootJson = (path) => ({
  get: (home, key) => JSON.parse(read(home, path) || "{}")[key],
  set: (text, key, value) => {
    const settings = JSON.parse(text);
    if (value === undefined) delete settings[key];
    else settings[key] = value;
    return JSON.stringify(settings, null, 2);
  },
});
const rootLines = (path, line, pattern) => ({
  get: (home, key) => pattern(key).exec(read(home, path))?.[1],
  set: (text, key, value) => {
    const without = text.replace(new RegExp(`${pattern(key).source}\\n?`, "m"), "");
    return value === undefined ? without : `${line(key, value)}\n${without}`;
  },
});
const tomlRoot = (path) => rootLines(path, (key, value) => `${key} = "${value}"`, (key) => new RegExp(`^${key} = "(.*)"$`, "m"));
const [claude, codex, gemini, grokbuild] = tools;
// A snippet of the tool's from its settings, each a root key; `shared`, two more it holds on this machine too.
const jsonSnippet = (values) => JSON.stringify(values);
const tomlSnippet = (values) => Object.entries(values).map(([key, value]) => `${key} = "${value}"\n`).join("");
const settingTools = [
  { app: claude.app, path: claude.files[0], names: ["held_a", "held_b"], shared: ["shared_a", "shared_b"], snippet: jsonSnippet, ...rootJson(claude.files[0]) },
  { app: codex.app, path: codex.files[0], names: ["held_a", "held_b"], shared: ["shared_a", "shared_b"], snippet: tomlSnippet, ...tomlRoot(codex.files[0]) },
  {
    app: gemini.app,
    path: gemini.files[0],
    names: ["HELD_A", "HELD_B"],
    shared: ["SHARED_A", "SHARED_B"],
    snippet: jsonSnippet,
    ...rootLines(gemini.files[0], (key, value) => `${key}=${value}`, (key) => new RegExp(`^${key}=(.*)$`, "m")),
  },
  { app: grokbuild.app, path: grokbuild.files[0], names: ["held_a", "held_b"], ...tomlRoot(grokbuild.files[0]) },
];

/** The import holds both settings back; the file holds neither when the settle is sent. */
async function importHoldingTwoSettings(driver, tool, home, taken) {
  const own = tools.find((each) => each.app === tool.app).provider("own-key");
  const held = tool.snippet ? own : { config: `held_a = "v-0"\nheld_b = "w-0"\n${own.config}` };
  await driver.call("add_provider", { app: tool.app, provider: { id: "mine", name: "Mine", settingsConfig: held, meta: { commonConfigEnabled: true } } });
  await driver.call("switch_provider", { app: tool.app, id: "mine" });
  const [a, b] = tool.names;
  if (tool.snippet) await driver.call("set_common_config_snippet", { appType: tool.app, snippet: tool.snippet({ [a]: "v-0", [b]: "w-0" }) });
  const exported = join(home, "data.sql");
  await driver.call("export_config_to_file", { filePath: exported });
  if (tool.snippet) await driver.call("set_common_config_snippet", { appType: tool.app, snippet: "" });
  else await driver.call("update_provider", { app: tool.app, provider: { id: "mine", name: "Mine", settingsConfig: own, meta: { commonConfigEnabled: true } } });
  await driver.call("import_config_from_file", { filePath: exported });
  const names = (await driver.call("get_import_review")).variables.map((entry) => entry.name).sort();
  assert.deepEqual(names, tool.names);
  writeFileSync(join(home, tool.path), tool.names.reduce((text, key) => tool.set(text, key, undefined), read(home, tool.path)));
  if (taken) await takeOverOnAnyPort(driver, tool.app);
}

for (const tool of settingTools) {
  for (const taken of [false, true]) {
    test(`${tool.app}${taken ? " under takeover" : ""}: a settle killed at any step and finished by the next start keeps a held setting changed while the program was down`, async () => {
      const home = homeWith({});
      let driver = await Driver.start({ home });
      const start = mkdtempSync(join(tmpdir(), "quilvane-settle-"));
      try {
        await importHoldingTwoSettings(driver, tool, home, taken);
        await driver.quit();
        cpSync(home, start, { recursive: true });
        const [changed, untouched] = tool.names;
        for (let step = 0; ; ++step) {
          if (await settleKilledAt(home, start, step)) break;
          // While the program is down the user sets the first of them in the file (the file the takeover
          // points at the proxy), or the tool does, writing beside it and renaming over it.
          const file = join(home, tool.path);
          const text = tool.set(read(home, tool.path), changed, `mine-${step}`);
          if (step % 2 === 0) writeFileSync(file, text);
          else writeFileSync(`${file}.tool`, text), renameSync(`${file}.tool`, file);
          driver = await Driver.start({ home });
          const settled = (await driver.call("get_import_review")).variables.length === 0;
          // A Quit gives taken-over files back.
          await driver.quit();
          assert.equal(tool.get(home, changed), `mine-${step}`, `killed at step ${step}: the value set while down stays`);
          assert.equal(tool.get(home, untouched), settled ? "w-0" : undefined, `killed at step ${step}: the other setting follows the data`);
          assert.ok(step < 200, "the settle ends");
        }
      } finally {
        await driver.quit().catch(() => {});
        rmSync(home, { recursive: true, force: true });
        rmSync(start, { recursive: true, force: true });
      }
    });
  }
}

/**
 * This machine's snippet and the data's both hold two settings the current provider shares; the data's holds
 * a third, which the import holds back.
 */
async function importHoldingASnippetSetting(driver, tool, home, taken) {
  const own = tools.find((each) => each.app === tool.app).provider("own-key");
  await driver.call("add_provider", { app: tool.app, provider: { id: "mine", name: "Mine", settingsConfig: own, meta: { commonConfigEnabled: true } } });
  await driver.call("switch_provider", { app: tool.app, id: "mine" });
  const [changed, removed] = tool.shared;
  const shared = { [changed]: "s-0", [removed]: "t-0" };
  await driver.call("set_common_config_snippet", { appType: tool.app, snippet: tool.snippet({ ...shared, [tool.names[0]]: "v-0" }) });
  const exported = join(home, "data.sql");
  await driver.call("export_config_to_file", { filePath: exported });
  await driver.call("set_common_config_snippet", { appType: tool.app, snippet: tool.snippet(shared) });
  await driver.call("import_config_from_file", { filePath: exported });
  assert.deepEqual((await driver.call("get_import_review")).variables.map((entry) => entry.name), [tool.names[0]]);
  if (taken) await takeOverOnAnyPort(driver, tool.app);
}

for (const tool of settingTools.filter((each) => each.shared)) {
  for (const taken of [false, true]) {
    test(`${tool.app}${taken ? " under takeover" : ""}: a settle, answered or killed at any step and finished by the next start, keeps the snippet's settings the user changed or removed in the file`, async () => {
      const home = homeWith({});
      let driver = await Driver.start({ home });
      const start = mkdtempSync(join(tmpdir(), "quilvane-settle-"));
      try {
        await importHoldingASnippetSetting(driver, tool, home, taken);
        await driver.quit();
        cpSync(home, start, { recursive: true });
        const [changed, removed] = tool.shared;
        // Before the settle the user changes the first of the two in the file and removes the second (under
        // takeover in the file the takeover points at the proxy, once the start has taken it over again).
        const edit = async (running) => {
          await running.call("set_proxy_takeover_for_app", { appType: tool.app, enabled: taken });
          writeFileSync(join(home, tool.path), tool.set(tool.set(read(home, tool.path), changed, "hand"), removed, undefined));
        };
        for (let step = 0; ; ++step) {
          const answered = await settleKilledAt(home, start, step, edit);
          driver = await Driver.start({ home });
          const settled = (await driver.call("get_import_review")).variables.length === 0;
          // A Quit gives taken-over files back.
          await driver.quit();
          const at = answered ? "answered" : `killed at step ${step}`;
          assert.equal(tool.get(home, changed), "hand", `${at}: the value the user set stays`);
          assert.equal(tool.get(home, removed), undefined, `${at}: the setting the user removed stays removed`);
          assert.equal(tool.get(home, tool.names[0]), settled ? "v-0" : undefined, `${at}: the held setting follows the data`);
          if (answered) break;
          assert.ok(step < 200, "the settle ends");
        }
      } finally {
        await driver.quit().catch(() => {});
        rmSync(home, { recursive: true, force: true });
        rmSync(start, { recursive: true, force: true });
      }
    });
  }
}
