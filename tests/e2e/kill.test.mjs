// The kill invariant on the table of commands that write: a short run here (scripts/kill-test runs the
// long one), and bursts of edits, switches and reads of several tools sent at once, with the same invariants.
//
// The user edits the files again while the program is down, between the kill and the start (in place, or by
// the tool renaming its own write over the file), with a comment in each file that keeps comments, which must
// be in the files as the start leaves them or in what the program stores of the tool; Codex's and Grok
// Build's other providers keep a comment of their own in their stored text, which the files hold whenever
// that provider is current. A switch cut at each step whose address or key the user changes or removes by
// hand meanwhile is not finished, whether it had reached the file or not, for each tool whose switch writes
// one provider's address and key. The same table is sent with every tool's settings files padded
// past the read limit (`runOverTheReadLimit` of `support/kill_loop.mjs`), then a start and a Quit: none of
// them is written over, removed or renamed. The recipes that turn a tool's takeover or failover on or off
// turn it back (`support/command_recipes.mjs`), so that no row leaves the next start work to do. A command
// the proxy's rows interleave with counts its steps off the threads that write beside the commands (the
// database writer, the timers' upkeep: `offTheWriter`), so that it has the same steps in every run.
// `scripts/kill-test` runs the table in several homes at once (`--shards N`), and on a file system that
// cannot exchange two names (`--without-exchange`, `support/no_exchange.mjs`).
import assert from "node:assert/strict";
import { test } from "node:test";

import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Driver, driverPath } from "./support/driver.mjs";
import {
  checkAfterRestart,
  cutShort,
  editEveryToolByHand,
  editWhileDown,
  everyRun,
  KillHome,
  knownFaults,
  notYetInTheLoop,
  random,
  runKillAtEveryStepInShards,
  runKillLoop,
  runOverTheReadLimit,
  takeoverTools,
  tools,
  unplacedWritingCommands,
  writingCommands,
} from "./support/kill_loop.mjs";

const seed = Number(process.env.QUILVANE_KILL_SEED ?? 20261229);

test("every command that the command table marks as writing is in the kill table, or named as not yet in it", () => {
  const effects = execFileSync(driverPath(), ["--list-command-effects"], { encoding: "utf8" }).trim().split("\n").map((line) => line.split("\t"));
  assert.ok(effects.length > 100);
  assert.deepEqual(unplacedWritingCommands(effects), []);
  const rows = writingCommands();
  for (const row of rows) assert.ok(row.command ?? row.by, `${row.name} names its command`);
  // What stays out says why, and stays out of the table: a row of a known fault is left out in its state alone.
  for (const [name, reason] of Object.entries(notYetInTheLoop)) {
    assert.ok(reason.length > 10, `${name} says why it is not in the loop`);
    assert.ok(!rows.some((row) => row.command === name), `${name} is in the table and named as not in it`);
  }
  for (const known of knownFaults) assert.ok(rows.some((row) => row.command === known.command), `${known.command} is in the table`);
});

