// Every command group's registration, and the table that holds them all.
#pragma once

#include "commands/command_table.h"

namespace quilvane {

/// One line a group; each group's file registers its own commands.
void register_app_commands(CommandTable& table);
void register_settings_commands(CommandTable& table);
void register_codex_commands(CommandTable& table);
void register_global_proxy_commands(CommandTable& table);
void register_provider_commands(CommandTable& table);
void register_provider_field_commands(CommandTable& table);
void register_mcp_commands(CommandTable& table);
void register_proxy_commands(CommandTable& table);
void register_usage_commands(CommandTable& table);
void register_auth_commands(CommandTable& table);
void register_copilot_commands(CommandTable& table);
void register_openclaw_commands(CommandTable& table);
void register_omo_commands(CommandTable& table);
void register_pi_commands(CommandTable& table);
void register_session_commands(CommandTable& table);
void register_skill_commands(CommandTable& table);
void register_quota_commands(CommandTable& table);
void register_sync_commands(CommandTable& table);
void register_prompt_commands(CommandTable& table);
// Deep links, profiles, and the tools' installs, terminals and environment.
void register_deeplink_commands(CommandTable& table);
void register_profile_commands(CommandTable& table);
void register_install_commands(CommandTable& table);

/// The table of every command the front end can call. Each is listed in `command_effects()` with what it
/// writes; the table is not built while one is missing there.
const CommandTable& command_table();

}  // namespace quilvane
