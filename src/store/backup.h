// Copies of the database in the `backups` folder beside it, made from the open connection, checked, and
// kept to a number.
#pragma once

#include <optional>
#include <vector>

#include "store/database.h"

namespace quilvane {

/// The folder that holds the backups of the database in `config_dir`.
Path backup_folder(const Path& config_dir);

/// Writes a checked copy named "db_backup_<local time>.db", then deletes the oldest copies beyond
/// `retain_count` (at least 1), never one of `protected_paths`. Nothing when the database file does not
/// exist. The caller holds the connection and the backup file lock.
Result<std::optional<Path>> create_backup_file(sql::Connection& connection, const Path& config_dir,
                                               std::uint32_t retain_count,
                                               const std::vector<Path>& protected_paths = {});

/// Takes the backup file lock and then the database lock: the caller must hold neither.
Result<std::optional<Path>> run_database_backup(Database& database);

/// "PRAGMA quick_check" must answer a single "ok".
Result<> check_database_integrity(sql::Connection& connection);

/// Never fails; a file that cannot be deleted is logged and skipped.
void prune_old_backups(const Path& folder, std::uint32_t retain_count,
                       const std::vector<Path>& protected_paths);

/// Every operation on the backup folder holds this from its first check to its last file operation.
std::unique_lock<std::mutex> lock_backup_files();

}  // namespace quilvane
