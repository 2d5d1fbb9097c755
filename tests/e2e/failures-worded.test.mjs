// Every failure a screen can meet is told as a kind that the window words in English and in Chinese: each command
// the window calls is sent what makes each of its foreseen failures happen, against the real driver, and the kind
// it answers must be one of the table's, worded in both languages with each of its parameters given, the English
// words holding none of the core's Chinese and the Chinese words none of the core's English. The kinds the core's
// failure sites tell (`fail_told`, `failure_told`, `told_as`, `coded_failure` in src/) are each met by a row here,
// or named with why no screen meets them from a home of its own.
//
//   QUILVANE_BUILD=build/asan node --test tests/e2e/failures-worded.test.mjs
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";

import { Driver, homeWith } from "./support/driver.mjs";
import { registeredCommands } from "./support/ui_page.mjs";
import { zipOf } from "./support/zip.mjs";

const root = new URL("../../", import.meta.url).pathname;

/** The words of each kind, read out of the window's locale file. */
function toldWords(language) {
  const text = readFileSync(join(root, `ui/src/core/locales/${language}.ts`), "utf8");
  const block = text.slice(text.indexOf("  told: {"), text.indexOf("\n  },", text.indexOf("  told: {")));
  return Object.fromEntries([...block.matchAll(/^ {4}(\w+): ("(?:[^"\\]|\\.)*"),$/gm)].map((match) => [match[1], JSON.parse(match[2])]));
}
const WORDS = { en: toldWords("en"), zh: toldWords("zh") };

/** The kinds and their parameters, from the core's table. */
const KINDS = Object.fromEntries(
  [...readFileSync(join(root, "src/base/told_kinds.h"), "utf8").matchAll(/\{Told::\w+, "(\w+)"(?:, \{([^}]*)\})?\}/g)].map((match) => [
    match[1],
    (match[2] ?? "").split(",").map((name) => name.trim().replaceAll('"', "")).filter(Boolean),
  ]),
);

/** The names of the hosts the core asks for quotas, from its table of them. */
function quotaHostNames() {
  const text = readFileSync(join(root, "src/model/vendor_hosts.h"), "utf8");
  const from = text.indexOf("struct QuotaHosts");
  return [...text.slice(from, text.indexOf("};", from)).matchAll(/defaulted\("(\w+)"/g)].map((match) => match[1]);
}

/** Every source file under `folder`. */
function sources(folder, ending) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? sources(path, ending) : path.endsWith(ending) ? [path] : [];
  });
}

/** The commands the window calls: each registered name that a screen's source writes as a text. */
function windowCommands() {
  const registered = registeredCommands();
  const names = new Set();
  for (const file of [...sources(join(root, "ui/src"), ".ts"), ...sources(join(root, "ui/src"), ".tsx")]) {
    if (file.includes(".test.") || file.includes("/generated/")) continue;
    for (const match of readFileSync(file, "utf8").matchAll(/"([a-z][A-Za-z0-9_]+)"/g)) if (registered.has(match[1])) names.add(match[1]);
  }
  return names;
}

