// A tool that writes its own file while switches run: every key it wrote is still somewhere afterwards, in the
// file or in the provider that took the file in, however its writes fell between a switch's reading and its
// rename.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";

import { Driver } from "./support/driver.mjs";
import { failoverByTheProxy, KillHome, takeoverTools } from "./support/kill_loop.mjs";
import { withoutExchange } from "./support/no_exchange.mjs";
import { logText, rewriter, toldNoExchange, toldOvertaken, watcher } from "./support/race_tool.mjs";

const switches = Number(process.env.QUILVANE_RACE_SWITCHES ?? 100);

/**
 * The file systems the switches write on: this one, which exchanges two names in one step, one that cannot
 * (`withoutExchange`), and one that makes no hard links either.
 */
const fileSystems = {
  "": () => ({}),
  " on a file system that cannot exchange": withoutExchange,
  " on a file system that cannot exchange nor link": () => withoutExchange({ links: false }),
};

/**
 * Each tool's file, with what the user wrote in it by hand, which outlives every switch; `every` for the tools
 * switched every way, the others by the window's command.
 */
const cases = [
  { app: "claude", file: ".claude/settings.json", language: "json", own: ["Bash(ls)", "myOwnKey"], every: true },
  { app: "codex", file: ".codex/config.toml", language: "toml", own: ["model_verbosity"], every: true },
  { app: "gemini", file: ".gemini/settings.json", language: "json", own: ["Dracula"], every: true },
  { app: "claude-desktop", file: ".config/Claude-3p/claude_desktop_config.json", language: "json", own: ['"mine"'] },
  { app: "grokbuild", file: ".grok/config.toml", language: "toml", own: ["# my Grok notes"] },
  { app: "opencode", file: ".config/opencode/opencode.json", language: "json", own: ["night"] },
  { app: "openclaw", file: ".openclaw/openclaw.json", language: "json5", own: ["// my OpenClaw setup"] },
  { app: "hermes", file: ".hermes/config.yaml", language: "yaml", own: ["# my Hermes setup"] },
  { app: "pi", file: ".pi/agent/models.json", language: "json", own: ["hand_value"] },
];

/**
 * The ways a switch is made: the window's command, a click in the tray, whose work runs on a worker outside
 * any command, and the proxy's failover under takeover, made again each time from the provider that is down
 * (`failoverByTheProxy`); answers the refusal's text, if any.
 */
const ways = {
  "failover by the proxy": async (driver, app, id, prepared) => (await failoverByTheProxy(driver, prepared, app)).error,
  command: async (driver, app, id) => {
    const answer = await driver.request({ command: "switch_provider", args: { app, id } });
    return "error" in answer ? `[${answer.kind}] ${answer.error}` : undefined;
  },
  "tray click": async (driver, app, id) => {
    const told = (event) => (event.event === "provider-switched" || event.event === "tray-action-refused") && event.payload.appType === app && event.payload.providerId === id;
    const seen = driver.events.length;
    await driver.shell("tray_click", { item: `${app}_${id}` });
    for (;;) {
      const event = driver.events.slice(seen).find(told);
      if (event) return event.event === "tray-action-refused" ? event.payload.error : undefined;
      await new Promise((done) => setTimeout(done, 5));
    }
  },
};

/** The commands that write the current provider's files anew without a switch, each made in place of one. */
const rewrites = {
  "the sync of the current files": async (driver) => {
    const answer = await driver.request({ command: "sync_current_providers_live", args: {} });
    return "error" in answer ? `[${answer.kind}] ${answer.error}` : undefined;
  },
  // With Codex's official provider current (`official`), whose files depend on the setting.
  "the unified history turned over": async (driver) => {
    const settings = await driver.call("get_settings");
    const answer = await driver.request({ command: "save_settings", args: { settings: { ...settings, unifyCodexSessionHistory: !settings.unifyCodexSessionHistory, unifyCodexMigrateExisting: false } } });
    return "error" in answer ? `[${answer.kind}] ${answer.error}` : undefined;
  },
  // On at one turn, off at the next: each writes the tool's files, the takeover's start and its give-back.
  "the takeover turned on and off": async (driver, app) => {
    const { [app]: taken } = await driver.call("get_proxy_takeover_status");
    const answer = await driver.request({ command: "set_proxy_takeover_for_app", args: { appType: app, enabled: !taken } });
    return "error" in answer ? `[${answer.kind}] ${answer.error}` : undefined;
  },
};