test("killed at every step of a sample of the commands that write, over all nine tools, under takeover and not, nothing is lost, every hand edit stays and everything agrees", { timeout: 2400000 }, async (t) => {
  const rng = random(seed);
  const table = writingCommands();
  const named = (name, taken) => ({ row: table.find((row) => row.name === name), taken });
  // Where kills did harm before, and two rows of the rest by the seed, in two homes at once.
  const runs = [
    named("restore_db_backup", true),
    named("codex: update_provider", true),
    named("codex: install_skills_from_zip", false),
    named("uninstall_skill", false),
    named("restore_skill_backup", false),
    named("codex: set_common_config_snippet", false),
    named("delete_env_vars", false),
    // Edits of the current provider and a switch under takeover, with the user's edits of the files beside.
    named("grokbuild: update_provider", false),
    named("gemini: update_provider", true),
    named("grokbuild: switch_provider", true),
    // A Codex switch to a provider whose stored copy holds comments of its own, finished by the start.
    named("codex: switch_provider", false),
    // A key removed by hand from Gemini CLI's settings.json, and a skill installed from a repository.
    named("gemini: switch_provider", false),
    named("codex: install_skill_for_app", false),
    // A move of the skill store, away and back.
    named("migrate_skill_storage", false),
    // An additive tool's add and delete, each cut between its file and its row.
    named("opencode: add_provider", false),
    named("hermes: delete_provider", false),
    // What writes the program's own copies of the data, and the proxy's start and stop.
    named("export_config_to_file", false),
    named("create_db_backup", false),
    named("webdav_sync_upload", false),
    named("s3_sync_upload", true),
    named("start_proxy_server", false),
    named("stop_proxy_server", false),
    // The current files written anew from the rows, the user's edits made before in every tool's files.
    named("sync_current_providers_live", true),
    // Codex's unified history turned over with its official provider current, which takes no common snippet,
    // and a switch to a provider without a key, each after a provider whose key Codex reads from auth.json:
    // under takeover that key is to be gone from the files, and from those given back at the Quit.
    named("codex: save_settings turning the unified history over, the official provider current", true),
    named("codex: switch_provider to a provider without a key from one whose key is in auth.json", true),
    // The proxy's own switch, at each of its steps whatever the database writer commits beside it.
    { ...named("grokbuild: a failover switch by the proxy", true), offTheWriter: true },
    ...Array.from({ length: 2 }, () => rng.pick(everyRun(table))),
  ];
  const figures = await runKillAtEveryStepInShards({ runs, shards: 2 });
  t.diagnostic(`${figures.commands} commands, ${figures.kills} kills, ${figures.broken.length} broken, steps ${JSON.stringify(figures.steps)}`);
  assert.deepEqual(figures.broken, []);
  assert.ok(figures.kills > runs.length, `${figures.kills} kills`);
  for (const kind of ["write", "fsync", "rename", "commit"]) assert.ok(figures.steps[kind] > 0, `no ${kind} step was reached`);
});

test("killed at every step of a switch on a file system that cannot exchange two names, where ours takes the file's name by one rename, no file is ever missing, nothing is lost and every hand edit stays, a tool's that takes a missing file as empty too", { timeout: 900000 }, async (t) => {
  const table = writingCommands();
  const runs = ["claude: switch_provider", "codex: switch_provider", "gemini: switch_provider"].map((name) => ({ row: table.find((row) => row.name === name), taken: false, noExchange: true }));
  const figures = await runKillAtEveryStepInShards({ runs, shards: 2 });
  t.diagnostic(`${figures.commands} commands, ${figures.kills} kills, ${figures.broken.length} broken, steps ${JSON.stringify(figures.steps)}`);
  assert.deepEqual(figures.broken, []);
  assert.ok(figures.kills > runs.length * 4, `${figures.kills} kills`);
});

test("no command that writes, nor the start or the Quit, writes over, removes or renames a tool's file it could not read for its size, under takeover and not", { timeout: 1800000 }, async () => {
  const prepared = await KillHome.prepare();
  try {
    const rows = writingCommands();
    const broken = [];
    for (const taken of [false, true]) broken.push(...(await runOverTheReadLimit({ prepared, rows, taken })));
    assert.deepEqual(broken, []);
  } finally {
    await prepared.remove();
  }
});

