// How each command that writes is called, given a driver, a tool, its home, the user's provider and another:
// one table for the hand-edit table and the kill table, so that each command is called the same way in both.
//
// `c` holds `driver`, `app`, `home`, `mine` (the user's provider), `other` (a second one), `takeover` (whether
// the tool is taken over), `settings(id)` (the settings of a provider the command adds), `keyEdits(id)` (the
// changes of a stored provider's key an edit makes, each a function of its settings), `between(what)` (a check
// of the home between the steps of a command, which may throw), and for the commands that replace the data,
// `backupName`, `exportFile` and `zipFile`. A command may refuse (a tool it is not about, a thing not there):
// what the user made must survive that as well. A command with a text instead is not run, for the reason given.
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { zipOf } from "./zip.mjs";

/** The tool registry the window reads: each tool and what it has (takeover, failover, MCP, skills, a prompt). */
const toolTable = readFileSync(new URL("../../../ui/src/core/generated/tools.ts", import.meta.url), "utf8");
export const registry = [
  ...toolTable.matchAll(/\{ id: "([^"]+)",[^}]*additive: (true|false), takeover: (true|false), failover: (true|false), mcp: (true|false), skills: (true|false)[^}]*promptFile: ("[^"]*"|null)/g),
].map((m) => ({ id: m[1], additive: m[2] === "true", takeover: m[3] === "true", failover: m[4] === "true", mcp: m[5] === "true", skills: m[6] === "true", prompt: m[7] !== "null" }));

/** The file the export's recipe names, below the home. */
const exportedAgain = "exported-again.sql";
/**
 * The program's own files a table has it write in the home (its exports), which are no tool's: every other
 * file there that the program writes, it writes under the laid-over plan of the command.
 */
export const ownFilesOf = (c) => [c.exportFile, join(c.home, exportedAgain)].filter(Boolean);

const stored = async (c, id) => (await c.driver.call("get_providers", { app: c.app }))[id];

/** The user's skill from a ZIP, installed once for the tool. */
export async function handSkill(c) {
  const installed = (await c.driver.call("get_installed_skills")).find((skill) => skill.directory === "hand-skill");
  if (installed) return installed;
  const file = join(c.home, "hand-skill.zip");
  writeFileSync(file, zipOf({ "hand-skill/SKILL.md": "---\nname: hand-skill\ndescription: The user's own\n---\nBe kind.\n" }));
  const [skill] = await c.driver.call("install_skills_from_zip", { filePath: file, currentApp: c.app });
  return skill;
}

