// What the database file is before it is opened: a file that is empty, not a database or damaged would
// otherwise open as a new database, or fail command by command, while a backup still holds the data.
#pragma once

#include <string>
#include <string_view>

#include "base/path.h"
#include "base/result.h"

namespace quilvane {

enum class DatabaseFileState { Missing, Sound, Empty, Foreign, Damaged };

struct DatabaseFileCheck {
  DatabaseFileState state = DatabaseFileState::Missing;
  /// What SQLite answered, for a damaged file.
  std::string detail;
};

/// Never changes the file: an empty one is 0 bytes, a foreign one lacks SQLite's header or is another
/// program's database (tables, none of them ours), a damaged one fails "PRAGMA quick_check", the full check
/// of a configuration table, or holds a provider or MCP server whose JSON cannot be read.
DatabaseFileCheck inspect_database_file(const Path& file);

/// Whether a failure to open or migrate the file comes from what it holds (damaged pages or schema, a table
/// of another shape) rather than from the disk or the access rights: keeping it aside for the newest backup
/// is then the way on.
bool is_database_content_error(std::string_view error);

/// The file (and its "-wal" and "-shm" files) renamed to "<file>.damaged-<local time>", owner-only; gives the
/// new name of the database file.
Result<Path> keep_database_aside(const Path& file);

/// The newest backup in the backups folder beside `config_dir`'s database, if any.
std::optional<Path> newest_database_backup(const Path& config_dir);

/// The backup copied into the place of the database file, owner-only; the file must be gone.
Result<> restore_database_from_backup(const Path& backup, const Path& file);

}  // namespace quilvane