/** A member of a JSON file, at any depth, that the user changes or removes by hand. */
const jsonMember = (name) => {
  const drop = (value) => {
    if (value && typeof value === "object") for (const key of Object.keys(value)) key === name ? delete value[key] : drop(value[key]);
    return value;
  };
  return { set: (text, value) => text.replace(new RegExp(`"${name}": "[^"]*"`), `"${name}": "${value}"`), remove: (text) => JSON.stringify(drop(JSON.parse(text)), null, 2) };
};
const tomlKey = (name) => ({ set: (text, value) => text.replace(new RegExp(`^${name} = ".*"$`, "m"), `${name} = "${value}"`), remove: (text) => text.replace(new RegExp(`^${name} = ".*"\\n`, "m"), "") });
const envLine = (name) => ({ set: (text, value) => text.replace(new RegExp(`^${name}=.*$`, "m"), `${name}=${value}`), remove: (text) => text.replace(new RegExp(`^${name}=.*\\n`, "m"), "") });
/** The library entry Claude Desktop runs on, which holds its provider's address and key. */
const claudeDesktopEntry = (home) => {
  const library = ".config/Claude-3p/configLibrary";
  return join(library, `${JSON.parse(readFileSync(join(home, library, "_meta.json"), "utf8")).appliedId}.json`);
};
/** Where each tool whose switch writes one provider's address and key keeps them, and how the user changes or removes each by hand. */
const addressAndKeyByHand = {
  claude: { file: () => ".claude/settings.json", address: jsonMember("ANTHROPIC_BASE_URL"), key: jsonMember("ANTHROPIC_AUTH_TOKEN") },
  "claude-desktop": { file: claudeDesktopEntry, address: jsonMember("inferenceGatewayBaseUrl"), key: jsonMember("inferenceGatewayApiKey") },
  codex: { file: () => ".codex/config.toml", address: tomlKey("base_url"), key: tomlKey("experimental_bearer_token") },
  gemini: { file: () => ".gemini/.env", address: envLine("GOOGLE_GEMINI_BASE_URL"), key: envLine("GEMINI_API_KEY") },
  grokbuild: { file: () => ".grok/config.toml", address: tomlKey("base_url"), key: tomlKey("api_key") },
};

/**
 * A switch of `app` from its first provider to p2 cut at each step, the address or the key (`what`) changed
 * by hand at even steps and removed at odd ones while the program is down. Gives the broken invariants.
 */
