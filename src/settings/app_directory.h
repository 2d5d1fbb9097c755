// Where Quilvane keeps its own files.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"

namespace quilvane {

inline constexpr std::string_view kAppFolderName = ".quilvane";
inline constexpr std::string_view kDatabaseFileName = "quilvane.db";

/// The configuration directory: the stored override, else `~/.quilvane`. Decided anew at every call.
Path get_app_config_dir();

/// The legacy `config.json` in it.
Path config_json_path();

/// Fixes the directory of the logs and the crash log for the rest of the run. Only the first call counts.
void pin_default_app_config_dir(const Path& directory);
Path get_default_app_config_dir();

/// Loads the override from `app_paths.json` and makes it the one in force. A folder that is gone does not
/// count.
std::optional<Path> read_app_config_dir_override();

/// Stores the override, or removes it when `directory` is absent or blank. Files already open are not moved.
/// A file, or a folder that cannot be made, is refused (in both languages) and nothing is stored.
Result<> write_app_config_dir_override(std::optional<std::string_view> directory);

}  // namespace quilvane
