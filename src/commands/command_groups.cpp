#include "commands/command_groups.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "commands/command_effects.h"

namespace quilvane {

namespace {

void register_all(CommandTable& table) {
  register_app_commands(table);
  register_settings_commands(table);
  register_codex_commands(table);
  register_global_proxy_commands(table);
  register_provider_commands(table);
  register_provider_field_commands(table);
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

/// A command that nobody said whether it writes would slip past the tests that loop over the ones that do:
/// the table is not built without it.
void check_effects(const CommandTable& table) {
  bool complete = true;
  for (const std::string_view name : table.names()) {
    if (command_writes(name)) continue;
    std::fprintf(stderr,
                 "command %.*s is not in the list of what commands write (commands/command_effects.cpp)\n",
                 static_cast<int>(name.size()), name.data());
    complete = false;
  }
  for (const CommandEffect& effect : command_effects()) {
    const auto names = table.names();
    if (std::ranges::find(names, effect.name) != names.end()) continue;
    std::fprintf(stderr, "command %.*s of commands/command_effects.cpp is not registered\n",
                 static_cast<int>(effect.name.size()), effect.name.data());
    complete = false;
  }
  if (!complete) std::abort();
}

void register_checked(CommandTable& table) {
  register_all(table);
  check_effects(table);
}

}  // namespace

const CommandTable& command_table() {
  static const CommandTable table(&register_checked);
  return table;
}

}  // namespace quilvane