async function cutSwitchesEditedByHand(prepared, app, what) {
  const { home } = prepared;
  const { file } = addressAndKeyByHand[app];
  const { set, remove } = addressAndKeyByHand[app][what];
  const broken = [];
  let clean;
  let p2;
  for (let step = 0; ; ++step) {
    let driver = await Driver.start({ home });
    driver.process.stdin.on("error", () => {});
    await driver.call("switch_provider", { app, id: "default" });
    clean ??= readFileSync(join(home, file(home)), "utf8");
    // A step after which the file held p2's key took the user's edit of it into its row.
    p2 ??= (await driver.call("get_providers", { app })).p2;
    await driver.call("update_provider", { app, provider: p2 });
    if (!(await cutShort(driver, () => driver.request({ command: "switch_provider", args: { app, id: "p2" } }), step)).killed) {
      await driver.quit();
      break;
    }
    await driver.exited;
    const noted = execFileSync("sqlite3", [join(home, ".quilvane", "quilvane.db"), `SELECT count(*) FROM settings WHERE key = 'switch_in_progress_${app}';`], { encoding: "utf8" }).trim() !== "0";
    const path = join(home, file(home));
    const text = readFileSync(path, "utf8");
    // The user's edit of the provider it was left with, or, where the switch had reached the file already,
    // of the one switched to: the file holds that one's key, which a key changed by hand stays.
    const reached = text.includes(`key-${app}-p2-`);
    const holds = reached ? "p2" : "default";
    const removed = step % 2 === 1;
    const edited = removed ? remove(text) : set(text, what === "key" ? `key-${app}-${holds}-9${step}` : "https://mine.example/v1");
    writeFileSync(path, edited);
    driver = await Driver.start({ home });
    const at = `${app}, killed at step ${step} (${what} ${removed ? "removed" : "changed"})${reached ? " after the file was written" : ""}`;
    if (edited !== text) {
      const now = await driver.call("get_current_provider", { app });
      if (now !== holds) broken.push(`${at}: ${now} is current, the file holds ${holds}'s key`);
      const left = readFileSync(path, "utf8");
      // But for the MCP servers on, which the switch puts into Codex's and Grok Build's file after its own text.
      const withoutServers = (text) => text.replace(/^\[mcp_servers\.[^\]]*\]\n(?:[^\[\n].*\n|\n)*/gm, "").replace(/\n+/g, "\n");
      if (withoutServers(left) !== withoutServers(edited)) broken.push(`${at}: the file is not as the user left it: ${JSON.stringify([withoutServers(edited), withoutServers(left)])}`);
      // A switch noted before the kill is one the start would finish: it says why it does not.
      const told = await driver.waitForEvent("switch-not-finished", (payload) => payload.appType === app, noted ? 5000 : 1).then(() => true, () => false);
      if (told !== noted) broken.push(`${at}: the window is ${told ? "told of a switch never noted" : "not told"}`);
      const others = [...left.matchAll(new RegExp(`key-${app}-(\\w+)-\\d+`, "g"))].map((match) => match[1]).filter((id) => id !== holds);
      if (others.length > 0) broken.push(`${at}: the file holds the key of ${others.join(", ")} beside ${holds}'s address`);
    }
    const current = await driver.call("get_current_provider", { app });
    if (what === "key" && edited !== text) {
      // A key the user changed is the provider's once chosen again, as the window asks, and every invariant
      // holds; one removed leaves a provider without a key, which the invariants do not take.
      if (!removed) {
        await driver.call("switch_provider", { app, id: current });
        for (const found of await checkAfterRestart(driver, home, [app])) broken.push(`${at}: ${found}`);
      } else {
        await driver.quit();
      }
    } else {
      for (const found of await checkAfterRestart(driver, home, [app])) broken.push(`${at}: ${found}`);
    }
    // The next step from the provider's own address and key again.
    if (current === "default") writeFileSync(join(home, file(home)), clean);
    if (step > 200) break;
  }
  return broken;
}

test("a switch cut short whose address or key the user changed or removed by hand while the program was down is not finished: the file stays exactly as the user left it, with the provider it holds, and the window is told", { timeout: 1800000 }, async () => {
  // Each tool's address, then its key, in two homes at once.
  const cells = Object.keys(addressAndKeyByHand).flatMap((app) => ["address", "key"].map((what) => [app, what]));
  const homes = await Promise.all([0, 1].map(() => KillHome.prepare()));
  const broken = [];
  try {
    await Promise.all(
      homes.map(async (prepared, shard) => {
        for (const [app, what] of cells.filter((_, index) => index % homes.length === shard)) broken.push(...(await cutSwitchesEditedByHand(prepared, app, what)));
      }),
    );
  } finally {
    await Promise.all(homes.map((prepared) => prepared.remove()));
  }
  assert.deepEqual(broken, []);
});

test("killed at random moments of the commands that write, nothing the user wrote is lost and each tool holds what is on", { timeout: 360000 }, async (t) => {
  const prepared = await KillHome.prepare();
  try {
    const figures = await runKillLoop({ seed, kills: 10, prepared });
    t.diagnostic(`${figures.kills} kills, ${figures.operations} commands sent, ${figures.answered} answered, ${figures.broken.length} broken`);
    assert.deepEqual(figures.broken, []);
    assert.equal(figures.kills, 10);
  } finally {
    await prepared.remove();
  }
});

