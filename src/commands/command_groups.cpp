#include "commands/command_groups.h"

namespace quilvane {

namespace {

void register_all(CommandTable& table) {
  register_app_commands(table);
  register_settings_commands(table);
  register_codex_commands(table);
  register_global_proxy_commands(table);
  register_provider_commands(table);
  register_mcp_commands(table);
  register_proxy_commands(table);
  register_usage_commands(table);
  register_auth_commands(table);
  register_copilot_commands(table);
  register_openclaw_commands(table);
  register_omo_commands(table);
  register_pi_commands(table);
  register_session_commands(table);
  register_skill_commands(table);
  register_quota_commands(table);
  register_sync_commands(table);
  register_prompt_commands(table);
  // Deep links, profiles, and the tools' installs, terminals and environment.
  register_deeplink_commands(table);
  register_profile_commands(table);
  register_install_commands(table);
}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable table(&register_all);
  return table;
}

}  // namespace quilvane