export const recipes = {
  restart_app: "ends the program; its exit gives taken-over files back as a Quit does, which the last step covers",
  install_update_and_restart: "ends the program to install an update",
  save_settings: async (c) => c.driver.call("save_settings", { settings: await c.driver.call("get_settings") }),
  set_log_config: (c) => c.driver.call("set_log_config", { config: { enabled: true, level: "info" } }),
  set_optimizer_config: async (c) => c.driver.call("set_optimizer_config", { config: await c.driver.call("get_optimizer_config") }),
  set_rectifier_config: async (c) => c.driver.call("set_rectifier_config", { config: await c.driver.call("get_rectifier_config") }),
  set_copilot_optimizer_config: async (c) => c.driver.call("set_copilot_optimizer_config", { config: await c.driver.call("get_copilot_optimizer_config") }),
  restore_codex_unified_history: (c) => c.driver.call("restore_codex_unified_history"),
  set_global_proxy_url: (c) => c.driver.call("set_global_proxy_url", { url: "" }),
  get_providers: (c) => c.driver.call("get_providers", { app: c.app }),
  get_shell_overrides: (c) => c.driver.call("get_shell_overrides", { app: c.app }),
  // An additive tool's provider goes into its file too, as the form adds it.
  add_provider: (c) => c.driver.call("add_provider", { app: c.app, provider: { id: "added", name: "Added", settingsConfig: c.settings("added") }, addToLive: true }),
  update_provider: async (c) => {
    // Edits of the user's provider from its stored copy, as the form sends them, each changing its key.
    for (const change of c.keyEdits(c.mine)) {
      const provider = await stored(c, c.mine);
      if (!provider) continue;
      await c.driver.call("update_provider", { app: c.app, provider: { ...provider, name: `${provider.name}+`, settingsConfig: change(provider.settingsConfig) } });
    }
  },
  delete_provider: async (c) => {
    // A run cut short after the add left it there; a tool that refuses a second add of an id (Pi) would
    // stop here.
    if (!(await c.driver.call("get_providers", { app: c.app })).doomed) {
      await c.driver.call("add_provider", { app: c.app, provider: { id: "doomed", name: "Doomed", settingsConfig: c.settings("doomed") }, addToLive: true });
    }
    await c.driver.call("delete_provider", { app: c.app, id: "doomed" });
  },
  remove_provider_from_live_config: (c) => c.driver.call("remove_provider_from_live_config", { app: c.app, id: c.other }),
  switch_provider: async (c) => {
    // The provider already current once more (the tray's checked entry), then away and back.
    await c.driver.call("switch_provider", { app: c.app, id: c.mine });
    c.between("re-selecting");
    await c.driver.call("switch_provider", { app: c.app, id: c.other });
    await c.driver.call("switch_provider", { app: c.app, id: c.mine });
  },
  import_default_config: (c) => c.driver.call("import_default_config", { app: c.app }),
  import_claude_desktop_providers_from_claude: (c) => c.driver.call("import_claude_desktop_providers_from_claude"),
  ensure_codex_official_provider: (c) => c.driver.call("ensure_codex_official_provider"),
  ensure_grokbuild_official_provider: (c) => c.driver.call("ensure_grokbuild_official_provider"),
  ensure_claude_desktop_official_provider: (c) => c.driver.call("ensure_claude_desktop_official_provider"),
  add_custom_endpoint: (c) => c.driver.call("add_custom_endpoint", { app: c.app, providerId: c.mine, url: "https://mirror.example" }),
  remove_custom_endpoint: (c) => c.driver.call("remove_custom_endpoint", { app: c.app, providerId: c.mine, url: "https://mirror.example" }),
  update_endpoint_last_used: (c) => c.driver.call("update_endpoint_last_used", { app: c.app, providerId: c.mine, url: "https://mirror.example" }),
  update_providers_sort_order: (c) => c.driver.call("update_providers_sort_order", { app: c.app, updates: [{ id: c.other, sortIndex: 0 }, { id: c.mine, sortIndex: 1 }] }),
  upsert_universal_provider: (c) =>
    c.driver.call("upsert_universal_provider", {
      provider: { id: "u1", name: "U", providerType: "newapi", apps: { claude: true, codex: true, gemini: true }, baseUrl: "https://u.example", apiKey: "u-key", models: {} },
    }),
  sync_universal_provider: async (c) => {
    await recipes.upsert_universal_provider(c);
    await c.driver.call("sync_universal_provider", { id: "u1" });
  },
  delete_universal_provider: (c) => c.driver.call("delete_universal_provider", { id: "u1" }),
  update_pi_provider_usage_script: (c) =>
    c.app === "pi" && c.driver.call("update_pi_provider_usage_script", { id: c.mine, usageScript: { enabled: false, language: "javascript", code: "" } }),
  import_opencode_providers_from_live: (c) => c.driver.call("import_opencode_providers_from_live"),
  import_openclaw_providers_from_live: (c) => c.driver.call("import_openclaw_providers_from_live"),
  set_common_config_snippet: async (c) => {
    // The snippet the window proposes from the tool's files as they are now, stored: it changes none of the
    // user's values.
    const live = await c.driver.call("read_live_provider_settings", { app: c.app });
    const snippet = await c.driver.call("extract_common_config_snippet", { appType: c.app, settingsConfig: JSON.stringify(live) });
    await c.driver.call("set_common_config_snippet", { appType: c.app, snippet });
  },
  set_claude_common_config_snippet: async (c) => {
    const snippet = await c.driver.call("get_claude_common_config_snippet");
    if (snippet && c.app !== "claude") await c.driver.call("set_claude_common_config_snippet", { snippet });
  },
  upsert_claude_mcp_server: (c) => c.driver.call("upsert_claude_mcp_server", { id: "probe-a", spec: { command: "probe" } }),
  delete_claude_mcp_server: (c) => c.driver.call("delete_claude_mcp_server", { id: "probe-a" }),
  upsert_mcp_server_in_config: (c) => c.driver.call("upsert_mcp_server_in_config", { app: c.app, id: "probe-b", spec: { command: "probe" } }),
  delete_mcp_server_in_config: (c) => c.driver.call("delete_mcp_server_in_config", { app: c.app, id: "probe-b" }),
  upsert_mcp_server: (c) =>
    c.driver.call("upsert_mcp_server", {
      server: { id: "probe-c", name: "probe-c", server: { command: "probe" }, apps: { claude: true, codex: true, gemini: true, grokbuild: true, opencode: true, hermes: true } },
    }),
  set_mcp_enabled: (c) => c.driver.call("set_mcp_enabled", { app: c.app, id: "probe-c", enabled: false }),
  toggle_mcp_app: (c) => c.driver.call("toggle_mcp_app", { serverId: "probe-c", app: c.app, enabled: true }),
  delete_mcp_server: (c) => c.driver.call("delete_mcp_server", { id: "probe-c" }),
  import_mcp_from_apps: (c) => c.driver.call("import_mcp_from_apps"),
  stop_proxy_with_restore: (c) => c.driver.call("stop_proxy_with_restore"),
  set_proxy_takeover_for_app: async (c) => {
    // The takeover ended where it is on and begun where it is off, then back as it was.
    for (const enabled of [!c.takeover, c.takeover]) await c.driver.call("set_proxy_takeover_for_app", { appType: c.app, enabled });
  },
  update_proxy_config: async (c) => c.driver.call("update_proxy_config", { config: await c.driver.call("get_proxy_config") }),
  update_global_proxy_config: async (c) => c.driver.call("update_global_proxy_config", { config: await c.driver.call("get_global_proxy_config") }),
  update_proxy_config_for_app: async (c) =>
    c.takeover && c.driver.call("update_proxy_config_for_app", { config: await c.driver.call("get_proxy_config_for_app", { appType: c.app }) }),
  set_default_cost_multiplier: (c) => c.driver.call("set_default_cost_multiplier", { appType: c.app, value: "1" }),
  set_pricing_model_source: (c) => c.driver.call("set_pricing_model_source", { appType: c.app, value: "response" }),
  switch_proxy_provider: async (c) => {
    await c.driver.call("switch_proxy_provider", { appType: c.app, providerId: c.other });
    await c.driver.call("switch_proxy_provider", { appType: c.app, providerId: c.mine });
  },
  reset_circuit_breaker: (c) => c.driver.call("reset_circuit_breaker", { providerId: c.other, appType: c.app }),
  update_circuit_breaker_config: async (c) => c.driver.call("update_circuit_breaker_config", { config: await c.driver.call("get_circuit_breaker_config") }),
  add_to_failover_queue: (c) => c.driver.call("add_to_failover_queue", { appType: c.app, providerId: c.other }),
  set_auto_failover_enabled: async (c) => {
    // Turning failover on moves the tool to the queue's head, which the user did not choose; off again.
    await c.driver.call("set_auto_failover_enabled", { appType: c.app, enabled: true });
    await c.driver.call("set_auto_failover_enabled", { appType: c.app, enabled: false });
  },
  remove_from_failover_queue: (c) => c.driver.call("remove_from_failover_queue", { appType: c.app, providerId: c.other }),
  update_model_pricing: (c) => c.driver.call("update_model_pricing", { modelId: "hand-model", displayName: "Hand", inputCost: "1", outputCost: "2", cacheReadCost: "0", cacheCreationCost: "0" }),
  update_model_pricing_batch: (c) => c.driver.call("update_model_pricing_batch", { entries: [] }),
  delete_model_pricing: (c) => c.driver.call("delete_model_pricing", { modelId: "hand-model" }),
  save_models_dev_sync_config: async (c) => c.driver.call("save_models_dev_sync_config", { config: await c.driver.call("get_models_dev_sync_config") }),
  record_models_dev_sync_result: (c) => c.driver.call("record_models_dev_sync_result", { syncedAt: 1, error: null }),
  set_openclaw_env: async (c) => c.driver.call("set_openclaw_env", { env: await c.driver.call("get_openclaw_env") }),
  set_openclaw_tools: async (c) => c.driver.call("set_openclaw_tools", { tools: await c.driver.call("get_openclaw_tools") }),
  set_openclaw_default_model: async (c) =>
    c.driver.call("set_openclaw_default_model", { model: (await c.driver.call("get_openclaw_default_model")) ?? { primary: "hand/m" } }),
  set_openclaw_model_catalog: async (c) => c.driver.call("set_openclaw_model_catalog", { catalog: (await c.driver.call("get_openclaw_model_catalog")) ?? {} }),
  set_openclaw_agents_defaults: async (c) => {
    const defaults = await c.driver.call("get_openclaw_agents_defaults");
    if (defaults) await c.driver.call("set_openclaw_agents_defaults", { defaults });
  },
  disable_current_omo: (c) => c.driver.call("disable_current_omo"),
  disable_current_omo_slim: (c) => c.driver.call("disable_current_omo_slim"),
  delete_session: (c) => c.driver.call("delete_session", { providerId: c.app, sessionId: "none", sourcePath: join(c.home, "none.jsonl") }),
  delete_sessions: (c) => c.driver.call("delete_sessions", { items: [] }),
  sync_session_usage: (c) => c.driver.call("sync_session_usage"),
  rebuild_codex_usage: (c) => c.driver.call("rebuild_codex_usage"),
  add_skill_repo: (c) => c.driver.call("add_skill_repo", { repo: { owner: "hand", name: "skills", branch: "main", enabled: false } }),
  remove_skill_repo: (c) => c.driver.call("remove_skill_repo", { owner: "hand", name: "skills" }),
  // A skill from a ZIP of the user's, each step on its own: installed, on for the tool, off, removed, restored.
  install_skill: (c) => c.driver.call("install_skill", { directory: "hand-skill" }),
  install_skill_for_app: async (c) => c.driver.call("install_skill_for_app", { app: c.app, directory: (await handSkill(c)).directory }),
  install_skill_unified: (c) =>
    c.driver.call("install_skill_unified", { skill: { key: "hand/skills/none", name: "none", description: "", directory: "none" }, currentApp: c.app }),
  install_skills_from_zip: (c) => handSkill(c),
  toggle_skill_app: async (c) => {
    const skill = await handSkill(c);
    await c.driver.call("toggle_skill_app", { id: skill.id, app: c.app, enabled: true });
    await c.driver.call("toggle_skill_app", { id: skill.id, app: c.app, enabled: false });
  },
  uninstall_skill: async (c) => c.driver.call("uninstall_skill", { directory: (await handSkill(c)).directory }),
  uninstall_skill_for_app: async (c) => c.driver.call("uninstall_skill_for_app", { app: c.app, directory: (await handSkill(c)).directory }),
  uninstall_skill_unified: async (c) => c.driver.call("uninstall_skill_unified", { id: (await handSkill(c)).id }),
  import_skills_from_apps: (c) => c.driver.call("import_skills_from_apps", { imports: [] }),
  restore_skill_backup: async (c) => {
    await c.driver.call("uninstall_skill_unified", { id: (await handSkill(c)).id });
    const [backup] = await c.driver.call("get_skill_backups");
    await c.driver.call("restore_skill_backup", { backupId: backup.backupId ?? backup.id, currentApp: c.app });
  },
  migrate_skill_storage: async (c) => {
    // To the other place and back, from wherever a run before left the store.
    const { skillStorageLocation: from = "quilvane" } = await c.driver.call("get_settings");
    await c.driver.call("migrate_skill_storage", { target: from === "unified" ? "quilvane" : "unified" });
    c.between("moved away");
    return c.driver.call("migrate_skill_storage", { target: from });
  },
  update_skill: async (c) => c.driver.call("update_skill", { id: (await handSkill(c)).id }),
  stream_check_provider: "asks the provider's endpoint over the network; the proxy's tests cover it",
  stream_check_all_providers: "asks the providers' endpoints over the network; the proxy's tests cover it",
  save_grok_billing_host: (c) => c.driver.call("save_grok_billing_host", { origin: "https://billing.example" }),
  save_stream_check_config: async (c) => c.driver.call("save_stream_check_config", { config: await c.driver.call("get_stream_check_config") }),
  restore_db_backup: (c) => c.driver.call("restore_db_backup", { filename: readFileSync(c.backupName, "utf8") }),
  import_config_from_file: (c) => c.driver.call("import_config_from_file", { filePath: c.exportFile }),
  sync_current_providers_live: (c) => c.driver.call("sync_current_providers_live"),
  settle_import_review: (c) => c.driver.call("settle_import_review", { accept: true }),
  webdav_sync_download: (c) => c.driver.call("webdav_sync_download"),
  s3_sync_download: (c) => c.driver.call("s3_sync_download"),
  create_db_backup: (c) => c.driver.call("create_db_backup"),
  export_config_to_file: (c) => c.driver.call("export_config_to_file", { filePath: join(c.home, exportedAgain) }),
  start_proxy_server: (c) => c.driver.call("start_proxy_server"),
  // Started first where it is not running; refused while a tool is taken over.
  stop_proxy_server: async (c) => {
    if (!(await c.driver.call("get_proxy_status")).running) await c.driver.call("start_proxy_server");
    await c.driver.call("stop_proxy_server");
  },
  webdav_sync_upload: (c) => c.driver.call("webdav_sync_upload"),
  s3_sync_upload: (c) => c.driver.call("s3_sync_upload"),
  upsert_prompt: (c) => c.driver.call("upsert_prompt", { app: c.app, id: "hand-prompt", prompt: { id: "hand-prompt", name: "Hand", content: "Be brief.", enabled: true } }),
  enable_prompt: async (c) => {
    await recipes.upsert_prompt(c);
    await c.driver.call("enable_prompt", { app: c.app, id: "hand-prompt" });
  },
  delete_prompt: async (c) => {
    await c.driver.call("upsert_prompt", { app: c.app, id: "spare-prompt", prompt: { id: "spare-prompt", name: "Spare", content: "Spare.", enabled: false } });
    await c.driver.call("delete_prompt", { app: c.app, id: "spare-prompt" });
  },
  import_prompt_from_file: (c) => c.driver.call("import_prompt_from_file", { app: c.app }),
  replace_pi_prompt_file: async (c) => {
    const file = await c.driver.call("get_pi_prompt_file", { kind: "system_append" });
    await c.driver.call("replace_pi_prompt_file", { kind: "system_append", expectedRevision: file.revision, content: "Pi, be brief." });
  },
  delete_pi_prompt_file: async (c) => {
    await recipes.replace_pi_prompt_file(c);
    const file = await c.driver.call("get_pi_prompt_file", { kind: "system_append" });
    await c.driver.call("delete_pi_prompt_file", { kind: "system_append", expectedRevision: file.revision });
  },
  upsert_pi_prompt_template: async (c) => {
    const hand = (await c.driver.call("list_pi_prompt_templates")).find((t) => t.slug === "hand");
    await c.driver.call("upsert_pi_prompt_template", { slug: "hand", originalSlug: hand ? "hand" : null, expectedRevision: hand?.revision ?? "missing", content: "Hand template" });
  },
  delete_pi_prompt_template: async (c) => {
    await recipes.upsert_pi_prompt_template(c);
    const hand = (await c.driver.call("list_pi_prompt_templates")).find((t) => t.slug === "hand");
    await c.driver.call("delete_pi_prompt_template", { slug: "hand", expectedRevision: hand.revision });
  },
  import_hermes_providers_from_live: (c) => c.driver.call("import_hermes_providers_from_live"),
  set_hermes_memory: async (c) => {
    const read = await c.driver.call("get_hermes_memory", { kind: "memory" });
    await c.driver.call("set_hermes_memory", { kind: "memory", expectedRevision: read.revision, content: "Remember the lighthouse." });
  },
  set_hermes_memory_enabled: (c) => c.driver.call("set_hermes_memory_enabled", { kind: "memory", enabled: true }),
  write_workspace_file: async (c) => {
    const read = await c.driver.call("read_workspace_file", { filename: "AGENTS.md" });
    await c.driver.call("write_workspace_file", { filename: "AGENTS.md", expectedRevision: read.revision, content: "Workspace notes." });
  },
  write_daily_memory_file: async (c) => {
    const read = await c.driver.call("read_daily_memory_file", { filename: "2026-01-01.md" });
    await c.driver.call("write_daily_memory_file", { filename: "2026-01-01.md", expectedRevision: read.revision, content: "A day." });
  },
  delete_daily_memory_file: (c) => c.driver.call("delete_daily_memory_file", { filename: "2026-01-01.md" }),
  apply_claude_plugin_config: (c) => c.driver.call("apply_claude_plugin_config", { official: false }),
  apply_claude_onboarding_skip: (c) => c.driver.call("apply_claude_onboarding_skip"),
  clear_claude_onboarding_skip: (c) => c.driver.call("clear_claude_onboarding_skip"),
  import_from_deeplink: (c) =>
    c.driver.call("import_from_deeplink", { request: { version: "v1", resource: "provider", app: c.app, name: "Linked", endpoint: "https://linked.example", apiKey: "linked-key" } }),
  import_from_deeplink_unified: (c) =>
    c.driver.call("import_from_deeplink_unified", {
      request: { version: "v1", resource: "mcp", apps: c.app, config: Buffer.from(JSON.stringify({ mcpServers: { "link-probe": { command: "probe" } } })).toString("base64") },
    }),
  create_profile: (c) => c.driver.call("create_profile", { name: "Hand profile", scope: "claude" }),
  update_profile: async (c) => {
    const profile = (await c.driver.call("list_profiles"))?.profiles?.[0] ?? (await c.driver.call("list_profiles"))?.[0];
    if (profile) await c.driver.call("update_profile", { id: profile.id, name: "Hand profile 2", resnapshot: false, scope: "claude" });
  },
  apply_profile: async (c) => {
    const list = await c.driver.call("list_profiles");
    const profile = list?.profiles?.[0] ?? list?.[0];
    if (profile) await c.driver.call("apply_profile", { id: profile.id, scope: "claude" });
  },
  clear_current_profile: (c) => c.driver.call("clear_current_profile", { scope: "claude" }),
  delete_profile: async (c) => {
    const list = await c.driver.call("list_profiles");
    const profile = list?.profiles?.[0] ?? list?.[0];
    if (profile) await c.driver.call("delete_profile", { id: profile.id });
  },
  delete_env_vars: (c) => c.driver.call("delete_env_vars", { conflicts: [] }),
  restore_env_backup: (c) => c.driver.call("restore_env_backup", { backupPath: join(c.home, "none.json") }),
};


