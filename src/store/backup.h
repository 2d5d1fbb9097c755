// Copies of the database in the `backups` folder beside it, made from the open connection, checked, and
// kept to a number.
#pragma once

#include <optional>
#include <vector>

#include "base/record.h"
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

/// Copies the whole `main` database of `source` over that of `destination` in one step; the copy is whole or
/// fails. `label` opens the failure's message.
Result<> copy_whole_database(sqlite3* source, sqlite3* destination, std::string_view label);

/// "PRAGMA quick_check" must answer a single "ok".
Result<> check_database_integrity(sql::Connection& connection);

/// Never fails; a file that cannot be deleted is logged and skipped.
void prune_old_backups(const Path& folder, std::uint32_t retain_count,
                       const std::vector<Path>& protected_paths);

/// One listed backup.
struct DbBackupEntry {
  std::string filename;
  std::uint64_t size_bytes = 0;
  /// Last modification, RFC 3339 in UTC; empty when it cannot be read.
  std::string created_at;

  static constexpr auto fields = record("DbBackupEntry", required("filename", &DbBackupEntry::filename),
                                        required("sizeBytes", &DbBackupEntry::size_bytes),
                                        required("createdAt", &DbBackupEntry::created_at));
};

/// The name of an existing backup: no path, ending in ".db".
Result<> validate_backup_filename(std::string_view filename);
/// Newest first.
Result<std::vector<DbBackupEntry>> list_backup_entries(const Path& config_dir);
Result<> delete_backup_file(const Path& config_dir, std::string_view filename);
/// Gives the new file name, with ".db".
Result<std::string> rename_backup_file(const Path& config_dir, std::string_view old_filename,
                                       std::string_view new_name);
/// A copy of the live database in memory, owned by the caller.
Result<sql::Connection> snapshot_database_to_memory(Database& database);

/// Every operation on the backup folder holds this from its first check to its last file operation.
std::unique_lock<std::mutex> lock_backup_files();

}  // namespace quilvane
