// The runs that cut the commands of the kill table short, in a `KillHome`: at every step by which a change
// reaches the disk (each write, fsync, rename, unlink and commit, counted by the driver), in one home or in
// several at once, or at random moments of a few commands sent at once. Before each command the user edits
// every tool's files (under takeover in the file pointing at the proxy); after each kill the user or the tool
// edits them again while the program is down, the driver starts again and every invariant of
// `kill_checks.mjs` is checked. Also the column of files over the read limit, which no command, start or Quit
// may write over. The table's home, rows and checks are passed on from here to the tests.
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

import { Driver, takeUnplannedWrites, unplannedLog } from "./driver.mjs";
import { ownFilesOf } from "./command_recipes.mjs";
import { checkAfterRestart } from "./kill_checks.mjs";
import { allTools, editEveryToolByHand, editWhileDown, KillHome, random, read, takeoverTools } from "./kill_home.mjs";
import { knownFaults, writingCommands } from "./kill_rows.mjs";
import { withoutExchange } from "./no_exchange.mjs";

export { checkAfterRestart } from "./kill_checks.mjs";
export { allTools, editEveryToolByHand, editWhileDown, KillHome, random, takeoverTools, tools } from "./kill_home.mjs";
export { everyRun, failoverByTheProxy, knownFaults, notYetInTheLoop, proxyRequests, unplacedWritingCommands, writingCommands } from "./kill_rows.mjs";

/** More than a settings file is read to (8 MiB). */
const overTheLimit = 9 << 20;
const padding = "x".repeat(overTheLimit);
/** Each tool's settings files padded past the read limit, in each file's own language. */
const padJson = (text) => text.replace(/^\{/m, `{\n  "qv_padding": "${padding}",`);
const padLines = (text) => `${text.replace(/\n?$/, "\n")}# ${padding}\n`;
const paddedFiles = {
  ".claude/settings.json": padJson,
  ".config/Claude-3p/claude_desktop_config.json": padJson,
  ".codex/config.toml": padLines,
  ".gemini/settings.json": padJson,
  ".gemini/.env": padLines,
  ".grok/config.toml": padLines,
  ".config/opencode/opencode.json": padJson,
  ".openclaw/openclaw.json": padJson,
  ".hermes/config.yaml": padLines,
  ".pi/agent/models.json": padJson,
};

/**
 * The column of files over the read limit: every tool's settings files padded past it, then each row sent
 * (under takeover, with `taken`, the four tools taken over first), a start and a Quit: no file the program
 * could not read is written over, removed or renamed, and a refusal that names one says it is over the limit.
 * Gives the broken cells.
 */
export async function runOverTheReadLimit({ prepared, rows, taken, log = () => {} }) {
  const { home } = prepared;
  const broken = [];
  let driver = await Driver.start({ home });
  const kept = {};
  try {
    for (const app of takeoverTools) await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: taken });
    for (const [path, pad] of Object.entries(paddedFiles)) {
      kept[path] = read(home, path);
      writeFileSync(join(home, path), pad(kept[path]));
    }
    const padded = Object.fromEntries(Object.keys(paddedFiles).map((path) => [path, read(home, path)]));
    const check = (what) => {
      for (const [path, text] of Object.entries(padded)) {
        const now = existsSync(join(home, path)) ? readFileSync(join(home, path), "utf8") : undefined;
        if (now !== text) broken.push(`${what}${taken ? " under takeover" : ""}: ${path}, over the read limit, is ${now === undefined ? "gone" : `${now.length} bytes now`}`);
      }
    };
    for (const row of rows) {
      // A set-up that writes the tools' files is refused with them over the limit, as its command is.
      await row.before?.(driver, prepared)?.catch(() => {});
      const answer = await row.send(driver, prepared);
      await row.after?.(driver, prepared)?.catch(() => {});
      if ("error" in answer && /qv_padding|x{100}/.test(answer.error)) broken.push(`${row.name}: the refusal quotes the file: ${answer.error.slice(0, 200)}`);
      check(row.name);
      log(row.name, broken);
    }
    await driver.quit();
    driver = await Driver.start({ home });
    check("the start");
    await driver.quit();
    check("the Quit");
  } finally {
    driver.process.kill("SIGKILL");
    for (const [path, text] of Object.entries(kept)) writeFileSync(join(home, path), text);
  }
  return broken;
}

/**
 * Sends a command (`send` makes its request) on a driver armed to die at `step`; answers `{ killed: true }`
 * if it died before its answer, else `{ answer }`. With `offTheWriter` the steps of the threads that write
 * beside the commands (the database writer, the timers' upkeep) are not counted, so that each step of a
 * command is reached in every run.
 */
export async function cutShort(driver, send, step, offTheWriter = false) {
  // A command may still be on its way in when the process is gone.
  driver.process.stdin.on("error", () => {});
  // The start's own work (taking the flagged tools over again) may reach the step before the answer comes.
  const armed = await Promise.race([driver.shell("kill_at_step", { step, off_the_writer: offTheWriter }).then(() => true), driver.exited.then(() => false)]);
  if (!armed) return { killed: true };
  const answered = send().then((answer) => ({ answer }));
  return await Promise.race([answered, driver.exited.then(() => ({ killed: true }))]);
}

