// Environment variables and the folders that the operating system gives the user.
#pragma once

#include <optional>
#include <string>

#include "base/path.h"

namespace quilvane {

/// The variable's value; nothing when it is unset or not valid UTF-8.
std::optional<std::string> get_env(const char* name);
/// The trimmed value as a path; nothing when it is unset or blank.
std::optional<Path> get_env_path(const char* name);

/// The folder that `QUILVANE_TEST_HOME` names. While it is set, nothing of the real user's is read or
/// written.
std::optional<Path> test_home_dir();
/// The test home, else the user's home folder, else the current directory.
Path get_home_dir();
/// Turns a leading "~" into the home folder.
Path expand_tilde(std::string_view text);

/// Where programs keep per-user configuration (`XDG_CONFIG_HOME`), and data (`XDG_DATA_HOME`).
Path user_config_dir();
Path user_data_dir();

/// The running program's file, as it was when first asked.
const Path& executable_path();

}  // namespace quilvane