/**
 * The commands the hand-edit table leaves out although they can be called, and why: each ends the takeover the
 * table's last step ends.
 */
export const leftOutOfHandEdits = {
  stop_proxy_with_restore: "ends every takeover at once; the last step ends this one",
  set_proxy_takeover_for_app: "the last step of the takeover rows; turning it on is their first",
};

const having = (flag) => registry.filter((tool) => tool[flag]).map((tool) => tool.id);
const concernsOf = {
  every: registry.map((tool) => tool.id),
  takeover: having("takeover"),
  failover: having("failover"),
  mcp: having("mcp"),
  skills: having("skills"),
  prompt: having("prompt"),
};

/**
 * The tools each command that takes one is about, by what they have; a command that is not named here takes
 * no tool (or one tool alone, which its recipe names) and is called once.
 */
const perTool = {
  every: [
    "get_providers", "get_shell_overrides", "add_provider", "update_provider", "delete_provider", "remove_provider_from_live_config", "switch_provider",
    "import_default_config", "add_custom_endpoint", "remove_custom_endpoint", "update_endpoint_last_used",
    "update_providers_sort_order", "set_common_config_snippet", "import_from_deeplink",
  ],
  takeover: ["set_proxy_takeover_for_app", "update_proxy_config_for_app"],
  failover: [
    "set_default_cost_multiplier", "set_pricing_model_source", "switch_proxy_provider", "reset_circuit_breaker",
    "add_to_failover_queue", "set_auto_failover_enabled", "remove_from_failover_queue",
  ],
  mcp: ["upsert_mcp_server_in_config", "delete_mcp_server_in_config", "set_mcp_enabled", "toggle_mcp_app", "import_from_deeplink_unified"],
  skills: ["install_skill_for_app", "install_skills_from_zip", "toggle_skill_app", "uninstall_skill_for_app"],
  prompt: ["upsert_prompt", "delete_prompt", "enable_prompt", "import_prompt_from_file"],
};
/** Commands about one tool alone, called once with it. */
const oneTool = {
  update_pi_provider_usage_script: "pi",
  replace_pi_prompt_file: "pi",
  delete_pi_prompt_file: "pi",
  upsert_pi_prompt_template: "pi",
  delete_pi_prompt_template: "pi",
  set_hermes_memory: "hermes",
  set_hermes_memory_enabled: "hermes",
  import_hermes_providers_from_live: "hermes",
  set_openclaw_env: "openclaw",
  set_openclaw_tools: "openclaw",
  set_openclaw_default_model: "openclaw",
  set_openclaw_model_catalog: "openclaw",
  set_openclaw_agents_defaults: "openclaw",
  import_openclaw_providers_from_live: "openclaw",
  write_workspace_file: "openclaw",
  write_daily_memory_file: "openclaw",
  delete_daily_memory_file: "openclaw",
  import_opencode_providers_from_live: "opencode",
  disable_current_omo: "opencode",
  disable_current_omo_slim: "opencode",
  import_claude_desktop_providers_from_claude: "claude-desktop",
  ensure_claude_desktop_official_provider: "claude-desktop",
  ensure_codex_official_provider: "codex",
  restore_codex_unified_history: "codex",
  rebuild_codex_usage: "codex",
  ensure_grokbuild_official_provider: "grokbuild",
  save_grok_billing_host: "grokbuild",
  // The snippet is Claude's own; the recipe sets it from beside another tool, as the hand-edit rows do.
  set_claude_common_config_snippet: "codex",
};

/** The tools a command is called with: each tool it is about, or one (Claude Code for a command of none). */
export function toolsOf(name) {
  for (const [kind, names] of Object.entries(perTool)) if (names.includes(name)) return concernsOf[kind];
  return [oneTool[name] ?? "claude"];
}

/** Whether the command is called once per tool. */
export const takesATool = (name) => Object.values(perTool).some((names) => names.includes(name));

/**
 * The MCP servers and skills the recipes add through the list, by name; and `fileOnly`, the one the older
 * Claude commands write into and delete from Claude's file alone, whatever the list holds (an import from the
 * tools may have taken it into the list meanwhile).
 */
export const madeByRecipes = { servers: ["probe-b", "probe-c", "link-probe"], skills: ["hand-skill"], fileOnly: ["probe-a"] };
