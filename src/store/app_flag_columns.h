// How a record of per-tool flags lies in a row: one integer column `enabled_<id>` for each tool that the
// record has a key for, in the order of its keys.
#pragma once

#include <string>

#include "model/app_flags.h"
#include "store/sqlite.h"

namespace quilvane {

/// The tool's column: "enabled_claude".
std::string flag_column(AppType app);
/// The columns of every tool of `keys`: "enabled_claude, enabled_codex, …".
std::string flag_columns(const AppKeys& keys);
/// Their parameters from `first` on: "?9, ?10, …".
std::string flag_parameters(const AppKeys& keys, int first);
/// Each column set from a parameter from `first` on: "enabled_claude = ?1, enabled_codex = ?2, …".
std::string flag_assignments(const AppKeys& keys, int first);

/// Binds each tool's flag to the parameters from `first` on.
void bind_flags(sql::Statement& statement, int first, const AppKeys& keys, const AppFlags& flags);
/// Reads each tool's flag from the columns from `first` on; a tool without a key keeps its value.
Result<> read_flags(const sql::Statement& row, int first, const AppKeys& keys, AppFlags& flags);

}  // namespace quilvane
