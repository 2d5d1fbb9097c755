#include "commands/command_groups.h"
#include "platform/auto_launch.h"
#include "platform/environment.h"
#include "platform/files.h"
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

Result<void, std::string> set_window_theme(AppHandle& app, std::string theme) {
  const Shell::Theme chosen = theme == "dark"    ? Shell::Theme::Dark
                              : theme == "light" ? Shell::Theme::Light
                                                 : Shell::Theme::System;
  if (auto set = app.shell.set_window_theme(chosen); !set) return fail(set.error().text());
  return {};
}

/// A bare host and path is taken as https.
Result<bool, std::string> open_external(AppHandle& app, std::string url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "https://" + url;
  if (auto opened = app.shell.open_url(url); !opened)
    return fail(fmt::format("打开链接失败: {}", opened.error()));
  return true;
}

Result<bool, std::string> check_for_updates(AppHandle& app) {
  constexpr std::string_view page = QUILVANE_RELEASES_PAGE;
  if (page.empty()) return fail(std::string("打开更新页面失败: this build names no release page"));
  if (auto opened = app.shell.open_url(page); !opened)
    return fail(fmt::format("打开更新页面失败: {}", opened.error()));
  return true;
}

/// A file "portable.ini" beside the program.
Result<bool, std::string> is_portable_mode() {
  const Path& executable = executable_path();
  if (executable.empty()) return fail(std::string("获取可执行路径失败: /proc/self/exe cannot be read"));
  if (!executable.has_parent_path()) return false;
  return is_file(executable.parent_path() / "portable.ini");
}

Result<bool, std::string> copy_text_to_clipboard(AppHandle& app, std::string text) {
  if (auto copied = app.shell.copy_to_clipboard(text); !copied) {
    return fail(fmt::format("写入系统剪贴板失败: {}", copied.error()));
  }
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
  table.async("set_window_theme", &set_window_theme, "theme");
  table.async("open_external", &open_external, "url");
  table.async("check_for_updates", &check_for_updates);
  table.async("is_portable_mode", &is_portable_mode);
  table.async("copy_text_to_clipboard", &copy_text_to_clipboard, "text");
  table.async("get_migration_result", &take_migration_result);
  table.async("get_auto_launch_status", &get_auto_launch_status);
  table.async("set_auto_launch", &set_auto_launch, "enabled");
}

}  // namespace quilvane