test("a takeover's command sent as the program starts waits for the start to take the flagged tools over again", { timeout: 120000 }, async () => {
  const prepared = await KillHome.prepare();
  const { home } = prepared;
  let driver;
  try {
    driver = await Driver.start({ home });
    for (const app of ["claude", "codex", "gemini", "grokbuild"]) await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
    await driver.call("add_to_failover_queue", { appType: "grokbuild", providerId: "p2" });
    await driver.quit();
    // Sent at once, while the start takes the four tools over again, Grok Build last: failover turned on
    // switches to the queue's head, and off again.
    driver = await Driver.start({ home });
    await driver.call("set_auto_failover_enabled", { appType: "grokbuild", enabled: true });
    assert.match(readFileSync(join(home, ".grok/config.toml"), "utf8"), /PROXY_MANAGED/, "the switch is made on the files pointing at the proxy");
    await driver.call("set_auto_failover_enabled", { appType: "grokbuild", enabled: false });
    assert.equal(await driver.call("get_current_provider", { app: "grokbuild" }), "p2");
    assert.deepEqual(await checkAfterRestart(driver, home), []);
  } finally {
    driver?.process.kill("SIGKILL");
    await prepared.remove();
  }
});

test("killed after the proxy failed over, the provider the user chooses as the program starts, before it takes the tool over again, is the one the files are given back with, hand edits and all", { timeout: 300000 }, async () => {
  const prepared = await KillHome.prepare();
  const { home } = prepared;
  const table = writingCommands();
  // The user's choice: a switch (the files' own while the start has not yet taken the tool over again) and
  // the proxy's provider, which waits for the start.
  const choices = [
    ["switch_provider", (app, id) => ({ app, id })],
    ["switch_proxy_provider", (app, id) => ({ appType: app, providerId: id })],
  ];
  const broken = [];
  let driver;
  try {
    for (const app of takeoverTools) {
      for (const [command, args] of choices) {
        driver = await Driver.start({ home });
        for (const other of takeoverTools) await driver.call("set_proxy_takeover_for_app", { appType: other, enabled: true });
        const hand = await editEveryToolByHand(driver, prepared);
        const mine = hand.mine[app];
        assert.notEqual(mine, "down");
        const failover = table.find((row) => row.name === `${app}: a failover switch by the proxy`);
        assert.deepEqual(await failover.send(driver, prepared), { ok: "up" }, app);
        driver.process.kill("SIGKILL");
        await driver.exited;
        // Sent at once: the start takes the four tools over again one after the other, Grok Build last.
        driver = await Driver.start({ home });
        await driver.call(command, args(app, mine));
        for (const what of await checkAfterRestart(driver, home, [app], { ...hand, mine: {} })) broken.push(`${command}: ${what}`);
        const current = execFileSync("sqlite3", [join(home, ".quilvane", "quilvane.db"), `SELECT id FROM providers WHERE app_type = '${app}' AND is_current = 1;`], { encoding: "utf8" }).trim();
        if (current !== mine) broken.push(`${command}: ${app}: ${current} is current after the Quit, the user chose ${mine}`);
      }
    }
  } finally {
    driver?.process.kill("SIGKILL");
    await prepared.remove();
  }
  assert.deepEqual(broken, []);
});

/**
 * Variables named as credentials that the user adds by hand to a tool's files, where each keeps variables of
 * its own: Claude Code's `env`, Gemini CLI's `.env`, the variables Codex sets for the commands it runs, and
 * Grok Build's root keys. Each call takes out those an earlier one added: the second cell of a tool changes
 * the values the first one added.
 */
const credentialNames = ["MY_SERVICE_KEY", "MY_TOKEN", "MY_SECRET"];
const earlierCredentials = (line) => new RegExp(`^(?:${credentialNames.join("|")})${line}.*\\n`, "gm");
const assigned = (values, line) => Object.entries(values).map(([name, value]) => line(name, value)).join("");
const credentialsByHand = {
  claude: [".claude/settings.json", (text, values) => JSON.stringify({ ...JSON.parse(text), env: { ...JSON.parse(text).env, ...values } }, null, 2)],
  gemini: [".gemini/.env", (text, values) => `${text.replace(earlierCredentials("="), "").replace(/\n?$/, "\n")}${assigned(values, (name, value) => `${name}=${value}\n`)}`],
  codex: [
    ".codex/config.toml",
    (text, values) =>
      `${text.replace(/\n*^\[shell_environment_policy\.set\]\n(?:\w+ = ".*"\n?)*/m, "").replace(/\n*$/, "\n")}\n[shell_environment_policy.set]\n${assigned(values, (name, value) => `${name} = "${value}"\n`)}`,
  ],
  grokbuild: [".grok/config.toml", (text, values) => `${assigned(values, (name, value) => `${name} = "${value}"\n`)}${text.replace(earlierCredentials(" = "), "")}`],
};

