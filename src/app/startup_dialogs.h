// The Retry/Exit dialogs of start-up failures that the program cannot go on without.
#pragma once

#include <string_view>

#include "base/path.h"
#include "shell/shell.h"

namespace quilvane {

/// True when the user chose Retry after the legacy configuration failed to load.
bool ask_retry_legacy_config(Shell& shell, std::string_view error);
/// True when the user chose Retry after the database failed to open.
bool ask_retry_database(Shell& shell, std::string_view error, const Path& database_file);

}  // namespace quilvane
