// The damage invariant, on generated tables of random bit flips: a flipped bit anywhere in the database is
// told at start, or leaves data that every read takes as it is (a value that changed but still reads); a
// flipped bit in any file of any tool either leaves a file the tool's reader still takes, or the file is
// left as it was, or a copy of it is kept aside before a write replaces it. Never silent, never replaced
// without a copy. QUILVANE_DAMAGE_SETS sets the number of sets of each table (25 here, 100 for the figures).
import assert from "node:assert/strict";
import { cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { execFileSync } from "node:child_process";

import JSON5 from "json5";
import YAML from "yaml";

import { Driver } from "./support/driver.mjs";
import { allTools, KillHome, random } from "./support/kill_loop.mjs";

const sets = Number(process.env.QUILVANE_DAMAGE_SETS ?? 25);
const seed = Number(process.env.QUILVANE_DAMAGE_SEED ?? 4242);

/** A copy of the prepared home to spoil. */
function copyOf(prepared) {
  const home = mkdtempSync(join(tmpdir(), "quilvane-damage-"));
  cpSync(prepared.home, home, { recursive: true });
  return home;
}

/** Flips `count` random bits of the bytes, anywhere. */
function flip(bytes, rng, count) {
  const spoiled = Buffer.from(bytes);
  for (let i = 0; i < count; ++i) spoiled[rng.int(spoiled.length)] ^= 1 << rng.int(8);
  return spoiled;
}

/** Starts the driver: "told" when a start-up dialog came, "ready", or "ended" when it ended before either. */
async function startTelling(home) {
  const driver = new Driver(home, {});
  const outcome = await new Promise((done) => {
    const look = setInterval(() => {
      if (driver.shellLines.some((line) => line.shell === "dialog")) done("told");
    }, 10);
    driver.ready.then(() => done("ready"), () => {});
    driver.exited.then(() => setTimeout(() => done("ended"), 50));
    const stop = () => clearInterval(look);
    driver.exited.then(stop);
    driver.ready.then(stop, stop);
  });
  return { driver, outcome };
}

/** Every read the window makes of the data; the failures. */
async function failingReads(driver) {
  const failures = [];
  const reads = [
    ...allTools.map((app) => ["get_providers", { app }]),
    ...allTools.map((app) => ["get_current_provider", { app }]),
    ["get_mcp_servers", {}],
    ["get_installed_skills", {}],
    ["get_model_pricing", {}],
    ["get_proxy_config", {}],
    ["get_usage_summary", {}],
    ["get_request_logs", { filters: {}, page: 0, pageSize: 20 }],
    ["get_failover_queue", { appType: "claude" }],
    ["get_proxy_takeover_status", {}],
    ...["claude", "codex", "gemini"].map((app) => ["get_prompts", { app }]),
  ];
  for (const [command, args] of reads) {
    const answer = await driver.request({ command, args });
    if ("error" in answer) failures.push(`${command} ${JSON.stringify(args)}: ${answer.error}`);
  }
  return failures;
}

test("a flipped bit anywhere in the database is told at start or leaves data that every read takes", { timeout: 60000 + sets * 8000 }, async () => {
  const prepared = await KillHome.prepare();
  const rng = random(seed);
  const figures = { told: 0, readable: 0, silent: [] };
  try {
    for (let set = 0; set < sets; ++set) {
      const home = copyOf(prepared);
      try {
        const database = join(home, ".quilvane", "quilvane.db");
        writeFileSync(database, flip(readFileSync(database), rng, 1 + rng.int(8)));
        const { driver, outcome } = await startTelling(home);
        if (outcome === "told") {
          ++figures.told;
          driver.shell("dialog", { choice: "exit" });
          await driver.exited;
          continue;
        }
        if (outcome === "ended") {
          figures.silent.push(`set ${set} (seed ${seed}): the start ended with no word: ${driver.stderr.slice(-600)}`);
          continue;
        }
        const failures = await failingReads(driver);
        await driver.quit();
        // What SQLite's own full check says of the file the program started on.
        let integrity = "ok";
        try {
          integrity = execFileSync("sqlite3", [database, "PRAGMA integrity_check;"], { encoding: "utf8" }).trim();
        } catch (error) {
          integrity = String(error.stderr ?? error.message);
        }
        if (failures.length === 0 && integrity === "ok") ++figures.readable;
        else figures.silent.push(`set ${set} (seed ${seed}): started with no word; ${[...failures, integrity].join("; ").slice(0, 600)}`);
      } finally {
        rmSync(home, { recursive: true, force: true });
      }
    }
  } finally {
    await prepared.remove();
  }
  console.log(`database: ${sets} bit-flip sets, ${figures.told} told at start, ${figures.readable} still read as they are, ${figures.silent.length} silent`);
  assert.deepEqual(figures.silent, []);
  assert.ok(figures.told > 0);
});

/** Each tool file, how the tool's reader takes it (true: it reads), and a command that writes it. */
const json = (text) => JSON.parse(text);
const toolFiles = [
  { app: "claude", file: ".claude/settings.json", reads: json },
  { app: "claude-desktop", file: ".config/Claude-3p/claude_desktop_config.json", reads: json },
  { app: "codex", file: ".codex/auth.json", reads: "program" },
  { app: "codex", file: ".codex/config.toml", reads: "program" },
  { app: "gemini", file: ".gemini/.env", reads: "program" },
  { app: "gemini", file: ".gemini/settings.json", reads: "program" },
  { app: "grokbuild", file: ".grok/config.toml", reads: "program" },
  { app: "opencode", file: ".config/opencode/opencode.json", reads: json },
  { app: "openclaw", file: ".openclaw/openclaw.json", reads: (text) => JSON5.parse(text) },
  { app: "hermes", file: ".hermes/config.yaml", reads: (text) => YAML.parse(text, { strict: true, uniqueKeys: true }) },
  { app: "pi", file: ".pi/agent/models.json", reads: json },
];
const single = new Set(["claude", "claude-desktop", "codex", "gemini", "grokbuild"]);

/** Whether the tool's reader takes the file: not UTF-8 it never does. */
async function readable(entry, driver, bytes) {
  let text;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return false;
  }
  if (entry.reads === "program") return "ok" in (await driver.request({ command: "read_live_provider_settings", args: { app: entry.app } }));
  try {
    entry.reads(text);
    return true;
  } catch {
    return false;
  }
}

