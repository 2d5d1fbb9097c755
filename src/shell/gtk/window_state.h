// Where and how large each window was, kept in a file of its own so that the next start opens it the same.
// Visibility is not part of it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/path.h"
#include "base/record.h"
#include "base/result.h"

namespace quilvane {

struct WindowState {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;

  bool operator==(const WindowState&) const = default;

  static constexpr auto fields =
      record("WindowState", required("width", &WindowState::width), required("height", &WindowState::height),
             optional("x", &WindowState::x).omit_none(), optional("y", &WindowState::y).omit_none(),
             required("maximized", &WindowState::maximized));
};

/// By window label.
using WindowStates = std::map<std::string, WindowState>;

/// The file in the shell's own configuration folder.
Path window_state_path();

/// What the file holds; nothing for a file that is missing or unreadable, so start-up never fails on it.
WindowStates load_window_states(const Path& path);
Result<> save_window_states(const Path& path, const WindowStates& states);

}  // namespace quilvane
