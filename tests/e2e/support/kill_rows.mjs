// The table of every command that writes (`writingCommands`), generated from the recipes the hand-edit table
// calls them by: a row for each command and each tool it is about, with what some rows set up before the
// command and put back after it; Codex's switches that move its login or leave a key in its login file; and a
// failover switch made by the running proxy for each tool it fails over. What stays out of the table, and why.
import { recipes, takesATool, toolsOf } from "./command_recipes.mjs";
import { failoverTools, ids, settingsFor, single, tools } from "./kill_home.mjs";

/** The commands the kill table does not send, and why: the recipes that cannot run here (the program ended, the network reached). */
export const notYetInTheLoop = Object.fromEntries(Object.entries(recipes).filter(([, recipe]) => typeof recipe === "string"));

/**
 * The skill installs that find their skill in the skill repositories, as the kill table sends them: each
 * installs "pdf" of acme/tools from the home's fake GitHub, which `before` (run before the command is armed)
 * uninstalls where an earlier run left it, so that each run installs it anew.
 */
const fromTheRepository = {
  install_skill: ({ driver }) => driver.call("install_skill", { directory: "pdf" }),
  install_skill_for_app: ({ driver, app }) => driver.call("install_skill_for_app", { app, directory: "pdf" }),
  install_skill_unified: async ({ driver, app }) => {
    const skill = (await driver.call("discover_available_skills")).find((offered) => offered.key === "acme/tools:skills/pdf");
    return driver.call("install_skill_unified", { skill, currentApp: app });
  },
};

async function withoutTheRepositorySkill(driver) {
  const installed = (await driver.call("get_installed_skills")).find((skill) => skill.directory === "pdf");
  if (installed) await driver.call("uninstall_skill_unified", { id: installed.id });
}

/** A setting of each tool's snippet that this machine's lacks and the data brings: the import holds it back. */
const jsonHeld = (key) => ({
  put: (snippet) => JSON.stringify({ ...JSON.parse(snippet || "{}"), [key]: "data" }),
  drop: (snippet) => JSON.stringify({ ...JSON.parse(snippet || "{}"), [key]: undefined }),
});
const heldSetting = {
  claude: jsonHeld("qv_held"),
  gemini: jsonHeld("QV_HELD"),
  codex: { put: (snippet) => `qv_held = "data"\n${heldSetting.codex.drop(snippet)}`, drop: (snippet) => (snippet ?? "").replace(/^qv_held = .*\n?/m, "") },
};

/**
 * A review left waiting for the settle row that takes one in: the data exported with a setting more in each
 * snippet, then brought in again once this machine's snippets lack it. Taking it in rewrites the files of
 * each tool's current provider from its snippet, where the user's edits are.
 */
async function leaveAReviewWaiting(driver, prepared) {
  const apps = Object.keys(heldSetting);
  const own = {};
  for (const app of apps) own[app] = heldSetting[app].drop(await driver.call("get_common_config_snippet", { appType: app }));
  for (const app of apps) await driver.call("set_common_config_snippet", { appType: app, snippet: heldSetting[app].put(own[app]) });
  await driver.call("export_config_to_file", { filePath: prepared.heldExport });
  for (const app of apps) await driver.call("set_common_config_snippet", { appType: app, snippet: own[app] });
  await driver.call("import_config_from_file", { filePath: prepared.heldExport });
  const { variables } = await driver.call("get_import_review");
  for (const app of apps) if (!variables.some((entry) => entry.app === app)) throw new Error(`the import held nothing back of ${app}'s snippet: ${JSON.stringify(variables)}`);
}

/**
 * Faults the loop finds that are not mended yet, each a command and the takeover state it shows in: the row
 * stays out of the table until its fault is mended, then leaves this list.
 */
export const knownFaults = [];
const knownFault = (command, taken) => knownFaults.find((known) => known.command === command && known.taken === taken);

let counter = 1;

/** What a recipe is given in the kill home: the tool, its current provider as the user's, p2 (or `other`) as the other. */
async function contextFor(driver, prepared, app, other = "p2") {
  const current = single.has(app) ? await driver.call("get_current_provider", { app }) : undefined;
  const taken = (await driver.call("get_proxy_takeover_status"))[app] === true;
  return {
    driver,
    app,
    home: driver.home,
    mine: current || "default",
    other,
    takeover: taken,
    n: counter,
    settings: (id) => settingsFor(prepared, app, id),
    keyEdits: (id) => [(settings) => tools[app].withKey(settings, `key-${app}-${id}-${counter++}`)],
    between: () => {},
    backupName: prepared.backupName,
    exportFile: prepared.export,
    zipFile: prepared.zip,
  };
}