/** Copies of the file kept beside it or in the tool's own backups folder, with their bytes. */
function copiesOf(home, file) {
  const folder = dirname(join(home, file));
  const copies = [];
  const base = file.split("/").at(-1);
  for (const name of readdirSync(folder)) if (name.startsWith(`${base}.damaged-`)) copies.push(readFileSync(join(folder, name)));
  if (existsSync(join(folder, "backups"))) for (const name of readdirSync(join(folder, "backups"))) copies.push(readFileSync(join(folder, "backups", name)));
  return copies;
}

test("a flipped bit in any file of any tool leaves a file its reader takes, or the file as it was, or a copy kept aside", { timeout: 60000 + sets * 8000 }, async () => {
  const prepared = await KillHome.prepare();
  const rng = random(seed + 1);
  const figures = { readable: 0, leftAlone: 0, keptAside: 0, silent: [] };
  try {
    for (let set = 0; set < sets; ++set) {
      // Those the tools have: Codex's own writer keeps the key in config.toml, with no auth.json.
      const present = toolFiles.filter((file) => existsSync(join(prepared.home, file.file)));
      const entry = present[set % present.length];
      const home = copyOf(prepared);
      try {
        const path = join(home, entry.file);
        const spoiled = flip(readFileSync(path), rng, 1 + rng.int(4));
        writeFileSync(path, spoiled);
        const driver = await Driver.start({ home });
        let reads;
        try {
          reads = await readable(entry, driver, spoiled);
          // A command that writes the file: a switch, or an edit of a provider the file lists.
          if (single.has(entry.app)) {
            await driver.request({ command: "switch_provider", args: { app: entry.app, id: "p2" } });
          } else {
            const provider = (await driver.call("get_providers", { app: entry.app })).p2;
            if (provider) await driver.request({ command: "update_provider", args: { app: entry.app, provider: { ...provider, name: "p2 again" } } });
          }
        } finally {
          await driver.quit();
        }
        const now = readFileSync(path);
        if (reads) ++figures.readable;
        else if (now.equals(spoiled)) ++figures.leftAlone;
        else if (copiesOf(home, entry.file).some((copy) => copy.equals(spoiled))) ++figures.keptAside;
        else figures.silent.push(`set ${set} (seed ${seed + 1}): ${entry.file} could not be read and was replaced with no copy`);
      } finally {
        rmSync(home, { recursive: true, force: true });
      }
    }
  } finally {
    await prepared.remove();
  }
  console.log(`tool files: ${sets} bit-flip sets, ${figures.readable} still read, ${figures.leftAlone} left as they were, ${figures.keptAside} kept aside, ${figures.silent.length} silent`);
  assert.deepEqual(figures.silent, []);
});

