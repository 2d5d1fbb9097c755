#include "app/application.h"

#include <atomic>

#include "base/app_identity.h"
#include "base/log.h"
#include "commands/command_groups.h"
#include "platform/crash_hook.h"
#include "platform/files.h"
#include "settings/app_directory.h"

namespace quilvane {

namespace {

/// The shell's code for "start the program again".
constexpr int kRestartCode = 2147483647;

class Application {
 public:
  explicit Application(Shell& shell) : shell_(shell), handle_{shell, states_} {}

  int run() {
    ShellHooks hooks;
    hooks.setup = [this] { return setup(); };
    hooks.ipc = [this](IpcInvocation call) { return command_table().dispatch(call, handle_); };
    hooks.close_requested = [this](std::string_view label) { close_requested(label); };
    hooks.exit_requested = [this](std::optional<int> code) { exit_requested(code); };
    hooks.page_loaded = [this](std::string_view label, std::string_view url) { page_loaded(label, url); };
    hooks.second_instance = [this](std::vector<std::string>) { bring_to_front(); };
    hooks.tray_clicked = [this] { bring_to_front(); };
    return shell_.run(std::move(hooks));
  }

 private:
  Result<> setup() {
    TRY(open_configuration_directory());
    return {};
  }

  /// Pins the configuration directory and starts logging into it.
  Result<> open_configuration_directory() {
    read_app_config_dir_override();
    const Path directory = get_app_config_dir();
    pin_default_app_config_dir(directory);
    TRY(create_folders(directory / "logs"));
    TRY(log::open_file(directory / "logs"));
    log::info("=== {} v{} started ===", kAppName, kAppVersion);
    return {};
  }

  void close_requested(std::string_view label) {
    if (label != kMainWindowLabel) return;
    exit_requested(0);
  }

  void exit_requested(std::optional<int> code) {
    if (!code) {
      log::info("运行时触发退出请求（无存活窗口），阻止退出以保持托盘后台运行");
      return;
    }
    if (*code == kRestartCode) {
      log::info("Restart requested (code={}); the shell starts the program again", *code);
      shell_.exit(*code);
      return;
    }
    // One exit sequence at a time: a second request while one runs would end the process in the middle of it.
    if (exiting_.exchange(true)) return;
    log::info("收到用户主动退出请求 (code={})，开始清理...", *code);
    shell_.exit(0);
  }

  void page_loaded(std::string_view label, std::string_view url) {
    if (label != kMainWindowLabel || url.starts_with("about:")) return;
    if (page_shown_.exchange(true)) return;
    shell_.show_main_window();
    log::info("主页面加载完成，主窗口已显示");
  }

  void bring_to_front() {
    if (!shell_.main_window_exists()) shell_.create_main_window();
    shell_.show_main_window();
  }

  Shell& shell_;
  ManagedStates states_;
  AppHandle handle_;
  std::atomic<bool> exiting_ = false;
  std::atomic<bool> page_shown_ = false;
};

}  // namespace

int run_application(Shell& shell) {
  install_crash_hook(+[] { return get_default_app_config_dir() / "crash.log"; });
  Application application(shell);
  return application.run();
}

}  // namespace quilvane
