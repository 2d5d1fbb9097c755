// The Retry/Exit dialogs of start-up failures that the program cannot go on without.
#pragma once

#include <optional>
#include <string_view>

#include "base/app_error.h"
#include "base/path.h"
#include "shell/shell.h"

namespace quilvane {

/// True when the user chose Retry after the legacy configuration failed to load.
bool ask_retry_legacy_config(Shell& shell, std::string_view error);
/// A database file that is empty, not a database or damaged: true when the user chose to keep it aside and
/// go on, from the newest backup when there is one.
bool ask_keep_damaged_database_aside(Shell& shell, std::string_view what, const Path& database_file,
                                     const std::optional<Path>& backup);
/// True when the user chose Retry after the database failed to open.
bool ask_retry_database(Shell& shell, std::string_view error, const Path& database_file);
/// True when the user chose Retry after the configuration folder could not be written (its log file could not
/// be opened): a home that is read-only, say, or a file where the folder would be. The cause and the advice
/// are worded in the dialog's language, after what the system said.
bool ask_retry_config_folder(Shell& shell, const AppError& error, const Path& folder);
/// The same for a folder chosen in Settings: true when the user chose Retry, which puts the setting back and
/// starts in `default_folder`.
bool ask_put_back_config_folder(Shell& shell, const AppError& error, const Path& folder,
                                const Path& default_folder);

/// Opens the log in the configuration folder, asking while it cannot be written; gives the folder, or the
/// failure when the user chose Exit.
Result<Path> open_log_in_config_folder(Shell& shell);

}  // namespace quilvane