/** The kinds the core's failure sites tell the window. */
function toldAtFailureSites() {
  const found = new Set();
  for (const file of sources(join(root, "src"), ".cpp")) {
    for (const match of readFileSync(file, "utf8").matchAll(/(?:fail_told|failure_told|told_as|coded_failure|coded)\(\s*Told::(\w+)/g)) found.add(match[1]);
  }
  const names = Object.fromEntries([...readFileSync(join(root, "src/base/told_kinds.h"), "utf8").matchAll(/\{Told::(\w+), "(\w+)"/g)].map((match) => [match[1], match[2]]));
  return new Set([...found].map((name) => names[name]));
}

// What the proxy judged of a provider's attempt at a request, which the Proxy screen words: no command answers it.
const attemptOfARequest = "a provider's attempt at a request through the proxy, shown on the Proxy screen, not a command's failure";

// A link handed to the program is refused in the link dialog, from the event the refusal sends: no command the window
// calls answers it, and the link dialog's own tests word each kind in the window.
const refusedLink = "a link the program was handed and refused, told in the link dialog from its event, not a command's failure";

/** Kinds told at a failure site that no row below meets, each with why. */
const notMet = {
  proxy_no_first_byte: attemptOfARequest,
  proxy_no_output: attemptOfARequest,
  proxy_stream_quiet: attemptOfARequest,
  proxy_body_late: attemptOfARequest,
  proxy_no_answer: attemptOfARequest,
  proxy_unreachable: attemptOfARequest,
  proxy_send_failed: attemptOfARequest,
  proxy_broke_off: attemptOfARequest,
  proxy_stream_cut: attemptOfARequest,
  proxy_event_too_large: attemptOfARequest,
  link_parameter_missing: refusedLink,
  link_parameter_value: refusedLink,
  link_parameter_address: refusedLink,
  link_parameter_undecodable: refusedLink,
  skill_archive_too_large: "needs an archive over the limit (128 MB); the archive limits are checked by the skill unit tests",
  skill_archive_too_many_entries: "needs an archive of more entries than the limit; checked by the skill unit tests",
  skill_directory_conflict: "an install from a repository, which needs the network",
  skill_folder_not_in_repo: "an install from a repository, which needs the network",
  skill_not_in_repo: "an install from a repository, which needs the network",
  skill_download_failed: "a download from a repository, which needs the network",
  skill_download_timeout: "a download from a repository, which needs the network",
  skill_repos_unreachable: "every skill repository unreachable, which needs the network",
  skill_directory_not_https: "the skills directory's address is the build's own",
  skill_store_is_tools_folder: "the store and a tool's folder the same, which a home of its own never has",
  skill_differs_in_tool: "a skill of Pi's own beside ours, set up by the skill unit tests",
  skill_changed_meanwhile: "a change while a command runs",
  skill_source_missing: "the stored copy removed while a command runs",
  skill_sync_failed: "a tool's folder that refuses writes",
  skill_exists: "a backup restored over a skill installed since",
  file_in_the_way: "a file where a skill's folder would go, set up by the skill unit tests",
  provider_not_written: "a database that refuses the write after the tool's file was written",
  hot_switch_failed: "the proxy's switch failing while it takes the tool over",
  tools_not_synced: "a tool's file that refuses writes",
  prompts_not_synced: "a tool's file that refuses writes",
  mcp_not_synced: "a tool's file that refuses writes",
  mcp_import_partial: "a tool's file that cannot be read",
  proxy_switch_left_on: "a database that refuses the proxy's switch",
  failover_not_for_account: "a Codex sign-in account, which needs a sign-in",
  file_changed_outside: "another program writing Pi's file between a read and a write",
  file_kept_changing: "a tool writing its file faster than a switch's write can be made durable, which the tool-write race writes",
  no_update_channel: "a build without an update channel",
  no_providers_configured: "a tool with no current provider, which its first provider becomes as it is added",
  failover_queue_empty: "failover turned on for a tool taken over with no current provider, which a takeover refuses first",
  skill_has_no_repo: "an update of a skill from a ZIP, which the window offers only for a skill from a repository",
  skill_invalid_directory: "a skill's folder name the window never sends",
  port_in_use: "a port another program holds, which the proxy's own tests hold",
  file_too_large: "a tool's file larger than a file of its kind holds, which the reader-bounds tests write",
  proxy_still_takes_over: "stop_proxy_server, which the window does not call (it stops the proxy with the tools given back)",
  breaker_timeout_out_of_range: "update_circuit_breaker_config, which the window does not call",
  tool_cannot_remove_from_file: "remove_provider_from_live_config, which the window offers only for a tool that lists its providers",
  terminal_not_launched: "no terminal program on this machine",
  proxy_not_running: "stop_proxy_server with the proxy stopped, which the window does not call",
  codex_sign_in_again: "a ChatGPT account whose sign-in lapsed, which needs a sign-in",
  codex_auth_changed_meanwhile: "Codex writing its auth.json while a switch replaces it",
  no_safe_replace: "a file system without hard links under Codex's folder",
  not_json: "extract_common_config_snippet, which the window does not call",
  session_in_tool_database: "a session in an OpenClaw agent's database, which the Sessions screen's own tests write",
  link_not_opened: "a browser that cannot be started, which the headless shell never is",
  no_release_page: "check_for_updates, which the window does not call (it looks for updates through the updater)",
  clipboard_not_written: "a clipboard that refuses the text, which the headless shell's never does",
  update_download_failed: "a package that fails its signature, which the update tests serve and check",
  update_install_failed: "a program file that cannot be replaced once the package is verified",
  tool_action_failed: "a package manager that fails, which needs a PATH of its own; the tool-install tests run one",
  files_not_restored: "Codex's files failing to be put back after a sign-in or takeover step failed, which needs a disk that refuses writes",
  sign_in_denied: "a sign-in declined on the vendor's page, which needs the vendor",
  sign_in_code_expired: "a sign-in code that expired at the vendor, which needs the vendor",
  sign_in_service_failed: "a vendor's sign-in service that fails, which needs the vendor",
  account_sign_in_lapsed: "an account whose sign-in lapsed, which needs a sign-in",
  account_exists: "a ChatGPT account signed in twice, which needs a sign-in",
  copilot_not_subscribed: "a GitHub account without Copilot, which needs a sign-in",
  upstream_timeout: "Grok Build's billing service failing for a moment, which needs Grok Build's sign-in; the quota unit tests check it",
};

const CJK = /[\u3400-\u9fff]/;

/** A public key for the updater, made by minisign in a folder of its own. */
function updateKey() {
  const folder = mkdtempSync(join(tmpdir(), "quilvane-key-"));
  try {
    execFileSync("minisign", ["-G", "-W", "-p", join(folder, "key.pub"), "-s", join(folder, "key")], { stdio: "ignore" });
    return readFileSync(join(folder, "key.pub")).toString("base64");
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

/** The kind's words in `language` with the parameters given, and what is wrong with them. */
function worded(kind, params, language, message) {
  const words = WORDS[language][kind];
  const faults = [];
  if (!words?.trim()) return { words, faults: [`${kind} has no ${language} words`] };
  const text = words.replace(/\{\{(\w+)\}\}/g, (_, name) => {
    if (!params[name]?.trim()) faults.push(`${kind}.${name} is not given`);
    return params[name] ?? "";
  });
  if (language === "en" && CJK.test(text)) faults.push(`the English words hold Chinese: ${text}`);
  if (language === "zh" && !CJK.test(text)) faults.push(`the Chinese words are not Chinese: ${text}`);
  // The core's own text is for the details, never the words of the other language.
  if (language === "en" && CJK.test(message) && text.includes(message)) faults.push("the English words are the core's Chinese text");
  if (language === "zh" && !CJK.test(message) && message && text.includes(message)) faults.push("the Chinese words are the core's English text");
  return { words: text, faults };
}

/** A quota's failure, told within the quota it answers. */
const quotaTold = (ok) => ({ error: ok.error, ...ok.errorTold });

/** Each tool's own sign-in, as the tool leaves it after its login, for a query of its quota. */
const SIGN_INS = {
  claude: (c) => c.file(".claude/.credentials.json", JSON.stringify({ claudeAiOauth: { accessToken: "t", expiresAt: Date.now() + 3600_000 } })),
  codex: (c) => c.file(".codex/auth.json", JSON.stringify({ auth_mode: "chatgpt", tokens: { access_token: "t" } })),
  gemini: (c) => c.file(".gemini/oauth_creds.json", JSON.stringify({ access_token: "t", expiry_date: Date.now() + 3600_000 })),
  grokbuild: async (c) => {
    c.file(".grok/auth.json", JSON.stringify({ "https://auth.x.ai::/sign-in": { key: "t" } }));
    await c.driver.call("save_grok_billing_host", { origin: c.server });
  },
};
/** What a tool's sign-in may be besides good, and the quota's failure it is told as; in order, the billing host
 * unset before it is set. */
const SIGN_IN_FAULTS = {
  gemini: [["a sign-in expired, refused when used", "quota_sign_in_expired", (c) => (c.file(".gemini/oauth_creds.json", JSON.stringify({ access_token: "t", expiry_date: 1 })), (c.reply = { status: 401, body: "{}" }))]],
  claude: [["a sign-in that does not parse", "quota_sign_in_unreadable", (c) => c.file(".claude/.credentials.json", "{ broken")]],
  grokbuild: [
    ["no billing host set", "quota_billing_host_unset", (c) => c.file(".grok/auth.json", JSON.stringify({ "https://auth.x.ai::/sign-in": { key: "t" } }))],
    ["a team account", "quota_team_unavailable", async (c) => (await SIGN_INS.grokbuild(c), (c.reply = { status: 200, body: "", headers: { "grpc-status": "9", "grpc-message": "no personal team" } }))],
  ],
};
const VOLCENGINE = "https://ark.cn-beijing.volces.com/api/coding";
/** Each coding plan's vendor: the base URL it is known by, and what its query needs besides the key. */
const CODING_PLANS = [
  ["Kimi", () => "https://api.kimi.com/coding/v1"],
  ["Zhipu", () => "https://open.bigmodel.cn/api/anthropic"],
  ["Z.ai", () => "https://api.z.ai/api/anthropic"],
  ["Zhipu team", () => "https://open.bigmodel.cn/api/anthropic", { codingPlanProvider: "zhipu_team", teamOrganizationId: "org", teamProjectId: "project" }],
  ["MiniMax", () => "https://api.minimaxi.com/anthropic"],
  ["MiniMax international", () => "https://api.minimax.io/anthropic"],
  ["ZenMux", (c) => `${c.server}/v/zenmux/usage`],
  ["OpenCode Go", () => "https://opencode.ai/zen/go/v1"],
  ["Volcengine", () => VOLCENGINE, { accessKeyId: "AK", secretAccessKey: "SK" }],
];
/** Each balance's vendor, by the base URL it is known by. */
const BALANCES = [
  ["DeepSeek", "https://api.deepseek.com"],
  ["StepFun", "https://api.stepfun.com/v1"],
  ["SiliconFlow", "https://api.siliconflow.cn/v1"],
  ["SiliconFlow international", "https://api.siliconflow.com/v1"],
  ["OpenRouter", "https://openrouter.ai/api/v1"],
  ["Novita", "https://api.novita.ai/v3"],
];
/** A provider's usage query of the given kind and settings, its provider at `baseUrl` with `apiKey`, answered
 * `reply` by the vendor; each row its own provider. */
let usageRows = 0;
function usageRow(why, kind, reply, baseUrl, script, apiKey = "sk-usage") {
  const id = `usage-${(usageRows += 1)}`;
  return {
    command: "queryProviderUsage",
    why,
    kind,
    args: () => ({ providerId: id, app: usageApp() }),
    setup: async (c) => {
      await c.usageProvider(id, { enabled: true, language: "javascript", code: "", ...script }, baseUrl(c), apiKey);
      c.reply = reply;
    },
    within: quotaTold,
  };
}
/** The tool whose provider the usage queries are asked of: the first additive tool, whose provider keeps its
 * address and key under `options`. */
const usageApp = () => Object.keys(ADDITIVE)[0];

const claude = (id, url = "http://127.0.0.1:9") => ({ id, name: id, settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: `sk-${id}`, ANTHROPIC_BASE_URL: url } } });

// Each command the window calls with each failure it foresees: what sets it up, what is sent, and the kind the
// window must be told.
const ROWS = [
  { command: "install_skills_from_zip", why: "a ZIP without a skill", kind: "skill_zip_without_skill", args: (c) => ({ filePath: c.file("none.zip", zipOf({ "notes/README.md": "no skill here" })), currentApp: "claude" }) },
  { command: "install_skills_from_zip", why: "a file that is no ZIP", kind: "skill_archive_unreadable", args: (c) => ({ filePath: c.file("text.zip", "just text, no archive"), currentApp: "claude" }) },
  { command: "install_skills_from_zip", why: "an empty ZIP", kind: "skill_archive_empty", args: (c) => ({ filePath: c.file("empty.zip", zipOf({})), currentApp: "claude" }) },
  { command: "install_skills_from_zip", why: "a ZIP that is not there", kind: "io", args: (c) => ({ filePath: join(c.home, "gone.zip"), currentApp: "claude" }) },
  { command: "read_workspace_file", why: "a name that is not one of OpenClaw's workspace files", kind: "localized", args: () => ({ filename: "../secrets.md" }) },
  { command: "toggle_skill_app", why: "a skill uninstalled meanwhile", kind: "skill_not_found", args: () => ({ id: "gone", app: "claude", enabled: true }) },
  { command: "uninstall_skill_unified", why: "a skill uninstalled meanwhile", kind: "skill_not_found", args: () => ({ id: "gone" }) },
  { command: "update_skill", why: "a skill uninstalled meanwhile", kind: "skill_not_found", args: () => ({ id: "gone" }) },
  { command: "restore_skill_backup", why: "a backup that is not one", kind: "skill_backup_invalid", args: () => ({ backupId: "../x", currentApp: "claude" }) },
  { command: "delete_skill_backup", why: "a backup that is not one", kind: "skill_backup_invalid", args: () => ({ backupId: "../x" }) },
  { command: "add_skill_repo", why: "a repository address that is not one", kind: "skill_invalid_repo", args: () => ({ repo: { owner: "no owner", name: "x", branch: "main", enabled: true } }) },
  { command: "switch_provider", why: "a provider deleted meanwhile", kind: "provider_not_found", args: () => ({ app: "claude", id: "nope" }) },
  { command: "switch_provider", why: "a provider deleted meanwhile, Codex", kind: "provider_not_found", args: () => ({ app: "codex", id: "nope" }) },
  { command: "delete_provider", why: "the provider in use", kind: "provider_is_current", args: () => ({ app: "claude", id: "mine" }) },
  { command: "update_provider", why: "a new id for a provider of a tool with a current one", kind: "provider_key_fixed", args: () => ({ app: "claude", provider: claude("renamed"), originalId: "other" }) },
  { command: "update_provider", why: "a new id already taken", kind: "provider_exists", args: () => ({ app: "opencode", provider: { id: "taken", name: "Taken", settingsConfig: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "http://127.0.0.1:9/v1", apiKey: "sk-b" }, models: {} } }, originalId: "first" }) },
  { command: "update_provider", why: "a provider renamed from one deleted meanwhile", kind: "provider_not_found", args: () => ({ app: "opencode", provider: { id: "new-id", name: "N", settingsConfig: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "http://127.0.0.1:9/v1", apiKey: "sk-b" }, models: {} } }, originalId: "gone" }) },
  { command: "sync_universal_provider", why: "a universal provider deleted meanwhile", kind: "universal_provider_not_found", args: () => ({ id: "nope" }) },
  { command: "get_switch_losses", why: "a provider deleted meanwhile", kind: "provider_not_found", args: () => ({ app: "claude", id: "nope" }) },
  { command: "add_to_failover_queue", why: "a provider deleted meanwhile", kind: "provider_not_found", args: () => ({ appType: "claude", providerId: "nope" }) },
  { command: "get_failover_queue", why: "a tool without failover", kind: "failover_unsupported", args: () => ({ appType: "hermes" }) },
  { command: "set_auto_failover_enabled", why: "a tool not taken over", kind: "failover_needs_takeover", args: () => ({ appType: "gemini", enabled: true }) },
  { command: "set_proxy_takeover_for_app", why: "a tool whose file is not there", kind: "tool_file_missing", args: () => ({ appType: "gemini", enabled: true }), setup: (c) => (c.file(".gemini/settings.json", "{}"), c.startProxy()) },
  { command: "set_proxy_takeover_for_app", why: "a tool the proxy cannot take over", kind: "takeover_unsupported", args: () => ({ appType: "opencode", enabled: true }) },
  { command: "set_proxy_takeover_for_app", why: "a tool's file that is no JSON object", kind: "file_not_an_object", args: () => ({ appType: "claude", enabled: true }), setup: (c) => c.file(".claude/settings.json", "[1]") },
  { command: "set_proxy_takeover_for_app", why: "a tool's file that does not parse", kind: "json", args: () => ({ appType: "claude", enabled: true }), setup: (c) => c.file(".claude/settings.json", "{ not json") },
  { command: "switch_provider", why: "an official sign-in under takeover", kind: "takeover_official_provider", args: () => ({ app: "claude", id: "claude-official" }), setup: async (c) => (c.file(".claude/settings.json", "{}"), await c.takeOver("claude")) },
  { command: "switch_provider", why: "a provider bound to a signed-in account, without the takeover", kind: "account_needs_takeover", args: () => ({ app: "codex", id: "bound" }), setup: (c) => c.driver.call("add_provider", { app: "codex", provider: { id: "bound", name: "bound", settingsConfig: { auth: {}, config: 'model_provider = "bound"\nmodel = "gpt-5"\n\n[model_providers.bound]\nname = "bound"\nbase_url = "http://127.0.0.1:9/v1"\nwire_api = "responses"\n' }, meta: { authBinding: { source: "managed_account", authProvider: "github_copilot" } } } }) },
  { command: "add_provider", why: "a Gemini CLI provider bound to an account whose format the proxy does not serve it in", kind: "localized", args: () => ({ app: "gemini", provider: { id: "bound", name: "bound", settingsConfig: { env: { GOOGLE_GEMINI_BASE_URL: "http://127.0.0.1:9" }, config: {} }, meta: { authBinding: { source: "managed_account", authProvider: "github_copilot" } } } }) },
  { command: "switch_provider", why: "a kept copy that cannot be read, under takeover", kind: "kept_copy_damaged", args: () => ({ app: "claude", id: "other" }), setup: (c) => c.sql("UPDATE proxy_live_backup SET original_config = '{ damaged' WHERE app_type = 'claude';") },
  { command: "set_auto_launch", why: "a folder for the start-up entries that cannot be made", kind: "auto_launch_failed", args: () => ({ enabled: true }), setup: (c) => c.file(".config/autostart", "a file in the way") },
  { command: "import_prompt_from_file", why: "a tool with no prompt file yet", kind: "prompt_file_missing", args: () => ({ app: "gemini" }) },
  { command: "get_session_messages", why: "a session deleted meanwhile", kind: "session_not_found", args: (c) => ({ providerId: "claude", sourcePath: join(c.home, ".claude/projects/-work/gone.jsonl") }) },
  { command: "get_session_messages", why: "a file outside the tool's sessions", kind: "session_outside_roots", args: (c) => ({ providerId: "claude", sourcePath: c.file("elsewhere.jsonl", "{}\n") }) },
  // A deletion answers each session's outcome: its failure is told within.
  { command: "delete_sessions", why: "a session file that holds another session now", kind: "session_changed", args: (c) => ({ items: [{ providerId: "claude", sessionId: "asked", sourcePath: c.file(".claude/projects/-work/asked.jsonl", `${JSON.stringify({ type: "user", sessionId: "another", cwd: "/work", message: { role: "user", content: "hi" } })}\n`) }] }), within: (ok) => ({ error: ok[0].error, ...ok[0].told }) },
  { command: "launch_session_terminal", why: "a session whose folder is gone", kind: "folder_missing", args: (c) => ({ command: "claude --resume gone", cwd: join(c.home, "gone-folder") }) },
  { command: "add_provider", why: "an id a provider of the tool has already", kind: "provider_exists", args: () => ({ app: "claude", provider: claude("mine") }) },
  { command: "set_common_config_snippet", why: "a snippet that does not parse", kind: "snippet_invalid", args: () => ({ appType: "codex", snippet: "model = = 1" }) },
  { command: "set_common_config_snippet", why: "a JSON snippet that is no object", kind: "snippet_invalid", args: () => ({ appType: "claude", snippet: "[1]" }) },
  { command: "restore_skill_backup", why: "a backup folder without its note", kind: "skill_backup_invalid", args: () => ({ backupId: "kept_20260101", currentApp: "claude" }), setup: (c) => c.file(".quilvane/skill-backups/kept_20260101/skill/SKILL.md", "# kept") },
  { command: "stream_check_provider", why: "a provider without an address", kind: "provider_settings_incomplete", args: () => ({ appType: "claude", providerId: "no-address" }), setup: (c) => c.driver.call("add_provider", { app: "claude", provider: { id: "no-address", name: "No address", settingsConfig: { env: { ANTHROPIC_AUTH_TOKEN: "sk-n" } } } }) },
  { command: "stream_check_provider", why: "a provider deleted meanwhile", kind: "provider_not_found", args: () => ({ appType: "claude", providerId: "nope" }) },
  { command: "open_provider_terminal", why: "a provider deleted meanwhile", kind: "provider_not_found", args: () => ({ app: "claude", providerId: "nope" }) },
  { command: "open_provider_terminal", why: "a folder that is gone", kind: "folder_missing", args: (c) => ({ app: "claude", providerId: "mine", cwd: join(c.home, "gone-folder") }) },
  { command: "add_provider", why: "an OpenCode provider without its package or options", kind: "provider_settings_incomplete", args: () => ({ app: "opencode", provider: { id: "bare", name: "Bare", settingsConfig: { models: {} } } }) },
  {
    command: "get_request_logs",
    why: "a price edited by hand into no number",
    kind: "stored_price_not_a_number",
    args: () => ({ filters: {}, page: 0, pageSize: 20 }),
    setup: (c) => {
      c.sql("INSERT INTO model_pricing (model_id, display_name, input_cost_per_million, output_cost_per_million) VALUES ('hand-model', 'Hand', 'three', '1')");
      c.sql("INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, output_tokens, latency_ms, status_code, created_at) VALUES ('hand-request', 'mine', 'claude', 'hand-model', 10, 10, 5, 200, strftime('%s', 'now'))");
    },
  },
  { command: "check_app_update_available", why: "an update server that cannot be reached", kind: "update_check_failed", args: () => ({}) },
  { command: "install_update_and_restart", why: "an update server that cannot be reached", kind: "update_check_failed", args: () => ({}) },
  { command: "enable_prompt", why: "a prompt deleted meanwhile", kind: "prompt_not_found", args: () => ({ app: "claude", id: "gone" }) },
  { command: "pick_directory", why: "a folder picker that cannot be shown", kind: "folder_picker_failed", args: () => ({}), during: (c) => c.pickFolder({ error: "no portal" }) },
  { command: "pick_directory", why: "a folder chosen on another machine", kind: "picked_folder_not_local", args: () => ({}), during: (c) => c.pickFolder({ url: "sftp://host/srv" }) },
  { command: "probe_tool_installations", why: "no tool it knows", kind: "no_tools_selected", args: () => ({ tools: ["nope"] }) },
  { command: "run_tool_lifecycle_action", why: "no tool it knows", kind: "no_tools_selected", args: () => ({ tools: ["nope"], action: "update" }) },
  { command: "delete_env_vars", why: "a variable of a file that is no shell start-up file", kind: "env_vars_not_removed", args: (c) => ({ conflicts: [{ varName: "X", varValue: "v", sourceType: "file", sourcePath: join(c.home, ".ssh/rc") }] }) },
  {
    command: "restore_env_backup",
    why: "a backup edited into a line that is no variable",
    kind: "env_vars_not_restored",
    args: (c) => ({ backupPath: c.file(".quilvane/backups/env-backup-x.json", JSON.stringify({ backupPath: "x", timestamp: "x", conflicts: [{ varName: "A B", varValue: "v", sourceType: "file", sourcePath: join(c.home, ".bashrc") }] })) }),
  },
  // A session file that is not what its tool writes, read and deleted.
  ...[
    { app: "gemini", file: ".gemini/tmp/work/chats/session-damaged.json", bytes: "{ not json" },
    { app: "pi", file: ".pi/agent/sessions/--work--/damaged.jsonl", bytes: "no header here\n" },
  ].map(({ app, file, bytes }) => ({ command: "get_session_messages", why: `a damaged session of ${app}`, kind: "session_unreadable", args: (c) => ({ providerId: app, sourcePath: c.file(file, bytes) }) })),
  ...[
    { app: "codex", file: ".codex/sessions/2026/01/01/rollout-damaged.jsonl", bytes: "no session here\n" },
    { app: "gemini", file: ".gemini/tmp/work/chats/session-damaged.json", bytes: "{ not json" },
  ].map(({ app, file, bytes }) => ({ command: "delete_sessions", why: `a damaged session of ${app}`, kind: "session_not_deleted", args: (c) => ({ items: [{ providerId: app, sessionId: "damaged", sourcePath: c.file(file, bytes) }] }), within: (ok) => ({ error: ok[0].error, ...ok[0].told }) })),
  // The Accounts screen with no account signed in.
  { command: "auth_get_status", why: "a kind of account it does not know", kind: "auth_provider_unsupported", args: () => ({ authProvider: "gitlab" }) },
  { command: "auth_cancel_login", why: "a sign-in that is not ChatGPT's", kind: "sign_in_cancel_unsupported", args: () => ({ authProvider: "github_copilot", deviceCode: "d" }) },
  { command: "auth_start_login", why: "an xAI account signed in again in its place", kind: "reauth_unsupported", args: () => ({ authProvider: "xai_oauth", targetAccountId: "a" }) },
  { command: "auth_start_login", why: "a GitHub host that is no host name", kind: "github_domain_invalid", args: () => ({ authProvider: "github_copilot", githubDomain: "a@b" }) },
  { command: "auth_set_default_account", why: "an account removed meanwhile", kind: "account_not_found", args: () => ({ authProvider: "codex_oauth", accountId: "gone" }) },
  { command: "auth_remove_account", why: "an account removed meanwhile", kind: "account_not_found", args: () => ({ authProvider: "github_copilot", accountId: "gone" }) },
  { command: "get_codex_oauth_models", why: "no ChatGPT account signed in", kind: "no_signed_in_account", args: () => ({}) },
  { command: "get_xai_oauth_models", why: "an xAI account removed meanwhile", kind: "account_not_found", args: () => ({ accountId: "gone" }) },
  { command: "save_grok_billing_host", why: "a billing host that is not https", kind: "billing_host_invalid", args: () => ({ origin: "http://billing.example" }) },
  // A tool's own sign-in asked for its quota: Claude's host is a closed port, Codex's breaks off its answer.
  {
    command: "get_subscription_quota",
    why: "a quota host where nothing listens",
    kind: "quota_unreachable",
    args: () => ({ tool: "claude" }),
    setup: (c) => c.file(".claude/.credentials.json", JSON.stringify({ claudeAiOauth: { accessToken: "t", expiresAt: Date.now() + 3600_000 } })),
  },
  { command: "get_subscription_quota", why: "a quota answer that breaks off", kind: "quota_unreadable", args: () => ({ tool: "codex" }), setup: (c) => c.file(".codex/auth.json", JSON.stringify({ auth_mode: "chatgpt", tokens: { access_token: "t" } })) },
  // A failed quota is an answer of its own, its failure told within; every vendor's host is the test's server.
  ...Object.entries(SIGN_IN_FAULTS).flatMap(([tool, faults]) =>
    faults.map(([why, kind, setup]) => ({ command: "get_subscription_quota", why: `${tool}: ${why}`, kind, args: () => ({ tool }), setup, within: quotaTold })),
  ),
  ...Object.entries(SIGN_INS).map(([tool, signIn]) => ({
    command: "get_subscription_quota",
    why: `${tool}'s quota host failing`,
    kind: "http_status",
    args: () => ({ tool }),
    setup: async (c) => {
      await signIn(c);
      c.reply = { status: 500, body: "the vendor's own words" };
    },
    within: quotaTold,
  })),
  // A coding plan's or a balance's query, as the window asks it: a provider's usage query of that kind.
  ...CODING_PLANS.map(([vendor, baseUrl, extra]) => usageRow(`${vendor}'s quota host failing`, "http_status", { status: 503, body: "the vendor's own words" }, baseUrl, { templateType: "token_plan", ...extra })),
  ...[
    ["a key the vendor refuses", "upstream_refused_key", { status: 401, body: "{}" }, "https://api.kimi.com/coding/v1"],
    ["an OpenCode Go key without its plan", "quota_not_subscribed", { status: 403, body: "{}" }, "https://opencode.ai/zen/go/v1"],
    ["the vendor's own error in its answer", "quota_vendor_error", { status: 200, body: '{"success":false,"msg":"plan paused"}' }, "https://open.bigmodel.cn/api/anthropic"],
    ["an answer that is no quota", "quota_answer_unexpected", { status: 200, body: "<html>a page</html>" }, "https://api.kimi.com/coding/v1"],
    ["no vendor it knows", "quota_vendor_unknown", null, "https://gateway.example/v1"],
    ["a Volcengine plan without its AccessKey", "quota_key_missing", null, VOLCENGINE],
  ].map(([why, kind, reply, baseUrl]) => usageRow(`a coding plan: ${why}`, kind, reply, () => baseUrl, { templateType: "token_plan" })),
  usageRow("a Volcengine AccessKey the vendor refuses", "quota_credentials_refused", { status: 200, body: '{"ResponseMetadata":{"Error":{"Code":"SignatureDoesNotMatch","Message":"bad signature"}}}' }, () => VOLCENGINE, {
    templateType: "token_plan",
    accessKeyId: "AK",
    secretAccessKey: "SK",
  }),
  ...BALANCES.map(([vendor, baseUrl]) => usageRow(`${vendor}'s balance host failing`, "http_status", { status: 500, body: "the vendor's own words" }, () => baseUrl, { templateType: "balance" })),
  ...[
    ["a key the vendor refuses", "upstream_refused_key", { status: 401, body: "{}" }, "https://api.deepseek.com"],
    ["an answer that is no balance", "quota_answer_unexpected", { status: 200, body: "<html>a page</html>" }, "https://api.deepseek.com"],
    ["no vendor it knows", "quota_vendor_unknown", null, "https://gateway.example/v1"],
  ].map(([why, kind, reply, baseUrl]) => usageRow(`a balance: ${why}`, kind, reply, () => baseUrl, { templateType: "balance" })),
  usageRow("a balance without a key", "quota_key_missing", null, () => "https://api.deepseek.com", { templateType: "balance" }, ""),
  // A provider's usage query and its script's test, on a provider of the first additive tool (the query is the
  // same for every tool).
  { command: "queryProviderUsage", why: "a provider deleted meanwhile", kind: "provider_not_found", args: () => ({ providerId: "nope", app: usageApp() }) },
  { command: "queryProviderUsage", why: "a provider without a usage query", kind: "usage_query_not_set", args: () => ({ providerId: `${usageApp()}-kept`, app: usageApp() }), setup: (c) => c.provider(usageApp()) },
  usageRow("a usage query turned off", "usage_query_off", null, () => "http://127.0.0.1:9/v1", { enabled: false, code: "({})" }),
  { command: "testUsageScript", why: "a provider deleted meanwhile", kind: "provider_not_found", args: () => ({ providerId: "nope", app: usageApp(), scriptCode: "({})" }) },
  ...[
    ["a script that throws", "usage_script_failed", () => `({ request: { url: "{{baseUrl}}/v/page", method: "GET" }, extractor: () => { throw new Error("no figures"); } })`],
    ["a script that never ends", "usage_script_timeout", () => "for (;;) {}"],
    ["a script asking another host", "usage_request_not_allowed", () => `({ request: { url: "https://elsewhere.example/usage", method: "GET" }, extractor: (r) => r })`],
    ["an answer that is no JSON", "usage_answer_unreadable", () => `({ request: { url: "{{baseUrl}}/v/page", method: "GET" }, extractor: (r) => r })`, { status: 200, body: "<html>a page</html>" }],
    ["an address that answers an error", "http_status", () => `({ request: { url: "{{baseUrl}}/v/usage", method: "GET" }, extractor: (r) => r })`, { status: 502, body: "bad gateway" }],
    ["an address where nothing listens", "quota_unreachable", () => `({ request: { url: "http://127.0.0.1:9/usage", method: "GET" }, extractor: (r) => r })`, null, "http://127.0.0.1:9"],
  ].map(([why, kind, code, reply, base]) => ({
    command: "testUsageScript",
    why,
    kind,
    args: (c) => ({ providerId: `${usageApp()}-kept`, app: usageApp(), scriptCode: code(), baseUrl: base ?? c.server, templateType: "general" }),
    setup: async (c) => {
      await c.provider(usageApp());
      c.reply = reply === undefined ? { status: 200, body: '{"remaining":1}' } : reply;
    },
    within: (ok) => ({ error: ok.error, ...ok.errorTold }),
  })),
  // A provider form's model list.
  { command: "fetch_models_for_config", why: "no address", kind: "models_not_asked", args: () => ({ baseUrl: " ", apiKey: "k" }) },
  { command: "fetch_models_for_config", why: "an address where nothing listens", kind: "models_unreachable", args: () => ({ baseUrl: "http://127.0.0.1:9", apiKey: "k" }) },
  { command: "fetch_models_for_config", why: "a key the server refuses", kind: "models_refused", args: (c) => ({ baseUrl: `${c.server}/refused`, apiKey: "sk-row-key" }) },
  { command: "fetch_models_for_config", why: "an answer that is no model list", kind: "models_unreadable", args: (c) => ({ baseUrl: `${c.server}/page`, apiKey: "k" }) },
  { command: "open_hermes_web_ui", why: "Hermes' web UI not running", kind: "hermes_web_offline", args: () => ({}) },
  { command: "open_workspace_directory", why: "a file where OpenClaw's workspace would be", kind: "localized", args: () => ({ subdir: "memory" }), setup: (c) => c.file(".openclaw/workspace", "a file in the way") },
  { command: "import_default_config", why: "Grok Build's file that does not parse", kind: "toml", args: () => ({ app: "grokbuild" }), setup: (c) => c.file(".grok/config.toml", "model = = broken\n") },
  // Each tool's own file as a hand edit may leave it, met by a switch to one of its providers; last, since the
  // file stays so.
  ...[
    { app: "opencode", file: ".config/opencode/opencode.json", bytes: "[1]", kind: "file_not_an_object" },
    { app: "opencode", file: ".config/opencode/opencode.json", bytes: "{ not json", kind: "json" },
    { app: "openclaw", file: ".openclaw/openclaw.json", bytes: "{ not json", kind: "json" },
    { app: "hermes", file: ".hermes/config.yaml", bytes: "model: [unclosed\n", kind: "yaml" },
    { app: "pi", file: ".pi/agent/models.json", bytes: '{ "providers": 3 }', kind: "file_member_wrong" },
    { app: "pi", file: ".pi/agent/models.json", bytes: "{ not json", kind: "json" },
  ].map(({ app, file, bytes, kind }) => ({
    command: "switch_provider",
    why: `${app}'s file holding ${bytes.trim()}`,
    kind,
    args: () => ({ app, id: `${app}-kept` }),
    setup: async (c) => {
      await c.provider(app);
      c.file(file, bytes);
    },
  })),
];