/** A Codex provider on Codex's own provider at an address of its own, which reads its key from `auth.json`. */
const loginKeyed = "inauth";
/** A Codex provider that brings no key, for an address that takes none. */
const keyless = "nokey";

/**
 * Codex made to run, outside a takeover, on the provider whose key is in `auth.json` (added where it is not
 * there yet), then taken over again where it was, and switched to the provider `id` where it is another: one
 * that brings no key of its own there, so that the key left in `auth.json` is to be gone from the files that
 * run it, and from those given back at takeover off.
 */
async function fromAKeyInTheLogin(driver, prepared, id) {
  const taken = (await driver.call("get_proxy_takeover_status")).codex === true;
  if (taken) await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: false });
  const providers = await driver.call("get_providers", { app: "codex" });
  const { auth, config } = settingsFor(prepared, "codex", loginKeyed);
  const address = config.match(/^base_url = "(.*)"$/m)[1];
  const onOwnProvider = `${config.replace(/^model_provider = .*\n/m, "").replace(/\n*^\[model_providers\.relay\][^[]*/m, "\n")}openai_base_url = "${address}"\n`;
  if (!providers[loginKeyed]) await driver.call("add_provider", { app: "codex", provider: { id: loginKeyed, name: loginKeyed, settingsConfig: { auth, config: onOwnProvider } } });
  if (!providers[keyless]) await driver.call("add_provider", { app: "codex", provider: { id: keyless, name: keyless, settingsConfig: { auth: {}, config: settingsFor(prepared, "codex", keyless).config } } });
  await driver.call("switch_provider", { app: "codex", id: loginKeyed });
  if (taken) await driver.call("set_proxy_takeover_for_app", { appType: "codex", enabled: true });
  if (id === "codex-official") await driver.call("ensure_codex_official_provider");
  if (id !== loginKeyed) await driver.call("switch_provider", { app: "codex", id });
}

/** A row's command as sent: its answer as `{ok}`, or what it failed with as `{error}`. */
const answerOf = (send) => async (driver, prepared) => {
  try {
    return { ok: (await send(driver, prepared)) ?? null };
  } catch (error) {
    return { error: error.message };
  }
};

/**
 * The commands that write, as a table generated from the recipes: a row for each command and each tool it is
 * about, or one where it takes no tool; and a failover switch made by the running proxy, for each tool it can
 * fail over. Each row has a name, its command (or `by`, what else makes the change), `send(driver,
 * prepared)`, which calls it and answers its answer (`{ok}` or `{error}`), and maybe `before(driver,
 * prepared)`, which sets up what the command is to change before the driver is armed, and `after(driver,
 * prepared)`, which puts back, once the command has answered, what `before` changed that the rows after it
 * rely on, and `chooses` (`{app, id}`), the provider the command makes current as the user's choice, which
 * the check after a kill chooses again in place of the one current before it.
 */
export function writingCommands() {
  const rows = [];
  const row = (command, app, name, other, before = fromTheRepository[command] && withoutTheRepositorySkill) => {
    const sent = fromTheRepository[command] ?? recipes[command];
    rows.push({
      name,
      command,
      ...(before ? { before } : {}),
      send: answerOf(async (driver, prepared) => sent(await contextFor(driver, prepared, app, other))),
    });
  };
  for (const [command, recipe] of Object.entries(recipes)) {
    if (typeof recipe !== "function" || command in notYetInTheLoop) continue;
    for (const app of toolsOf(command)) row(command, app, takesATool(command) ? `${app}: ${command}` : command);
  }
  // Codex's switches to and from the provider signed in with a ChatGPT account, which move its login.
  for (const command of ["switch_provider", "switch_proxy_provider"]) row(command, "codex", `codex: ${command} to a ChatGPT login`, "chatgpt");
  // The unified history turned on or off with Codex's official provider current, the hand edits made in its
  // files: the toggle writes them anew. `after` (once the command has answered) goes back to the provider the
  // home began on, which the rows after it take as the user's.
  rows.push({
    name: "codex: save_settings turning the unified history over, the official provider current",
    command: "save_settings",
    before: (driver, prepared) => fromAKeyInTheLogin(driver, prepared, "codex-official"),
    send: answerOf(async (driver) => {
      const settings = await driver.call("get_settings");
      return driver.call("save_settings", { settings: { ...settings, unifyCodexSessionHistory: !settings.unifyCodexSessionHistory, unifyCodexMigrateExisting: false } });
    }),
    after: (driver) => driver.call("switch_provider", { app: "codex", id: ids[0] }),
  });
  // A switch from that provider to one that brings no key, which the user chose: the check chooses it again.
  rows.push({
    name: "codex: switch_provider to a provider without a key from one whose key is in auth.json",
    command: "switch_provider",
    before: (driver, prepared) => fromAKeyInTheLogin(driver, prepared, loginKeyed),
    send: answerOf((driver) => driver.call("switch_provider", { app: "codex", id: keyless })),
    chooses: { app: "codex", id: keyless },
    after: (driver) => driver.call("switch_provider", { app: "codex", id: ids[0] }),
  });
  // The settle of a review the import left waiting: the plain row finds none.
  row("settle_import_review", "claude", "settle_import_review of a review left waiting", undefined, leaveAReviewWaiting);
  for (const app of failoverTools) {
    rows.push({ name: `${app}: a failover switch by the proxy`, by: "the proxy", send: (driver, prepared) => failoverByTheProxy(driver, prepared, app) });
  }
  return rows;
}

