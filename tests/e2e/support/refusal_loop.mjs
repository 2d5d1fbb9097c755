// Failures are never answered as successes: each command of the table that writes (the kill table's rows,
// generated from the command recipes) is sent to a driver whose database refuses its N-th statement that
// writes, or whose folders refuse their N-th write, as a full disk would, for N = 0, 1, 2 … until the command
// answers before it reaches the N-th. Each answer must be an error, or name what was not done.
import { Driver } from "./driver.mjs";
import { KillHome, takeoverTools, writingCommands } from "./kill_loop.mjs";

/** What the refusal says, in the words the program passes on: SQLite's and the system's. */
const refusalText = { statement: /database or disk is full/, write: /No space left on device/ };

/**
 * Whether an answer that went through names what was not done: the refusal's words, or a warning, in its value
 * or beside it (a command whose value is a flag, a count or an id answers them in its envelope).
 */
const names = (kind, answer) =>
  refusalText[kind].test(JSON.stringify(answer.ok ?? null)) ||
  [answer, answer.ok].some((value) => typeof value === "object" && value !== null && ["warnings", "errors"].some((list) => Array.isArray(value[list]) && value[list].length > 0));

/** The driver, with every answer of the commands a recipe sends kept in `answers`. */
function watched(driver, answers) {
  const request = async (line) => {
    const answer = await driver.request(line);
    if (line.command) answers.push(answer);
    return answer;
  };
  return Object.assign(Object.create(driver), {
    request,
    call: async (command, args = {}) => {
      const answer = await request({ command, args });
      if ("error" in answer) throw new Error(answer.error);
      return answer.ok;
    },
  });
}

/**
 * Refused steps that are not the command's to answer for, each with why it may go on without them: they are
 * matched against the statement's text or the file's path, for every command or for the `commands` named.
 */
export const notTheCommands = [
  { kind: "statement", refused: /^INSERT INTO proxy_request_logs|^UPDATE provider_health|^INSERT INTO provider_health/, why: "the proxy's usage and health rows go through the database's writer, which holds them and writes them again" },
  { kind: "statement", refused: /^DELETE FROM stream_check_logs WHERE tested_at/, why: "the start's clean-up of old stream checks, on a worker of its own, runs again at the next start" },
  { kind: "statement", refused: /^ALTER TABLE proxy_config ADD COLUMN/, why: "a late column of an imported database that is there already fails to be added, as it should, refused or not" },
  { kind: "write", refused: /\/\.(claude|codex|gemini|grok|hermes|pi\/agent|config\/opencode)\/skills\/[^/]+$/, why: "a skill's entry in a tool that cannot be made a link is copied in its place, and a copy that cannot be made fails the command; a removal that cannot be done is named in its answer" },
  {
    commands: ["sync_current_providers_live", "restore_db_backup", "import_config_from_file", "webdav_sync_download", "s3_sync_download"],
    kind: "write",
    refused: /\/(\.claude\.json|\.codex\/config\.toml|\.grok\/config\.toml|\.gemini\/settings\.json|\.config\/opencode\/opencode\.json|\.hermes\/config\.yaml)$/,
    why: "the MCP servers put back into one tool's files after its provider are written again by the whole MCP sync these commands end with, which answers for what it cannot write; a provider's own write that is refused fails the sync",
  },
  {
    commands: ["migrate_skill_storage"],
    kind: "write",
    refused: /\/(\.quilvane|\.agents)\/skills\/[^/]+$/,
    why: "a skill folder that cannot be renamed into the new store is copied there, as from another file system, and the old copy removed; a copy or a removal that fails is named in the answer",
  },
  { kind: "write", refused: /\/\.tmp[A-Za-z0-9]{6}$/, why: "a temporary folder in the system's temporary directory that cannot be removed is the system's to clear" },
];

const excused = (row, kind, refused) =>
  notTheCommands.find((known) => (known.commands ?? [row.command]).includes(row.command) && known.kind === kind && known.refused.test(refused));

