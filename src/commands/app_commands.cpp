#include <thread>

#include "base/app_identity.h"
#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "net/global_client.h"
#include "net/updater.h"
#include "platform/auto_launch.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/write_plan.h"
#include "shell/lightweight_mode.h"
#include "store/startup_status.h"

namespace quilvane {

namespace {

bool is_lightweight_mode() { return lightweight_mode_flag().load(); }

Result<> enter_lightweight_mode(AppHandle& app) {
  return start_lightweight_mode(app.shell, app.refresh_tray_menu);
}

Result<> exit_lightweight_mode(AppHandle& app) {
  return stop_lightweight_mode(app.shell, app.refresh_tray_menu);
}

/// False while there is no tray to show it.
bool update_tray_menu(AppHandle& app) {
  if (!app.rebuild_tray_menu || !app.shell.has_tray()) return false;
  if (auto built = app.rebuild_tray_menu(); !built) {
    log::error("创建托盘菜单失败: {}", built.error());
    return false;
  }
  return true;
}

Result<> set_window_theme(AppHandle& app, std::string theme) {
  const Shell::Theme chosen = theme == "dark"    ? Shell::Theme::Dark
                              : theme == "light" ? Shell::Theme::Light
                                                 : Shell::Theme::System;
  if (auto set = app.shell.set_window_theme(chosen); !set) return fail(set.error());
  return {};
}

/// A bare host and path is taken as https; a web address's scheme is read in any letter case.
Result<bool> open_external(AppHandle& app, std::string url) {
  bool web = false;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!starts_with_ignore_case(url, scheme)) continue;
    url.replace(0, scheme.size(), scheme);
    web = true;
  }
  if (!web) url = "https://" + url;
  if (auto opened = app.shell.open_url(url); !opened)
    return fail_told(Told::LinkNotOpened, {url}, "打开链接失败: {}", opened.error());
  return true;
}

Result<bool> check_for_updates(AppHandle& app) {
  constexpr std::string_view page = QUILVANE_RELEASES_PAGE;
  if (page.empty())
    return fail_told(Told::NoReleasePage, {}, "打开更新页面失败: this build names no release page");
  if (auto opened = app.shell.open_url(page); !opened)
    return fail_told(Told::LinkNotOpened, {page}, "打开更新页面失败: {}", opened.error());
  return true;
}

/// A file "portable.ini" beside the program.
Result<bool> is_portable_mode() {
  const Path& executable = executable_path();
  // Only a system without /proc is without it; the text says so for the details.
  if (executable.empty()) return fail_message("获取可执行路径失败: /proc/self/exe cannot be read");
  if (!executable.has_parent_path()) return false;
  return is_file(executable.parent_path() / "portable.ini");
}

Result<bool> copy_text_to_clipboard(AppHandle& app, std::string text) {
  if (auto copied = app.shell.copy_to_clipboard(text); !copied) {
    return fail_told(Told::ClipboardNotWritten, {}, "写入系统剪贴板失败: {}", copied.error());
  }
  return true;
}

Result<bool> get_auto_launch_status() {
  auto enabled = is_auto_launch_enabled();
  if (!enabled) {
    return fail(told_as_cause(
        AppError::message(fmt::format("获取开机自启状态失败: {}", enabled.error().text())), enabled.error()));
  }
  return *enabled;
}

Result<bool> set_auto_launch(bool enabled) {
  auto changed = enabled ? enable_auto_launch() : disable_auto_launch();
  if (!changed) {
    return fail(told_as_cause(
        AppError::message(
            fmt::format("{}: {}", enabled ? "启用开机自启失败" : "禁用开机自启失败", changed.error().text())),
        changed.error()));
  }
  return true;
}

/// Blocking, from a worker: the updater's own steps run on the I/O thread.
Result<std::optional<net::AvailableUpdate>> find_update(const net::UpdaterConfig& config) {
  if (auto usable = net::check_updater_config(config); !usable) {
    return fail(AppError::message(fmt::format("初始化更新器失败: {}", usable.error()))
                    .told_as(Told::NoUpdateChannel));
  }
  auto found = block_on(net::check_for_update(net::get_global_http_client(), config));
  if (!found)
    return fail(
        AppError::message(fmt::format("检查更新失败: {}", found.error())).told_as(Told::UpdateCheckFailed));
  return std::move(*found);
}

Result<std::optional<std::string>> check_app_update_available(net::UpdaterConfig& config) {
  const auto update = TRY(find_update(config));
  if (!update) return std::optional<std::string>();
  return std::optional<std::string>(update->version);
}

/// Once the package is verified, the steps of a user's exit in the same order, then the tray icon and the
/// single-instance lock go, so that the new version can take both; the package replaces the executable and
/// the shell starts it once this call is answered.
Result<bool> install_update_and_restart(AppHandle& app, AppState& state, Files& files, LeftUndone& undone,
                                        net::UpdaterConfig& config) {
  const auto update = TRY(find_update(config));
  if (!update) return false;
  log::info("开始下载应用更新: {}", update->version);
  // The updater hands the running sum, saturated.
  auto package =
      block_on(net::download_update(net::get_global_http_client(), config, *update,
                                    [&app](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
                                      app.emit(kUpdateDownloadProgress, {downloaded, total});
                                    }));
  if (!package)
    return fail_told(Told::UpdateDownloadFailed, {update->version}, "下载更新失败: {}", package.error());
  log::info("开始安装应用更新: {}", update->version);
  // Read before the file is replaced: afterwards the kernel names the old one "... (deleted)".
  const Path& executable = executable_path();
  app.shell.save_window_state();
  state.takeover.cleanup_before_exit(files, undone);
  app.shell.remove_tray_icon();
  app.shell.release_single_instance();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (auto installed = net::install_update(*package, executable); !installed) {
    return fail_told(Told::UpdateInstallFailed, {update->version},
                     "更新安装失败: {}。已执行退出前清理，代理或 Live "
                     "接管可能已暂停；请重启应用或重新开启代理后再试。",
                     installed.error());
  }
  log::info("应用更新已安装: {}，重新启动", update->version);
  std::thread([&app] {
    // The update is installed: the restart comes after the running commands, or after 10 seconds of them.
    (void)command_table().wait_until_idle(std::chrono::seconds(10));
    app.shell.exit(kRestartExitCode);
  }).detach();
  return true;
}

/// Answers at once; the restart follows once the tools' files are given back.
bool restart_app(AppHandle& app, AppState& state) {
  app.shell.save_window_state();
  std::thread([&app, &state] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The call was answered: the log is all there is of what the clean-up goes on without.
    LeftUndone unheard;
    // Unasked once the call was answered: given back as the Quit gives them, laid over the files as they are.
    WritePlan::laid_over().run([&](Files& files) { state.takeover.cleanup_before_exit(files, unheard); });
    app.shell.exit(kRestartExitCode);
  }).detach();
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
  table.async("check_app_update_available", &check_app_update_available);
  table.async("install_update_and_restart", &install_update_and_restart);
  table.async("restart_app", &restart_app);
}

}  // namespace quilvane