test("with failover on under takeover, killed after the proxy failed over, the credentials and edits the user makes in the files while the program is down are in them at takeover off, in no row but the one of the provider the user chose", { timeout: 300000 }, async () => {
  const prepared = await KillHome.prepare();
  const { home } = prepared;
  const table = writingCommands();
  const sql = (query) => execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(home, ".quilvane", "quilvane.db"), query], { encoding: "utf8" }).trim();
  const broken = [];
  let driver;
  try {
    for (const app of takeoverTools) {
      for (const byTheTool of [false, true]) {
        const cell = `${app}, edited while down by ${byTheTool ? "the tool" : "the user"}`;
        driver = await Driver.start({ home });
        for (const other of takeoverTools) await driver.call("set_proxy_takeover_for_app", { appType: other, enabled: true });
        const hand = await editEveryToolByHand(driver, prepared);
        const failover = table.find((row) => row.name === `${app}: a failover switch by the proxy`);
        assert.deepEqual(await failover.send(driver, prepared), { ok: "up" }, cell);
        // The provider the user chose before failover was turned on, which the files are given back with.
        const chosen = sql(`SELECT value FROM settings WHERE key = 'takeover_user_choice_${app}';`);
        assert.ok(chosen && chosen !== "up", `${cell}: the user's choice is ${chosen}`);
        driver.process.kill("SIGKILL");
        await driver.exited;
        const down = editWhileDown(prepared, hand, byTheTool);
        const [file, add] = credentialsByHand[app];
        const values = Object.fromEntries(credentialNames.map((name) => [name, `mine-${down.n}-${name.toLowerCase()}`]));
        writeFileSync(join(home, file), add(readFileSync(join(home, file), "utf8"), values));
        driver = await Driver.start({ home });
        await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: false });
        const text = readFileSync(join(home, file), "utf8");
        for (const [name, value] of Object.entries(values)) if (!text.includes(value)) broken.push(`${cell}: ${name} is not ${value}, as the user left it, in ${file} at takeover off`);
        // In no row but the user's choice; or, where the tool keeps the part of its file its providers share in
        // each row (Grok Build's root keys), in every row alike but the official one as seeded, which has none.
        const rows = Object.entries(await driver.call("get_providers", { app }));
        const holds = ([, provider]) => Object.values(values).some((value) => JSON.stringify(provider.settingsConfig).includes(value));
        if (!rows.filter(([, provider]) => provider.category !== "official").every(holds)) {
          for (const [id] of rows.filter(holds)) if (id !== chosen) broken.push(`${cell}: the row of ${id} holds the user's variables, the user chose ${chosen}`);
        }
        const current = await driver.call("get_current_provider", { app });
        if (current !== chosen) broken.push(`${cell}: ${current} is current at takeover off, the user chose ${chosen}`);
        for (const what of await checkAfterRestart(driver, home, [app], { ...down, mine: {} })) broken.push(`${cell}: ${what}`);
      }
    }
  } finally {
    driver?.process.kill("SIGKILL");
    await prepared.remove();
  }
  assert.deepEqual(broken, []);
});

// scripts/concurrency-test runs it for more rounds.
const rounds = Number(process.env.QUILVANE_CONCURRENCY_ROUNDS ?? 8);

