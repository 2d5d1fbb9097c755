#include "commands/command_groups.h"
#include "platform/auto_launch.h"
#include "shell/lightweight_mode.h"
#include "store/startup_status.h"

namespace quilvane {

namespace {

bool is_lightweight_mode() { return lightweight_mode_flag().load(); }

Result<void, std::string> enter_lightweight_mode(AppHandle& app) {
  return start_lightweight_mode(app.shell, app.refresh_tray_menu);
}

Result<void, std::string> exit_lightweight_mode(AppHandle& app) {
  return stop_lightweight_mode(app.shell, app.refresh_tray_menu);
}

/// False while there is no tray to show it.
bool update_tray_menu(AppHandle& app) {
  if (!app.refresh_tray_menu || !app.shell.has_tray()) return false;
  app.refresh_tray_menu();
  return true;
}

Result<bool, std::string> get_auto_launch_status() {
  auto enabled = is_auto_launch_enabled();
  if (!enabled) return fail(fmt::format("获取开机自启状态失败: {}", enabled.error().text()));
  return *enabled;
}

Result<bool, std::string> set_auto_launch(bool enabled) {
  auto changed = enabled ? enable_auto_launch() : disable_auto_launch();
  if (!changed) {
    return fail(
        fmt::format("{}: {}", enabled ? "启用开机自启失败" : "禁用开机自启失败", changed.error().text()));
  }
  return true;
}

}  // namespace

void register_app_commands(CommandTable& table) {
  table.sync("is_lightweight_mode", &is_lightweight_mode);
  table.sync("enter_lightweight_mode", &enter_lightweight_mode);
  table.sync("exit_lightweight_mode", &exit_lightweight_mode);
  table.async("update_tray_menu", &update_tray_menu);
  table.async("get_init_error", &read_init_error);
  table.async("get_migration_result", &take_migration_result);
  table.async("get_auto_launch_status", &get_auto_launch_status);
  table.async("set_auto_launch", &set_auto_launch, "enabled");
}

}  // namespace quilvane
