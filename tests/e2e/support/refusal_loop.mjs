// Failures are never answered as successes: each command of the table that writes (the kill table's rows,
// generated from the command recipes) is sent to a driver whose database refuses its N-th statement that
// writes, or whose folders refuse their N-th write, as a full disk would, for N = 0, 1, 2 … until the command
// answers before it reaches the N-th. Each answer must be an error, or name what was not done.
import { Driver } from "./driver.mjs";
import { KillHome, writingCommands } from "./kill_loop.mjs";

/** What the refusal says, in the words the program passes on: SQLite's and the system's. */
const refusalText = { statement: /database or disk is full/, write: /No space left on device/ };

/** Whether an answer that went through names what was not done: the refusal's words, or a warning. */
const names = (kind, value) =>
  refusalText[kind].test(JSON.stringify(value ?? null)) ||
  (typeof value === "object" && value !== null && ["warnings", "errors"].some((list) => Array.isArray(value[list]) && value[list].length > 0));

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
 * matched against the statement's text or the file's path.
 */
export const notTheCommands = [
  { kind: "statement", refused: /^INSERT INTO proxy_request_logs|^UPDATE provider_health|^INSERT INTO provider_health/, why: "the proxy's usage and health rows go through the database's writer, which holds them and writes them again" },
  { kind: "statement", refused: /^DELETE FROM stream_check_logs WHERE tested_at/, why: "the start's clean-up of old stream checks, on a worker of its own, runs again at the next start" },
  { kind: "statement", refused: /^DELETE FROM settings WHERE key = '(mcp_change|prompt_change|skill_toggle|skill_uninstall)_in_progress'/, why: "a note of an MCP, prompt or skill change left standing makes the next start bring the files in line with the data again, which they already are (a prompt file's own text is kept as an entry first)" },
  { kind: "statement", refused: /^ALTER TABLE proxy_config ADD COLUMN/, why: "a late column of an imported database that is there already fails to be added, as it should, refused or not" },
  { kind: "write", refused: /\/\.tmp[A-Za-z0-9]{6}$/, why: "a temporary folder in the system's temporary directory that cannot be removed is the system's to clear" },
];

const excused = (kind, refused) => notTheCommands.find((known) => known.kind === kind && known.refused.test(refused));

/**
 * Failures the table finds that are answered as successes and not mended yet, each a command and the refused
 * step it shows at: counted apart until mended, then they leave this list.
 */
export const knownSilent = [
  { commands: null, kind: "statement", refused: /^DELETE FROM settings WHERE key = '(switch|hot_switch|takeover_edit)_in_progress_/, what: "a switch's or an edit's note that cannot be removed once it is done is only logged (outside the switch command, which names it), and the next start writes the provider's files again, over what was changed in them by hand since" },
  { commands: ["restore_db_backup", "import_config_from_file", "webdav_sync_download", "s3_sync_download"], kind: "statement", refused: /^INSERT OR REPLACE INTO settings|^DELETE FROM model_pricing/, what: "a replace of the data answers with its backup or its status when a note or a price it writes into the new data is refused" },
  { commands: ["restore_db_backup", "import_config_from_file", "webdav_sync_download", "s3_sync_download"], kind: "write", refused: /./, what: "after the data is replaced, the tools' files, MCP servers and skills that could not be brought in line with it are only logged" },
  { commands: ["sync_current_providers_live"], kind: "write", refused: /./, what: "a refused write of the MCP servers or skills beside a tool's files is left to the whole MCP and skill syncs that follow, which write them again: the table does not yet tell a write done again from one lost" },
  { commands: ["install_skill", "install_skill_for_app", "install_skill_unified", "toggle_skill_app", "uninstall_skill", "uninstall_skill_for_app", "uninstall_skill_unified", "restore_skill_backup"], kind: "write", refused: /./, what: "a skill entry of a tool, or a skill's backup, that cannot be placed or removed is only logged by the skill's other steps" },
  { commands: ["switch_proxy_provider", "update_provider"], kind: "write", refused: /./, what: "the MCP servers written back after a switch under takeover or an edit of the current provider are only logged when they cannot be" },
  { commands: ["switch_proxy_provider"], kind: "statement", refused: /^UPDATE providers SET|^INSERT OR REPLACE INTO settings/, what: "a switch under takeover keeps the hand edits of the provider it leaves, and notes the user's choice, only as far as the database takes them, and says nothing of the rest" },
  { commands: ["set_proxy_takeover_for_app"], kind: "statement", refused: /^INSERT OR REPLACE INTO settings|^DELETE FROM settings WHERE key/, what: "the takeover's notes of what it wrote into the files and of the provider the user chose are only logged when they cannot be stored or removed" },
  { commands: null, kind: "statement", refused: /^DELETE FROM settings WHERE key = 'takeover_(written|user_choice)_/, what: "the same notes, forgotten when a takeover ends, a profile is applied or the user switches under takeover" },
  { commands: ["set_proxy_takeover_for_app"], kind: "statement", refused: /^UPDATE proxy_config SET proxy_enabled/, what: "the proxy's switch left on when the last takeover ends and it stops is only logged" },
];

const knownFault = (row, kind, refused) =>
  knownSilent.find((known) => (known.commands === null || known.commands.includes(row.command)) && known.kind === kind && known.refused.test(refused));

/**
 * Sends each row with each kind of refusal at every step. Gives the figures: the answers sent, the refusals
 * answered as errors, those named in a success, and each one answered as a plain success.
 */
export async function runRefusals({ prepared, rows, kinds = ["statement", "write"], log = () => {} }) {
  const figures = { sent: 0, errors: 0, named: 0, excused: 0, known: 0, silent: [] };
  for (const row of rows) {
    for (const kind of kinds) {
      const driver = await Driver.start({ home: prepared.home });
      try {
        // Every step up to 200; beyond, a command that writes thousands of rows (an import) is refused at steps
        // a quarter apart.
        for (let step = 0; ; step = step < 200 ? step + 1 : Math.ceil(step * 1.25)) {
          const answers = [];
          await row.before?.(driver, prepared);
          await driver.shell("refuse_at_step", { kind, step });
          await row.send(watched(driver, answers), prepared);
          const { refused } = (await driver.shell("refused_steps")).ok;
          await driver.shell("refuse_at_step", { kind, step: -1 });
          ++figures.sent;
          if (refused === null) break;
          // Any command of the recipe that failed, or that says what it left undone, has told the user.
          if (answers.some((answer) => "error" in answer)) ++figures.errors;
          else if (answers.some((answer) => names(kind, answer.ok))) ++figures.named;
          else if (excused(kind, refused)) ++figures.excused;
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