test("50 edits, switches, MCP changes and reads of three tools sent at once, many rounds, keep every key on its provider", { timeout: 30000 + rounds * 3000 }, async () => {
  const prepared = await KillHome.prepare();
  const { home } = prepared;
  const rng = random(7);
  const apps = ["claude", "codex", "gemini"];
  let driver;
  try {
    driver = await Driver.start({ home });
    let counter = 1;
    for (let round = 0; round < rounds; ++round) {
      const stored = Object.fromEntries(await Promise.all(apps.map(async (app) => [app, await driver.call("get_providers", { app })])));
      const sent = [];
      for (let i = 0; i < 50; ++i) {
        const app = rng.pick(apps);
        const id = rng.pick(["default", "p2", "p3"]);
        const kind = rng.int(4);
        if (kind === 0) {
          sent.push(driver.request({ command: "switch_provider", args: { app, id } }));
        } else if (kind === 1) {
          const provider = structuredClone(stored[app][id]);
          tools[app].setKey(provider.settingsConfig, `key-${app}-${id}-${counter++}`);
          sent.push(driver.request({ command: "update_provider", args: { app, provider } }));
        } else if (kind === 2) {
          // Codex keeps its MCP servers in the file that holds its provider: each change writes it.
          const server = { type: "stdio", command: "uvx", args: [`tool-${counter++}`] };
          const on = { ...Object.fromEntries(apps.map((name) => [name, rng.next() < 0.5])), codex: true };
          sent.push(driver.request({ command: "upsert_mcp_server", args: { server: { id: `qvsrv${i % 3}`, name: "M", server, apps: on } } }));
        } else {
          sent.push(driver.request({ command: rng.pick(["get_providers", "get_current_provider", "read_live_provider_settings"]), args: { app } }));
        }
      }
      const answers = await Promise.all(sent);
      assert.deepEqual(answers.filter((answer) => "error" in answer), [], `round ${round}`);
      for (const app of apps) {
        const current = await driver.call("get_current_provider", { app });
        const live = tools[app].key(await driver.call("read_live_provider_settings", { app }));
        assert.ok(live?.startsWith(`key-${app}-${current}-`), `round ${round}: ${app} runs on ${live} with ${current} current`);
      }
    }
    assert.deepEqual(await checkAfterRestart(driver, home), []);
  } finally {
    // A failed round leaves the driver running, which would keep the test from ending.
    driver?.process.kill("SIGKILL");
    await prepared.remove();
  }
});

test("MCP changes sent with Codex switches never write back the provider that a switch replaced", { timeout: 240000 }, async () => {
  const prepared = await KillHome.prepare();
  const { home } = prepared;
  const rng = random(3);
  let driver;
  try {
    driver = await Driver.start({ home });
    for (let round = 0; round < 12; ++round) {
      const sent = [];
      for (let i = 0; i < 30; ++i) {
        if (rng.int(2)) {
          sent.push(driver.request({ command: "switch_provider", args: { app: "codex", id: rng.pick(["default", "p2", "p3"]) } }));
        } else {
          const server = { type: "stdio", command: "uvx", args: [`tool-${round}-${i}`] };
          sent.push(driver.request({ command: "upsert_mcp_server", args: { server: { id: `qvsrv${i % 3}`, name: "M", server, apps: { codex: true } } } }));
        }
      }
      assert.deepEqual((await Promise.all(sent)).filter((answer) => "error" in answer), [], `round ${round}`);
      const current = await driver.call("get_current_provider", { app: "codex" });
      const live = tools.codex.key(await driver.call("read_live_provider_settings", { app: "codex" }));
      assert.ok(live?.startsWith(`key-codex-${current}-`), `round ${round}: Codex runs on ${live} with ${current} current`);
    }
    assert.deepEqual(await checkAfterRestart(driver, home), []);
  } finally {
    driver?.process.kill("SIGKILL");
    await prepared.remove();
  }
});
