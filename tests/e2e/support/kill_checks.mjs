// The invariants the kill table checks after each restart (`checkAfterRestart`): the database, every tool's
// files, the takeover's kept copy (given back by a Quit), the MCP servers, skills and prompts agree, with no
// key lost or moved to another provider, no temporary file left, and nothing the user wrote by hand gone:
// after the user's provider is chosen again where the command moved the tool to another, each hand edit is
// where it was left, and no key removed is back.
import { execFileSync } from "node:child_process";
import { existsSync, lstatSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

import { madeByRecipes } from "./command_recipes.mjs";
import { missingComments, missingHandEdits } from "./hand_columns.mjs";
import { allTools, commentsIn, ids, keysIn, mcpIds, mcpTools, read, single, skillNames, table, takeoverTools, withText } from "./kill_home.mjs";

/** Copies kept aside and the backups some tools write of themselves hold old keys on purpose. */
const keptAside = /\.damaged-|^backups$|^skills$|^skill-backups$|\.bak$/;

/** Every file of the tool's folders, with its text. */
function toolFiles(home, app) {
  const files = {};
  const walk = (path) => {
    let stat;
    try {
      stat = lstatSync(join(home, path));
    } catch {
      return;
    }
    if (stat.isDirectory()) {
      for (const name of readdirSync(join(home, path))) if (!keptAside.test(name)) walk(join(path, name));
    } else if (stat.isFile()) {
      files[path] = readFileSync(join(home, path), "utf8");
    }
  };
  for (const folder of table[app].folders) walk(folder);
  return files;
}

/** The names our writes give their temporary files, and those of the Codex login and the backups. */
const temporary = /\.(tmp|aside)\.\d+\.\d+\.\d+$|\.quilvane-restore-|^\.quilvane-staging-|^\.quilvane-backup-.*\.tmp$/;

/** What the list says each tool has on, after a start: MCP servers, skills and the enabled prompt. */
async function expectedOn(driver) {
  const servers = Object.values(await driver.call("get_mcp_servers"));
  const skills = await driver.call("get_installed_skills");
  // The names to look for: the home's own, those the recipes make, and whatever else the list holds.
  const on = {
    servers: [...new Set([...mcpIds, ...madeByRecipes.servers, ...servers.map((server) => server.id)])].filter((id) => !madeByRecipes.fileOnly.includes(id)),
    skills: [...new Set([...skillNames, ...madeByRecipes.skills, ...skills.map((skill) => skill.directory)])],
  };
  for (const app of allTools) {
    const prompts = table[app].prompt ? Object.values(await driver.call("get_prompts", { app })).filter((prompt) => prompt.enabled) : [];
    on[app] = {
      servers: servers.filter((server) => server.apps[app] && !madeByRecipes.fileOnly.includes(server.id)).map((server) => server.id).sort(),
      skills: skills.filter((skill) => skill.apps[app]).map((skill) => skill.directory).sort(),
      prompts: prompts.map((prompt) => prompt.content),
    };
  }
  return on;
}

function entryExists(path) {
  try {
    lstatSync(path);
    return true;
  } catch {
    return false;
  }
}

/** The command that lists the providers in an additive tool's file. */
const liveIdsOf = { opencode: "get_opencode_live_provider_ids", openclaw: "get_openclaw_live_provider_ids", hermes: "get_hermes_live_provider_ids" };

/**
 * Every invariant, on a driver just started after a kill; it is quit here. Gives the broken ones. With
 * `hand` (what `editEveryToolByHand` made), the user's edits must be in the files too, where they were left.
 */
export async function checkAfterRestart(driver, home, among = allTools, hand = undefined) {
  const broken = [];
  const expect = (ok, what) => {
    if (!ok) broken.push(what);
  };
  // Before anything is chosen again: the comments of the current provider's stored text are in its file, as
  // a switch to it writes them (under takeover, the file given back holds them; it is read at the Quit).
  const taken = await driver.call("get_proxy_takeover_status");
  for (const app of among.filter((app) => withText.includes(app) && !taken[app])) {
    const current = await driver.call("get_current_provider", { app });
    const text = Object.values(toolFiles(home, app)).join("\n");
    const config = (await driver.call("get_providers", { app }))[current]?.settingsConfig?.config;
    for (const comment of commentsIn(config)) expect(text.includes(comment), `${app}: ${current} is current and its "${comment}" is not in the files as the start left them`);
  }
  // A comment the user added while the program was down is in the files as the start left them, or in what
  // the program stores of the tool (its providers, its snippet, the copy a takeover keeps).
  if (hand?.commented) {
    const kept = execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(home, ".quilvane", "quilvane.db"), "SELECT original_config FROM proxy_live_backup;"], { encoding: "utf8" });
    for (const app of among.filter((app) => hand.commented[app].length > 0)) {
      const stored = JSON.stringify([await driver.call("get_providers", { app }), await driver.call("get_common_config_snippet", { appType: app }), kept]);
      for (const what of missingComments(home, hand.n, hand.commented[app], stored)) broken.push(`${app}: the hand edit ${hand.n}: ${what}`);
    }
  }
  if (hand) {
    // Chosen again also where it is current: a switch the user did not ask for (failover) that a kill left
    // noted would otherwise make the user's choice before it current at the Quit.
    for (const app of among) {
      const mine = hand.mine[app];
      if (mine) await driver.call("switch_provider", { app, id: mine }).catch((error) => broken.push(`${app}: ${mine} cannot be chosen again: ${error.message}`));
    }
  }
  const on = await expectedOn(driver);
  const stored = {};
  for (const app of among) {
    const providers = await driver.call("get_providers", { app });
    const current = await driver.call("get_current_provider", { app });
    // The shared part the user wrote (the tool's common snippet) goes into the files of a provider that takes
    // it; one that does not (an official provider as seeded) runs without it, which the snippet keeps.
    const snippet = providers[current]?.meta?.commonConfigEnabled === true ? "" : await driver.call("get_common_config_snippet", { appType: app }).catch(() => "");
    stored[app] = { providers, current, snippet: snippet ?? "" };
    for (const id of ids) {
      // The home's own providers each hold one key.
      const keys = keysIn(app, JSON.stringify(providers[id]?.settingsConfig ?? ""));
      expect(keys.length === 1, `${app}: ${id} holds ${keys.join(", ") || "no key"}`);
    }
    if (liveIdsOf[app]) {
      // A provider stored as in an additive tool's file is in it.
      const live = await driver.call(liveIdsOf[app]);
      for (const [id, provider] of Object.entries(providers)) {
        if (provider.meta?.liveConfigManaged === true) expect(live.includes(id), `${app}: ${id} is stored as in the file, which lacks it`);
      }
    }
    for (const [id, provider] of Object.entries(providers)) {
      // Each provider, the ones commands add too, holds its own key and no other.
      const keys = keysIn(app, JSON.stringify(provider.settingsConfig ?? ""));
      expect(keys.every((key) => key.startsWith(`${id}-`)), `${app}: ${id} holds ${keys.join(", ")}`);
    }
  }
  // A Quit that gives taken-over files back makes the provider the user chose current again where failover
  // (or a kill in its midst) left another one current: the files are to run on that one.
  const sql = (query) => execFileSync("sqlite3", ["-cmd", ".timeout 10000", join(home, ".quilvane", "quilvane.db"), query], { encoding: "utf8" }).trim();
  if (sql("SELECT count(*) FROM proxy_live_backup;") !== "0") {
    for (const app of among.filter((app) => takeoverTools.includes(app))) {
      const chosen = sql(`SELECT value FROM settings WHERE key = 'takeover_user_choice_${app}';`);
      if (chosen && stored[app].providers[chosen]) stored[app].current = chosen;
    }
  }
  await driver.quit();
  for (const app of among) {
    const files = toolFiles(home, app);
    const text = Object.values(files).join("\n");
    const { providers, current } = stored[app];
    const keyOf = (id) => keysIn(app, JSON.stringify(providers[id]?.settingsConfig ?? ""))[0];
    expect(!text.includes("PROXY_MANAGED"), `${app}: a placeholder after a start and a Quit`);
    const inFiles = keysIn(app, text);
    if (single.has(app)) {
      // The files run on the current provider, with the key the database holds for it (or none, where it is
      // an official provider that has no key).
      const wanted = keyOf(current) === undefined ? [] : [keyOf(current)];
      expect(JSON.stringify(inFiles) === JSON.stringify(wanted), `${app}: ${current} (${keyOf(current) ?? "no key"}) is current, the files hold ${inFiles.join(", ") || "no key"}`);
    } else {
      // Each provider in the files holds the key the database holds for it.
      for (const key of inFiles) expect(keyOf(key.split("-")[0]) === key, `${app}: the files hold ${key}, the database ${keyOf(key.split("-")[0])}`);
    }
    // A login the program wrote for an account goes with the provider signed in with it.
    if (!providers[current]?.meta?.authBinding) expect(!text.includes("cx-e2e-"), `${app}: ${current} is current, the files hold the ChatGPT account's login`);
    for (const own of table[app].own) expect(text.includes(own) || stored[app].snippet.includes(own), `${app}: the user's "${own}" is gone: ${text}`);
    // The comments of the current provider's stored text are in its file, as a switch to it writes them.
    if (withText.includes(app)) {
      for (const comment of commentsIn(providers[current]?.settingsConfig?.config)) expect(text.includes(comment), `${app}: ${current} is current and its "${comment}" is not in the files`);
    }
    if (hand) for (const what of missingHandEdits(home, app, hand.n, hand.edited[app])) broken.push(`${app}: the hand edit ${hand.n}: ${what}`);
    if (mcpTools.includes(app)) {
      const servers = on.servers.filter((id) => text.includes(id)).sort();
      const wanted = on[app].servers;
      expect(JSON.stringify(servers) === JSON.stringify(wanted), `${app}: MCP servers ${servers} in the files, ${wanted} on`);
    }
    if (table[app].skills) {
      const skills = on.skills.filter((name) => entryExists(join(home, table[app].skills, name))).sort();
      const wanted = on[app].skills;
      expect(JSON.stringify(skills) === JSON.stringify(wanted), `${app}: skills ${skills} in the folder, ${wanted} on`);
      // Each entry reaches its skill: a link into a store the setting does not name, or an empty one, does not.
      for (const name of skills) expect(existsSync(join(home, table[app].skills, name, "SKILL.md")), `${app}: the skill ${name} cannot be read through its entry`);
    }
    if (table[app].prompt) {
      expect(on[app].prompts.length <= 1, `${app}: ${on[app].prompts.length} prompts enabled`);
      const prompt = read(home, table[app].prompt);
      expect(prompt === (on[app].prompts[0] ?? ""), `${app}: the prompt file holds "${prompt}", "${on[app].prompts[0] ?? ""}" is on`);
    }
  }
  const integrity = execFileSync("sqlite3", [join(home, ".quilvane", "quilvane.db"), "PRAGMA integrity_check;"], { encoding: "utf8" }).trim();
  expect(integrity === "ok", `integrity_check: ${integrity}`);
  for (const folder of [".", ".claude", ".codex", ".gemini", ".grok", ".config/opencode", ".openclaw", ".hermes", ".pi/agent", ".quilvane", ".quilvane/backups"]) {
    if (!existsSync(join(home, folder))) continue;
    for (const name of readdirSync(join(home, folder))) expect(!temporary.test(name), `a temporary file is left: ${folder}/${name}`);
  }
  return broken;
}