/** The settings of a provider of each additive tool, for a switch to one of them. */
const ADDITIVE = {
  opencode: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "http://127.0.0.1:9/v1", apiKey: "sk-a" }, models: {} },
  openclaw: { baseUrl: "http://127.0.0.1:9/v1", apiKey: "sk-a", api: "openai-completions", models: [] },
  hermes: { base_url: "http://127.0.0.1:9/v1", api_key: "sk-a", model: "m" },
  pi: { baseUrl: "http://127.0.0.1:9/v1", apiKey: "sk-a", api: "openai-completions", models: [] },
};

test("every foreseen failure of the commands the window calls is worded in English and in Chinese", { timeout: 240_000 }, async () => {
  let c = null;
  const called = windowCommands();
  // The update check asks a server on a closed port of this machine.
  const home = homeWith({ "updater.json": JSON.stringify({ endpoints: ["http://127.0.0.1:9/latest.json"], publicKey: updateKey() }) });
  // A model list's server that refuses every key under /refused and answers a web page under /page; under /cut it
  // breaks off its answer. The vendors' quota hosts are under /v/ (and Codex's under /cut, Grok Build's billing at
  // its root): each answers what the row set as `reply`, and without one drops the connection unanswered.
  const server = createServer((request, response) => {
    const vendor = /^\/(v|cut|grok_api_v2)/.test(request.url);
    if (vendor && c.reply) response.writeHead(c.reply.status, { "content-type": "application/json", ...c.reply.headers }).end(c.reply.body);
    else if (request.url.startsWith("/v/")) request.socket.destroy();
    else if (request.url.startsWith("/refused/")) response.writeHead(401, { "content-type": "application/json" }).end('{"error":"bad key"}');
    else if (request.url.startsWith("/cut/")) response.writeHead(200, { "content-type": "application/json", "content-length": "100" }).write("{", () => response.socket.destroy());
    else response.writeHead(200, { "content-type": "text/html" }).end("<html>a page</html>");
  });
  await new Promise((listening) => server.listen(0, "127.0.0.1", listening));
  const origin = `http://127.0.0.1:${server.address().port}`;
  writeFileSync(join(home, "quota-hosts.json"), JSON.stringify({ ...Object.fromEntries(quotaHostNames().map((name) => [name, `${origin}/v/${name}`])), chatgptBackend: `${origin}/cut` }));
  // The start-up entries go to the test home's own configuration folder; Hermes' web UI is asked on a closed
  // port.
  const driver = await Driver.start({ home, env: { XDG_CONFIG_HOME: join(home, ".config"), HERMES_WEB_PORT: "9" } });
  const faults = [];
  const met = new Set();
  c = {
    driver,
    reply: null,
    /** A provider of the usage queries' tool at that address with that key, with the given usage query. */
    async usageProvider(id, script, baseURL, apiKey) {
      const app = usageApp();
      const settingsConfig = { ...ADDITIVE[app], options: { ...ADDITIVE[app].options, baseURL, apiKey } };
      await driver.call("add_provider", { app, provider: { id, name: id, settingsConfig, meta: { usage_script: script } }, addToLive: false });
    },
    home: driver.home,
    server: origin,
    file(name, bytes) {
      const path = join(driver.home, name);
      mkdirSync(dirname(path), { recursive: true });
      writeFileSync(path, bytes);
      return path;
    },
    sql(statement) {
      execFileSync("sqlite3", ["-cmd", ".timeout 5000", join(driver.home, ".quilvane/quilvane.db"), statement]);
    },
    started: false,
    async startProxy() {
      if (this.started) return;
      const config = await driver.call("get_global_proxy_config");
      await driver.call("update_global_proxy_config", { config: { ...config, listenAddress: "127.0.0.1", listenPort: 0 } });
      await driver.call("start_proxy_server");
      this.started = true;
    },
    added: new Set(),
    async provider(app) {
      if (this.added.has(app)) return;
      await driver.call("add_provider", { app, provider: { id: `${app}-kept`, name: `${app} kept`, settingsConfig: ADDITIVE[app] }, addToLive: false });
      this.added.add(app);
    },
    /** Answers the folder picker the command opens as the user's desktop would. */
    async pickFolder(fields) {
      for (let tries = 0; tries < 100 && !driver.shellLines.some((line) => line.shell === "pick_folder"); tries++) await new Promise((done) => setTimeout(done, 100));
      driver.shellLines.splice(driver.shellLines.findIndex((line) => line.shell === "pick_folder"), 1);
      await driver.shell("folder", fields);
    },
    async takeOver(app) {
      await this.startProxy();
      await driver.call("set_proxy_takeover_for_app", { appType: app, enabled: true });
    },
  };
  try {
    for (const folder of [".claude/projects/-work", ".gemini"]) mkdirSync(join(driver.home, folder), { recursive: true });
    await driver.call("add_provider", { app: "claude", provider: claude("mine") });
    await driver.call("add_provider", { app: "claude", provider: claude("other") });
    await driver.call("switch_provider", { app: "claude", id: "mine" });
    for (const id of ["first", "taken"]) {
      await driver.call("add_provider", { app: "opencode", provider: { id, name: id, settingsConfig: { npm: "@ai-sdk/openai-compatible", options: { baseURL: "http://127.0.0.1:9/v1", apiKey: "sk-a" }, models: {} } }, addToLive: false });
    }
    for (const row of ROWS) {
      const where = `${row.command} (${row.why})`;
      if (!called.has(row.command)) {
        faults.push(`${where}: the window does not call it`);
        continue;
      }
      c.reply = null;
      await row.setup?.(c);
      const asking = driver.request({ command: row.command, args: await row.args(c) });
      await row.during?.(c);
      const asked = await asking;
      const answer = row.within && "ok" in asked ? row.within(asked.ok) : asked;
      if (!answer.error) {
        faults.push(`${where}: went through`);
        continue;
      }
      if (answer.kind !== row.kind) faults.push(`${where}: told as ${answer.kind} (${answer.error}), not ${row.kind}`);
      met.add(answer.kind);
      if (!(answer.kind in KINDS)) faults.push(`${where}: ${answer.kind} is not a kind of the table`);
      for (const language of ["en", "zh"]) {
        for (const fault of worded(answer.kind, answer.params ?? {}, language, answer.error).faults) faults.push(`${where}: ${fault}`);
      }
    }
  } finally {
    await driver.quit();
    server.close();
    rmSync(home, { recursive: true, force: true });
  }
  for (const kind of toldAtFailureSites()) {
    if (!met.has(kind) && !(kind in notMet)) faults.push(`${kind} is told at a failure site, but no row meets it and none says why`);
  }
  for (const kind of Object.keys(notMet)) if (met.has(kind)) faults.push(`${kind} is met by a row; it need not be named as not met`);
  console.log(`${ROWS.length} failures of ${new Set(ROWS.map((row) => row.command)).size} commands, ${met.size} kinds met, ${Object.keys(notMet).length} named as not met`);
  assert.deepEqual(faults, []);
});