// A home whose configuration folder cannot be written (read-only, or a file in its place) is told in a
// dialog, as the database's failures are, with Retry or Exit; Exit ends the start.
test("a configuration folder that cannot be written is told at start in a dialog", async () => {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  try {
    writeFileSync(join(home, ".quilvane"), "not a folder");
    const { driver, outcome } = await startTelling(home);
    assert.equal(outcome, "told", driver.stderr);
    const dialog = driver.shellLines.find((line) => line.shell === "dialog");
    assert.match(`${dialog.title} ${dialog.message}`, /\.quilvane/);
    driver.shell("dialog", { choice: "exit" });
    assert.notEqual((await driver.exited).code, 0);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

// A file, or a place below one, is refused as the configuration folder, in both languages, and nothing is
// stored; one stored before anyway is told at start as the folder chosen in Settings, and Retry puts the
// setting back and starts in the default folder.
test("a file is refused as the configuration folder, and the start dialog puts a stored one back", async () => {
  const home = mkdtempSync(join(tmpdir(), "quilvane-e2e-"));
  const store = join(home, ".config/com.quilvane.desktop/app_paths.json");
  try {
    writeFileSync(join(home, "notes.txt"), "mine");
    const driver = await Driver.start({ home });
    try {
      for (const path of [join(home, "notes.txt"), join(home, "notes.txt/below")]) {
        const answer = await driver.request({ command: "set_app_config_dir_override", args: { path } });
        assert.equal(answer.kind, "localized", JSON.stringify(answer));
        assert.match(answer.params.en, /was not saved/, path);
        assert.match(answer.params.zh, /未保存/, path);
        assert.equal(await driver.call("get_app_config_dir_override"), null);
      }
      // A folder that is not there yet is made, and stored.
      assert.equal(await driver.call("set_app_config_dir_override", { path: join(home, "made/here") }), true);
      assert.ok(existsSync(join(home, "made/here")));
      assert.equal(await driver.call("set_app_config_dir_override", { path: null }), true);
    } finally {
      await driver.quit();
    }
    assert.equal(readFileSync(join(home, "notes.txt"), "utf8"), "mine");

    writeFileSync(store, JSON.stringify({ app_config_dir_override: join(home, "notes.txt") }));
    const { driver: started, outcome } = await startTelling(home);
    try {
      assert.equal(outcome, "told", started.stderr);
      const dialog = started.shellLines.find((line) => line.shell === "dialog");
      assert.match(dialog.message, /notes\.txt/);
      assert.match(dialog.message, /Settings/);
      started.shell("dialog", { choice: "retry" });
      await started.ready;
      assert.equal(await started.call("get_app_config_dir_override"), null);
      assert.ok(existsSync(join(home, ".quilvane/logs")));
      assert.equal(readFileSync(join(home, "notes.txt"), "utf8"), "mine");
    } finally {
      await started.quit();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