/** A request of the tool's own format, sent to the proxy that has taken it over. */
export const proxyRequests = {
  claude: { path: "/v1/messages", headers: { "x-api-key": "PROXY_MANAGED", "anthropic-version": "2023-06-01" }, body: { model: "m", max_tokens: 8, messages: [{ role: "user", content: "hi" }] } },
  codex: { path: "/v1/responses", headers: { authorization: "Bearer PROXY_MANAGED" }, body: { model: "m", input: "hi" } },
  grokbuild: { path: "/grokbuild/v1/responses", headers: { authorization: "Bearer PROXY_MANAGED" }, body: { model: "m", input: "hi" } },
  gemini: { path: "/v1beta/models/m:generateContent", headers: { "x-goog-api-key": "PROXY_MANAGED" }, body: { contents: [{ role: "user", parts: [{ text: "hi" }] }] } },
};

/**
 * The tool taken over, its queue the provider that is down and then the one that answers, failover on and
 * the one that is down current; then a request through the proxy, which fails over to the one that answers
 * and makes it current by itself. Answers when it is current.
 */
export async function failoverByTheProxy(driver, prepared, app) {
  try {
    if (!(await driver.call("get_proxy_takeover_status"))[app]) await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
    const queued = (await driver.call("get_failover_queue", { appType: app })).map((item) => item.providerId);
    for (const id of queued.filter((id) => id !== "down" && id !== "up")) await driver.call("remove_from_failover_queue", { appType: app, providerId: id });
    for (const id of ["down", "up"].filter((id) => !queued.includes(id))) await driver.call("add_to_failover_queue", { appType: app, providerId: id });
    const queue = (await driver.call("get_failover_queue", { appType: app })).map((item) => item.providerId);
    if (queue.join() !== "down,up") {
      await driver.call("update_providers_sort_order", { app, updates: [{ id: "down", sortIndex: 0 }, { id: "up", sortIndex: 1 }] });
    }
    await driver.call("switch_provider", { app, id: "down" });
    await driver.call("set_auto_failover_enabled", { appType: app, enabled: true });
    if ((await driver.call("get_current_provider", { app })) !== "down") await driver.call("switch_provider", { app, id: "down" });
    const { port } = await driver.call("get_proxy_status");
    const { path, headers, body } = proxyRequests[app];
    const reply = await fetch(`http://127.0.0.1:${port}${path}`, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: JSON.stringify(body) });
    const text = await reply.text();
    if (reply.status !== 200) return { error: `the proxy answered ${reply.status}: ${text.slice(0, 200)}` };
    for (const end = Date.now() + 10000; (await driver.call("get_current_provider", { app })) !== "up"; ) {
      if (Date.now() > end) return { error: "the proxy did not fail over to the provider that answers" };
      await new Promise((done) => setTimeout(done, 20));
    }
    return { ok: "up" };
  } catch (error) {
    return { error: error.message };
  }
}

/** The rows a run sends under `taken`: those of a known fault stay out. */
export const everyRun = (rows) => [false, true].flatMap((taken) => rows.filter((row) => !knownFault(row.command, taken)).map((row) => ({ row, taken })));

/** The writing commands of the command table that neither the table nor `notYetInTheLoop` names. */
export function unplacedWritingCommands(listEffects) {
  const inTable = new Set(writingCommands().map((row) => row.command));
  return listEffects
    .filter(([, writes]) => writes !== "none")
    .map(([name]) => name)
    .filter((name) => !inTable.has(name) && !(name in notYetInTheLoop));
}
