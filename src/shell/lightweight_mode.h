// Lightweight mode: the program runs on in the tray while its window and web view are gone.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/result.h"
#include "shell/shell.h"

namespace quilvane {

/// True while the main window is closed in lightweight mode; false at start.
inline std::atomic<bool>& lightweight_mode_flag() {
  static std::atomic<bool> flag = false;
  return flag;
}

/// Saves the window's state and frees the window; `refresh_tray` shows the new state in the menu.
Result<> start_lightweight_mode(Shell& shell, const std::function<void()>& refresh_tray);
/// Brings the main window back, making it anew when it is gone.
Result<> stop_lightweight_mode(Shell& shell, const std::function<void()>& refresh_tray);

}  // namespace quilvane