/**
 * A command cut short at one of its own steps: sent once with its steps counted (off the threads that write
 * beside the commands), then again on the same driver, armed to die at the step `pick` chooses of those.
 * Where the second answers instead, its steps were not those counted: that fails at once, with both.
 */
export async function cutAtCountedStep(driver, send, pick) {
  await driver.shell("kill_at_step", { step: -1, off_the_writer: true });
  const first = await send();
  if ("error" in first) throw new Error(`the command to count is refused: ${first.error}`);
  const counted = (await driver.shell("write_steps")).ok;
  const step = pick(counted);
  const outcome = await cutShort(driver, send, step, true);
  // A driver gone meanwhile died at the step after its answer: that is cut short too.
  const seen = outcome.killed ? null : await Promise.race([driver.shell("write_steps"), driver.exited.then(() => null)]);
  if (!seen) return await driver.exited;
  driver.process.kill("SIGKILL");
  await driver.exited;
  const answer = "error" in outcome.answer ? `refused (${outcome.answer.error})` : "answered";
  throw new Error(`the command ${answer} before step ${step} of those counted:\n  counted: ${counted.join(", ")}\n  made:    ${seen.ok.join(", ")}`);
}

/**
 * The kill-at-every-step run: each of `runs` is a row of the table and a takeover state (`taken`: the four
 * tools taken over, or none). Its command is cut short at its first step, then its second, and so on until it
 * answers before its step is reached. After each kill the driver starts again and every invariant is checked.
 * A run with `offTheWriter` counts the command's steps alone, without those written beside it; one with
 * `noExchange` runs on a file system that cannot exchange two names (`withoutExchange`).
 */
export async function runKillAtEveryStep({ prepared, runs, log = () => {}, figures = { kills: 0, commands: 0, steps: {}, broken: [], refused: [] } }) {
  const { home } = prepared;
  for (const { row, taken, offTheWriter, noExchange } of runs) {
    ++figures.commands;
    // The command's driver and the one started after its kill note here what they wrote as given, outside a
    // laid-over plan: nothing, in any cell.
    const writesLog = unplannedLog();
    const env = { ...(noExchange ? withoutExchange() : {}), QUILVANE_TEST_UNPLANNED_WRITES: writesLog };
    const name = `${row.name}${taken ? " under takeover" : ""}${noExchange ? " without the exchange" : ""}`;
    const asGiven = (cell) => {
      for (const path of takeUnplannedWrites(writesLog, home, [...ownFilesOf({ home }), ...prepared.ownFiles])) figures.broken.push(`${name}, ${cell}: wrote ${path} as given`);
    };
    for (let step = 0; ; ++step) {
      const driver = await Driver.start({ home, env });
      // A driver that ends before the command is armed is told, not waited for.
      // Setting the state waits for the start to take the flagged tools over again, which the hand edits
      // are made after, in the files it points at the proxy.
      const ready = await Promise.race([
        (async () => {
          for (const app of takeoverTools) await driver.request({ command: "set_proxy_takeover_for_app", args: { appType: app, enabled: taken } });
          await row.before?.(driver, prepared);
          return await editEveryToolByHand(driver, prepared);
        })(),
        driver.exited.then(() => false),
      ]);
      if (ready?.mine && row.chooses) ready.mine[row.chooses.app] = row.chooses.id;
      if (!ready) {
        const { code, signal } = await driver.exited;
        figures.broken.push(`${name}, before step ${step}: the driver ended (${code ?? signal}): ${driver.stderr.slice(-500)}`);
        break;
      }
      const outcome = await cutShort(driver, () => row.send(driver, prepared), step, offTheWriter);
      // A command that answered may still be killed by a step after its answer (what it leaves to the
      // database's writer): that counts as a kill like any other.
      const seen = outcome.killed ? null : await Promise.race([driver.shell("write_steps"), driver.exited.then(() => null)]);
      if (seen) {
        if ("error" in outcome.answer) figures.refused.push(`${name}: ${outcome.answer.error.slice(0, 200)}`);
        for (const kind of (seen.ok ?? []).map((line) => line.split(" ")[0])) figures.steps[kind] = (figures.steps[kind] ?? 0) + 1;
        if (row.after) {
          // Disarmed first: the step the kill waits for may come in what `after` writes.
          await driver.shell("kill_at_step", { step: -1 });
          await row.after(driver, prepared);
        }
        await driver.quit();
        asGiven(`answered before step ${step}`);
        break;
      }
      await driver.exited;
      ++figures.kills;
      // A tool's file is never missing, whatever step the kill came at.
      if (ready !== true) {
        for (const path of new Set(allTools.flatMap((app) => ready.edited[app]))) if (!existsSync(join(home, path))) figures.broken.push(`${name}, killed at step ${step}: ${path} is missing`);
      }
      // By the user at even steps, by the tool at odd ones (without the exchange, a tool that takes a missing
      // file as empty).
      const byTheTool = step % 2 === 1;
      const down = ready !== true;
      const hand = ready === true ? undefined : down ? editWhileDown(prepared, ready, byTheTool, noExchange) : ready;
      const restarted = await Driver.start({ home, env });
      // The check ends the driver with a Quit; one that ends otherwise is told, not waited for.
      const crashed = restarted.exited.then(({ code, signal }) => (code === 0 ? new Promise(() => {}) : [`the driver ended during the check (${code ?? signal}): ${restarted.stderr.slice(-500)}`]));
      // A check that cannot be made (a file that went while it was read) is told against its row.
      const checked = checkAfterRestart(restarted, home, allTools, hand).catch(async (error) => {
        await restarted.quit().catch(() => {});
        return [`the check failed: ${error.stack}`];
      });
      const found = await Promise.race([checked, crashed]);
      const edited = down ? ` (edited while down by ${byTheTool ? "the tool" : "the user"})` : "";
      for (const what of found) figures.broken.push(`${name}, killed at step ${step}${edited}: ${what}`);
      asGiven(`killed at step ${step}${edited}`);
      log(figures);
      if (step > 400) {
        figures.broken.push(`${row.name}: more than 400 steps`);
        break;
      }
    }
    rmSync(dirname(writesLog), { recursive: true, force: true });
  }
  return figures;
}


