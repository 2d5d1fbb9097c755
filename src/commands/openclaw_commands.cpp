/*
 * Binds the functions for OpenClaw's configuration sections straight to command names, with one
 * small adapter for looking up a live provider.
 */
#include "commands/command_groups.h"
#include "live/openclaw/openclaw_sections.h"

namespace quilvane {
namespace {

Result<Json> get_live_provider(Files& files, std::string provider_id) {
  return get_openclaw_live_provider(files, provider_id);
}

}  // namespace

// The strings after a function name the arguments the caller sends. `Files&` is not among them,
// since the table supplies it: `get_live_provider` has two parameters, but only "providerId" is
// listed.
void register_openclaw_commands(CommandTable& table) {
  table.sync("get_openclaw_env", &get_openclaw_env);
  table.sync("set_openclaw_env", &set_openclaw_env, "env");
  table.sync("get_openclaw_tools", &get_openclaw_tools);
  table.sync("set_openclaw_tools", &set_openclaw_tools, "tools");
  table.sync("get_openclaw_default_model", &get_openclaw_default_model);
  table.sync("set_openclaw_default_model", &set_openclaw_default_model, "model");
  table.sync("get_openclaw_model_catalog", &get_openclaw_model_catalog);
  table.sync("set_openclaw_model_catalog", &set_openclaw_model_catalog, "catalog");
  table.sync("get_openclaw_agents_defaults", &get_openclaw_agents_defaults);
  table.sync("set_openclaw_agents_defaults", &set_openclaw_agents_defaults, "defaults");
  table.sync("get_openclaw_live_provider", &get_live_provider, "providerId");
  table.sync("scan_openclaw_config_health", &scan_openclaw_config_health);
}

}  // namespace quilvane
