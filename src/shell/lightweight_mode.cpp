#include "shell/lightweight_mode.h"

#include "base/log.h"

namespace quilvane {

Result<> start_lightweight_mode(Shell& shell, const std::function<void()>& refresh_tray) {
  if (shell.main_window_exists()) {
    shell.set_skip_taskbar(true);
    shell.save_window_state();
    shell.destroy_main_window();
  }
  lightweight_mode_flag() = true;
  if (refresh_tray) refresh_tray();
  log::info("进入轻量模式");
  return {};
}

Result<> stop_lightweight_mode(Shell& shell, const std::function<void()>& refresh_tray) {
  // The shell says why it cannot make the window; the flag stays set, so the tray keeps the way back.
  if (!shell.main_window_exists()) TRY(shell.create_main_window());
  shell.show_main_window();
  shell.set_skip_taskbar(false);
  lightweight_mode_flag() = false;
  if (refresh_tray) refresh_tray();
  log::info("退出轻量模式");
  return {};
}

}  // namespace quilvane