/**
 * `kills` rounds on one home: start, send a few commands of the table at once, kill the driver at a random
 * moment, start again and check. Gives the figures and every broken invariant with the round and seed.
 */
export async function runKillLoop({ seed, kills, prepared, log = () => {} }) {
  const rng = random(seed);
  // The takeover state moves with what the rows do: a command with a known fault stays out in both.
  // A row whose `after` puts the home back for the rows after it stays out too: the kill would cut that short.
  const rows = writingCommands().filter((row) => !row.after && !knownFaults.some((known) => known.command === row.command));
  const { home } = prepared;
  const figures = { kills: 0, operations: 0, answered: 0, broken: [] };
  for (let round = 0; round < kills; ++round) {
    const driver = await Driver.start({ home });
    driver.process.stdin.on("error", () => {});
    const count = 1 + rng.int(5);
    const picked = Array.from({ length: count }, () => rng.pick(rows));
    // The hand edits are made once the start has taken the flagged tools over again, which setting a
    // tool's takeover as it is waits for.
    const hand = await Promise.race([
      (async () => {
        const status = await driver.call("get_proxy_takeover_status");
        for (const app of takeoverTools) await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: status[app] === true });
        for (const row of picked) await row.before?.(driver, prepared);
        return editEveryToolByHand(driver, prepared);
      })(),
      driver.exited.then(() => null),
    ]);
    if (!hand) {
      // A driver that ends before the commands are sent is told, not waited for.
      const { code, signal } = await driver.exited;
      figures.broken.push(`round ${round} (seed ${seed}): the driver ended before the commands (${code ?? signal}): ${driver.stderr.slice(-1500)}`);
      continue;
    }
    for (const row of picked) {
      row.send(driver, prepared).then(() => ++figures.answered, () => {});
      if (rng.next() < 0.5) await new Promise((done) => setTimeout(done, rng.int(30)));
    }
    figures.operations += count;
    await new Promise((done) => setTimeout(done, rng.int(250)));
    driver.process.kill("SIGKILL");
    await driver.exited;
    ++figures.kills;
    const byTheTool = rng.next() < 0.5;
    const checked = editWhileDown(prepared, hand, byTheTool);
    const restarted = await Driver.start({ home });
    // The check ends the driver with a Quit; one that ends otherwise is told, not waited for.
    const crashed = restarted.exited.then(({ code, signal }) => (code === 0 ? new Promise(() => {}) : [`the driver ended during the check (${code ?? signal}): ${restarted.stderr.slice(-1500)}`]));
    for (const what of await Promise.race([checkAfterRestart(restarted, home, allTools, checked), crashed])) figures.broken.push(`round ${round} (seed ${seed}): ${what}`);
    log(round, figures);
  }
  return figures;
}

/**
 * The kill-at-every-step run in `shards` homes at once, each with its own servers: the runs are dealt out in
 * turn, and all count into one set of figures.
 */
export async function runKillAtEveryStepInShards({ runs, shards = 1, log = () => {} }) {
  const homes = await Promise.all(Array.from({ length: shards }, () => KillHome.prepare()));
  const figures = { kills: 0, commands: 0, steps: {}, broken: [], refused: [] };
  try {
    await Promise.all(homes.map((prepared, shard) => runKillAtEveryStep({ prepared, runs: runs.filter((_, index) => index % shards === shard), log, figures })));
  } finally {
    await Promise.all(homes.map((prepared) => prepared.remove()));
  }
  return figures;
}