// Each tool, way and file system with a tool that writes every 10 to 40 ms, and the window's command with one
// that writes every millisecond, for every tool's file; and each tool's files written anew from the current
// provider, Codex's with its official provider current too.
const runs = [];
for (const [system, env] of Object.entries(fileSystems)) {
  for (const { app, file, language, own, every } of cases) {
    for (const [way, switchTo] of Object.entries(ways)) {
      if (every || way === "command") runs.push({ app, file, language, own, every, way, switchTo, system, env, pause: "slow" });
    }
    runs.push({ app, file, language, own, every, way: "command", switchTo: ways.command, system, env, pause: "fast" });
  }
}
for (const { app, file, language, own } of cases.filter((each) => each.every)) {
  const way = "the sync of the current files";
  runs.push({ app, file, language, own, way, switchTo: rewrites[way], system: "", env: fileSystems[""], pause: "slow" });
}
// The takeover on every file system, with the tool writing the file the takeover points at the proxy
// (Gemini CLI's `.env`, its `settings.json` being left alone): each turn writes it, so the log says there
// too that the exchange is not available.
const takenOver = { gemini: { file: ".gemini/.env", language: "env", own: ["# my Gemini notes", "MY_OWN=1"] } };
for (const [system, env] of Object.entries(fileSystems)) {
  for (const { app, file, language, own } of cases.filter((each) => takeoverTools.includes(each.app)).map((each) => ({ ...each, ...takenOver[each.app] }))) {
    const way = "the takeover turned on and off";
    runs.push({ app, file, language, own, every: true, way, switchTo: rewrites[way], system, env, pause: "slow" });
  }
}
for (const way of ["the sync of the current files", "the unified history turned over"]) {
  runs.push({ app: "codex", file: ".codex/config.toml", language: "toml", way, switchTo: rewrites[way], system: "", env: fileSystems[""], pause: "slow", official: true });
}
// Without the exchange, in folders that cannot be watched (the user's inotify instances used up): the log
// says so once, and the files' change times stand in for the watch. What the watch told of a write made in
// the last moment is not told there: the loss is measured by the bench, not held here.
const unwatched = " on a file system that cannot exchange, in folders it cannot watch";
for (const { app, file, language, own, every } of cases.filter((each) => each.every)) {
  for (const pause of ["slow", "fast"]) runs.push({ app, file, language, own, every, way: "command", switchTo: ways.command, system: unwatched, env: () => withoutExchange({ watch: false }), pause });
}

/** How many times the program's log says a folder cannot be watched. */
const toldUnwatched = (home) => (logText(home).match(/inotify/g) ?? []).length;

