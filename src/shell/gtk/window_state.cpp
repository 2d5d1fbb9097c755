/*
 * Loads and saves the windows' sizes and places as JSON, treating whatever cannot be read as no
 * saved state, so that only saving can report a failure.
 */
#include "shell/gtk/window_state.h"

#include "base/app_identity.h"
#include "base/log.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/own_files.h"

namespace quilvane {

Path window_state_path() { return user_config_dir() / kAppIdentifier / "window-state.json"; }

WindowStates load_window_states(const Path& path) {
  // The outer result tells a failed read; the optional inside it tells a missing file.
  auto text = read_text_file_if_exists(path);
  if (!text) {
    log::warn("[WindowState] {}", text.error());
    return {};
  }
  // A missing file is the normal first start and passes without a warning.
  if (!*text) return {};
  auto states = from_json_text<WindowStates>(**text);
  if (!states) {
    log::warn("[WindowState] {} is not a window state, starting afresh: {}", path.string(), states.error());
    return {};
  }
  // A size that no window can have is dropped rather than applied.
  std::erase_if(*states,
                [](const auto& entry) { return entry.second.width <= 0 || entry.second.height <= 0; });
  return std::move(*states);
}

Result<> save_window_states(const Path& path, const WindowStates& states) {
  return own_files::write_file_atomically(path, write_json_pretty(to_json(states)), FileAccess::OwnerOnly);
}

}  // namespace quilvane
