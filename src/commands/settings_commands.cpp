#include "commands/command_groups.h"
#include "settings/app_directory.h"
#include "settings/settings_service.h"

namespace quilvane {
namespace {

AppSettings get_settings() { return settings_store().get_settings_for_frontend(); }

// Turning the unified Codex history on or off rewrites no live file yet: the provider service joins that in.
Result<bool> save_settings_command(AppSettings settings) {
  return save_settings(settings_store(), std::move(settings), nullptr);
}

std::optional<std::string> get_app_config_dir_override() {
  return read_app_config_dir_override().transform([](const Path& directory) { return path_text(directory); });
}

Result<bool> set_app_config_dir_override(std::optional<std::string> path) {
  TRY(write_app_config_dir_override(path));
  return true;
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.async("get_settings", &get_settings);
  table.async("save_settings", &save_settings_command, "settings");
  table.async("get_app_config_dir_override", &get_app_config_dir_override);
  table.async("set_app_config_dir_override", &set_app_config_dir_override, "path");
}

}  // namespace quilvane