for (const { app, file, language, own = [], every, way, switchTo, system, env, pause, official } of runs) {
  const writer = pause === "fast" ? "a tool writing every millisecond" : "the tool";
  const during = way in rewrites ? `${way}${official ? " with the official provider current" : ""}, ${switches} times` : `${switches} switches by ${way}`;
  const named = system ? ", and its name is never missing" : "";
  test(`${app}: what ${writer} writes to ${file} during ${during}${system} is never lost${named}`, { timeout: 300000 }, async (t) => {
    const prepared = await KillHome.prepare();
    const { home } = prepared;
    let driver;
    let tool;
    let looking;
    try {
      driver = await Driver.start({ home, env: env() });
      if (official) {
        await driver.call("ensure_codex_official_provider");
        await driver.call("switch_provider", { app, id: "codex-official" });
      }
      tool = spawn(process.execPath, ["--input-type=module", "-e", rewriter, join(home, file), language, pause], { stdio: ["pipe", "pipe", "inherit"] });
      // Without the exchange, the name is looked at at every moment too.
      looking = system ? spawn(process.execPath, ["--input-type=module", "-e", watcher, join(home, file)], { stdio: ["pipe", "pipe", "inherit"] }) : undefined;
      const looked = looking ? new Promise((done) => createInterface({ input: looking.stdout }).on("line", (line) => done(JSON.parse(line)))) : Promise.resolve({ looks: 0, missing: 0 });
      const written = [];
      const seen = new Set();
      let missing = 0;
      createInterface({ input: tool.stdout }).on("line", (line) => {
        const { n, found, missing: none } = JSON.parse(line);
        if (none) {
          ++missing;
          return;
        }
        written.push(n);
        for (const k of found) seen.add(Number(k));
      });
      let exited = false;
      const ended = new Promise((done) => tool.on("exit", done)).then(() => (exited = true));
      const refused = [];
      const ids = ["default", "p2", "p3"];
      // The turns go on until the tool has written between enough of them, however fast the build makes them.
      let turns = 0;
      for (; turns < switches || (written.length <= switches / 4 && !exited); ++turns) {
        // Refusing a switch with the reason loses nothing; a refusal for another reason is a fault.
        const error = await switchTo(driver, app, ids[turns % ids.length], prepared);
        if (error !== undefined) refused.push(error);
      }
      tool.stdin.end("stop\n");
      looking?.stdin.end("stop\n");
      await ended;
      const seenMissing = await looked;
      assert.ok(written.length > switches / 4, `the tool wrote ${written.length} times`);
      // The shared part of a tool's files goes into its snippet as a switch leaves a provider; under takeover
      // the files the Quit gives back hold what was written into them meanwhile.
      const stored = JSON.stringify([await driver.call("get_providers", { app }), await driver.call("get_common_config_snippet", { appType: app })]);
      await driver.quit();
      const text = readFileSync(join(home, file), "utf8");
      const lost = written.filter((n) => !seen.has(n) && !new RegExp(`tool_write_${n}\\b`).test(text) && !stored.includes(`tool_write_${n}"`) && !stored.includes(`tool_write_${n} `));
      const overtaken = toldOvertaken(home);
      t.diagnostic(`${written.length} tool writes, ${lost.length} lost; ${refused.length} of ${turns} switches refused with the reason; ${missing} reads found no file${looking ? `; the name missing at ${seenMissing.missing} of ${seenMissing.looks} looks` : ""}; ${overtaken.length} told overtaken`);
      for (const line of overtaken) t.diagnostic(line);
      // Where a switch writes the file (an additive tool's switch to a provider its file lists writes nothing).
      if (system && every) assert.equal(toldNoExchange(home), 1, "the log says once that the exchange is not available");
      if (system) assert.ok(toldNoExchange(home) <= 1, "the log says at most once that the exchange is not available");
      // With the exchange no write is lost. Without it the design leaves one moment, a write made wholly
      // between the last look at the folder and the rename, whose write the log tells: every write lost is
      // told (the rate is measured by `bench/app/tool-write-race-bench.mjs`).
      if (system === unwatched) assert.equal(toldUnwatched(home), 1, "the log says once that the folder cannot be watched");
      else if (system) assert.ok(lost.length <= overtaken.length, `${lost.length} of ${written.length} tool writes lost, ${overtaken.length} told`);
      else assert.deepEqual(lost, [], `${lost.length} of ${written.length} tool writes lost`);
      assert.equal(missing, 0, `${missing} reads of the tool found no file`);
      assert.equal(seenMissing.missing, 0, `the name was missing at ${seenMissing.missing} of ${seenMissing.looks} looks`);
      if (looking) assert.ok(seenMissing.looks > written.length, `the watcher looked ${seenMissing.looks} times`);
      for (const mine of own) assert.ok(text.includes(mine), `the user's "${mine}" is gone from ${file}`);
      // OpenClaw's writer refuses a file changed since it read it, with the reason.
      const changedOnDisk = /^\[file_changed_outside\].*changed on disk/;
      assert.deepEqual(refused.filter((error) => !/while it was being written|写入期间/.test(error) && !changedOnDisk.test(error)), []);
      // The window is told which file kept changing, in its own words. A switch refused so may find a file it
      // had already written changing too as it takes its change back out: the answer then names the files
      // left as they are, each for the same reason.
      const keptChanging = (error) =>
        /^\[(file_kept_changing|localized)\]/.test(error) ||
        (/^\[files_not_restored\]/.test(error) && error.slice(error.indexOf("]") + 1).split("; ").every((part) => /while it was being written|写入期间/.test(part)));
      if (way === "command") assert.deepEqual(refused.filter((error) => !keptChanging(error) && !changedOnDisk.test(error)), []);
      // A tool that writes every millisecond changes the file within nearly every switch's write, which
      // takes longer than that to read, lay over and make durable: those are refused with the reason (on a
      // loaded machine all of them), and lose nothing. A tool that writes as the tools do leaves most through.
      if (pause !== "fast") assert.ok(refused.length < turns / 2, `${refused.length} of ${turns} switches refused`);
    } finally {
      tool?.kill("SIGKILL");
      looking?.kill("SIGKILL");
      driver?.process.kill("SIGKILL");
      await prepared.remove();
    }
  });
}
