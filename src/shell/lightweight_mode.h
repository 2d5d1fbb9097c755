// Whether the program runs without its web view (lightweight mode), for all to read.
#pragma once

#include <atomic>

namespace quilvane {

inline std::atomic<bool>& lightweight_mode_flag() {
  static std::atomic<bool> flag = false;
  return flag;
}

}  // namespace quilvane