/**
 * Failures the table finds that are answered as successes and not mended yet, each a command and the refused
 * step it shows at: counted apart until mended, then they leave this list.
 */
export const knownSilent = [];

const knownFault = (row, kind, refused) =>
  knownSilent.find(
    (known) => (known.rows ? known.rows.includes(row.name) : known.commands === null || known.commands.includes(row.command)) && known.kind === kind && known.refused.test(refused),
  );

/** What a row may leave behind that the next one's start would act on: each tool's takeover and failover. */
async function stateOf(driver) {
  const taken = await driver.call("get_proxy_takeover_status");
  const state = {};
  for (const app of takeoverTools) state[app] = { taken: taken[app] === true, failover: await driver.call("get_auto_failover_enabled", { appType: app }) };
  return state;
}

/**
 * Puts each tool's takeover and failover back as `state` holds them, with nothing refused: a takeover a row
 * leaves on would be taken again by the next start, whose steps are no command's. With `settle`, each
 * takeover is set as it is too, which waits for the start's own taking over of the flagged tools, not the
 * row's either.
 */
async function putBack(driver, state, { settle = false } = {}) {
  const now = await stateOf(driver);
  for (const app of takeoverTools) {
    if (now[app].failover !== state[app].failover) await driver.call("set_auto_failover_enabled", { appType: app, enabled: state[app].failover });
    if (settle || now[app].taken !== state[app].taken) await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: state[app].taken });
  }
  const after = await stateOf(driver);
  if (JSON.stringify(after) !== JSON.stringify(state)) throw new Error(`the home cannot be put back: ${JSON.stringify(after)}, not ${JSON.stringify(state)}`);
}

/**
 * Sends each row with each kind of refusal at every step, each step from the takeover and failover state the
 * row found. Gives the figures: the answers sent, the refusals answered as errors, those named in a success,
 * and each one answered as a plain success.
 */
export async function runRefusals({ prepared, rows, kinds = ["statement", "write"], log = () => {} }) {
  const figures = { sent: 0, errors: 0, named: 0, excused: 0, known: 0, silent: [] };
  let first;
  for (const row of rows) {
    for (const kind of kinds) {
      const driver = await Driver.start({ home: prepared.home });
      try {
        const found = await stateOf(driver);
        await putBack(driver, found, { settle: true });
        first ??= found;
        if (JSON.stringify(found) !== JSON.stringify(first)) throw new Error(`${row.name} finds the home left ${JSON.stringify(found)}, not ${JSON.stringify(first)}`);
        // Every step up to 200; beyond, a command that writes thousands of rows (an import) is refused at steps
        // a quarter apart.
        for (let step = 0; ; step = step < 200 ? step + 1 : Math.ceil(step * 1.25)) {
          const answers = [];
          await row.before?.(driver, prepared);
          await driver.shell("refuse_at_step", { kind, step });
          await row.send(watched(driver, answers), prepared);
          const { refused } = (await driver.shell("refused_steps")).ok;
          await driver.shell("refuse_at_step", { kind, step: -1 });
          await row.after?.(driver, prepared);
          await putBack(driver, found);
          ++figures.sent;
          if (refused === null) break;
          // Any command of the recipe that failed, or that says what it left undone, has told the user.
          if (answers.some((answer) => "error" in answer)) ++figures.errors;
          else if (answers.some((answer) => names(kind, answer))) ++figures.named;
          else if (excused(row, kind, refused)) ++figures.excused;
          else if (knownFault(row, kind, refused)) ++figures.known;
          else figures.silent.push(`${row.name}: its ${kind} ${step} (${refused.slice(0, 160)}) was refused and it answered ${JSON.stringify(answers.map((answer) => answer.ok))?.slice(0, 200)}`);
        }
      } finally {
        await driver.quit();
      }
      log(row.name, kind, figures);
    }
  }
  return figures;
}

export { KillHome, writingCommands };
