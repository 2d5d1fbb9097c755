#include "base/log.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "live/codex/codex_history_unify.h"
#include "platform/write_plan.h"
#include "settings/app_directory.h"
#include "settings/log_settings.h"
#include "settings/settings_service.h"
#include "store/settings_store.h"

namespace quilvane {
namespace {

AppSettings get_settings() { return settings_store().get_settings_for_frontend(); }

// Turning the unified Codex history on or off rewrites Codex's files through the provider service, once the
// application state is there.
Result<bool> save_settings_command(AppHandle& app, Files& files, LeftUndone& undone, AppSettings settings) {
  AppState* state = app.states.find<AppState>();
  if (!state) return save_settings(files, settings_store(), std::move(settings), nullptr);
  const CodexUnifyToggle toggle{
      .rewrite_live = [state, &files, &undone]() -> Result<> {
        TRY(state->providers.apply_unified_history_toggle(files, undone));
        return {};
      },
      .start_migration =
          [] {
            post_blocking([] {
              // A task of its own once the command has answered, which runs its own plan: it rewrites
              // Codex's session files.
              if (auto migrated = WritePlan::laid_over().run(
                      [](Files& files) { return run_codex_history_unify_migration(files); });
                  !migrated) {
                log::warn("Codex 历史统一迁移失败: {}", migrated.error());
              }
            });
          },
  };
  const bool saved = TRY(save_settings(files, settings_store(), std::move(settings), &toggle));
  // The tray speaks the settings' language and lists their visible tools: it follows at once.
  if (app.refresh_tray_menu) app.refresh_tray_menu();
  return saved;
}

Result<bool> set_log_config(Database& database, LogConfig config) {
  TRY(write_log_config_setting(database, config));
  apply_log_config(config);
  log::info("日志配置已更新: enabled={}, level={}", config.enabled, config.level);
  return true;
}

std::optional<std::string> get_app_config_dir_override() {
  return read_app_config_dir_override().transform([](const Path& directory) { return path_text(directory); });
}

Result<bool> set_app_config_dir_override(std::optional<std::string> path) {
  TRY(write_app_config_dir_override(path));
  return true;
}

/// Stores a request-shaping record; the proxy reads it afresh for every request.
template <class Config, Result<> (*write)(Database&, const Config&)>
Result<bool> set_config(Database& database, Config config) {
  TRY(write(database, config));
  return true;
}

}  // namespace

void register_settings_commands(CommandTable& table) {
  table.async("get_settings", &get_settings);
  table.async("save_settings", &save_settings_command, "settings");
  table.async("get_log_config", &load_log_config);
  table.async("set_log_config", &set_log_config, "config");
  table.async("get_app_config_dir_override", &get_app_config_dir_override);
  table.async("set_app_config_dir_override", &set_app_config_dir_override, "path");

  table.async("get_optimizer_config", &load_optimizer_config);
  table.async("set_optimizer_config", &set_config<OptimizerConfig, &write_optimizer_config_setting>,
              "config");
  table.async("get_rectifier_config", &load_rectifier_config);
  table.async("set_rectifier_config", &set_config<RectifierConfig, &write_rectifier_config_setting>,
              "config");
  table.async("get_copilot_optimizer_config", &load_copilot_optimizer_config);
  table.async("set_copilot_optimizer_config",
              &set_config<CopilotOptimizerConfig, &write_copilot_optimizer_config_setting>, "config");
}

}  // namespace quilvane
