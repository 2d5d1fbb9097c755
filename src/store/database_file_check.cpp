#include "store/database_file_check.h"

#include <algorithm>
#include <array>
#include <fstream>

#include <fmt/ranges.h>
#include <sys/stat.h>

#include "base/log.h"
#include "base/time.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "store/backup.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace quilvane {

namespace {

/// The first column of every row a statement gives; none, with the error, when it cannot be prepared.
std::optional<std::vector<std::string>> column_of(sql::Connection& connection, std::string_view query,
                                                  std::string& error) {
  auto statement = connection.prepare(query);
  if (!statement) {
    error = statement.error().text();
    return std::nullopt;
  }
  std::vector<std::string> rows;
  while (true) {
    auto more = statement->step();
    if (!more) {
      error = more.error().text();
      return rows;
    }
    if (!*more) return rows;
    rows.push_back(statement->optional_text(0).value_or(std::nullopt).value_or(""));
  }
}

/// The columns of each table as the file has them; a table whose text SQLite cannot read fails.
Result<std::vector<std::string>> columns_of(sql::Connection& connection, std::string_view table,
                                            std::string& error) {
  auto rows = column_of(connection, fmt::format("SELECT name FROM pragma_table_info('{}')", table), error);
  if (!rows) return fail(AppError::database(error));
  return std::move(*rows);
}

/// The columns that every table the program keeps has in the current shape, by table.
Result<std::vector<std::pair<std::string, std::vector<std::string>>>> current_shape() {
  sql::Connection fresh = TRY(sql::Connection::open_in_memory());
  TRY(create_tables(fresh));
  std::string error;
  const auto tables = column_of(
      fresh, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", error);
  if (!tables || !error.empty()) return fail(AppError::database(error));
  std::vector<std::pair<std::string, std::vector<std::string>>> shape;
  for (const std::string& table : *tables) shape.emplace_back(table, TRY(columns_of(fresh, table, error)));
  return shape;
}

/// A table of the current shape that lacks a column the program reads: a `CREATE TABLE` text changed on
/// disk would otherwise open and fail each read of that table ("no such column").
std::optional<DatabaseFileCheck> check_shape(sql::Connection& connection,
                                             const std::vector<std::string>& tables) {
  const auto shape = current_shape();
  if (!shape) return DatabaseFileCheck{DatabaseFileState::Damaged, shape.error().text()};
  for (const auto& [table, wanted] : *shape) {
    if (std::ranges::find(tables, table) == tables.end()) continue;
    std::string error;
    const auto columns = columns_of(connection, table, error);
    if (!columns || !error.empty())
      return DatabaseFileCheck{DatabaseFileState::Damaged, columns ? error : columns.error().text()};
    std::vector<std::string> missing;
    for (const std::string& column : wanted) {
      if (std::ranges::find(*columns, column) == columns->end()) missing.push_back(column);
    }
    if (!missing.empty())
      return DatabaseFileCheck{DatabaseFileState::Damaged,
                               fmt::format("{} lacks {}", table, fmt::join(missing, ", "))};
  }
  return std::nullopt;
}

/// What makes the file not this program's database, or a damaged one. A file of another program has
/// tables and none of ours, or a `providers` table without the columns that every version of ours had. The
/// full check reads every page of every table and compares each index with its table, which the quick
/// check does not; a file of the current version must have every column of the current shape; and the
/// JSON columns are parsed: a flipped bit in a value leaves every page sound while each read of that
/// tool's providers fails.
std::optional<DatabaseFileCheck> deeper_check(sql::Connection& connection) {
  std::string error;
  const auto tables = column_of(
      connection, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", error);
  if (!error.empty()) return DatabaseFileCheck{DatabaseFileState::Damaged, error};
  if (!tables || tables->empty()) return std::nullopt;
  if (std::ranges::find(*tables, "providers") == tables->end())
    return DatabaseFileCheck{DatabaseFileState::Foreign, {}};
  const auto provider_columns = columns_of(connection, "providers", error);
  if (!provider_columns || !error.empty())
    return DatabaseFileCheck{DatabaseFileState::Damaged,
                             provider_columns ? error : provider_columns.error().text()};
  for (const std::string_view column : {"id", "app_type", "name", "settings_config"}) {
    if (std::ranges::find(*provider_columns, column) == provider_columns->end())
      return DatabaseFileCheck{DatabaseFileState::Foreign, {}};
  }
  const auto rows = column_of(connection, "PRAGMA integrity_check", error);
  if (!error.empty()) return DatabaseFileCheck{DatabaseFileState::Damaged, error};
  if (rows && !(rows->size() == 1 && rows->front() == "ok"))
    return DatabaseFileCheck{DatabaseFileState::Damaged, fmt::format("{}", fmt::join(*rows, "; "))};
  if (get_user_version(connection).value_or(0) == kSchemaVersion) {
    if (auto wrong = check_shape(connection, *tables)) return wrong;
  }
  constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kJsonColumns = {{
      {"SELECT app_type || '/' || id FROM providers WHERE typeof(settings_config) <> 'text' OR "
       "NOT json_valid(settings_config) OR typeof(meta) <> 'text' OR NOT json_valid(meta)",
       "providers"},
      {"SELECT id FROM mcp_servers WHERE typeof(server_config) <> 'text' OR NOT json_valid(server_config)",
       "mcp_servers"},
  }};
  for (const auto& [query, table] : kJsonColumns) {
    // A file older than its JSON columns cannot prepare the query; the migrations add them.
    const auto rows = column_of(connection, query, error);
    if (!rows) {
      error.clear();
      continue;
    }
    if (!error.empty()) return DatabaseFileCheck{DatabaseFileState::Damaged, error};
    if (!rows->empty())
      return DatabaseFileCheck{DatabaseFileState::Damaged,
                               fmt::format("{} {}: not readable", table, fmt::join(*rows, ", "))};
  }
  return std::nullopt;
}

}  // namespace

DatabaseFileCheck inspect_database_file(const Path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error)
    return {path_exists(file) ? DatabaseFileState::Damaged : DatabaseFileState::Missing, error.message()};
  if (size == 0) return {DatabaseFileState::Empty, {}};
  constexpr std::string_view header("SQLite format 3\0", 16);
  std::string start(header.size(), '\0');
  std::ifstream in(file, std::ios::binary);
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  if (in.gcount() != static_cast<std::streamsize>(header.size()) || start != header)
    return {DatabaseFileState::Foreign, {}};
  auto connection = sql::Connection::open(file);
  if (!connection) return {DatabaseFileState::Damaged, connection.error().text()};
  if (auto found = deeper_check(*connection)) return std::move(*found);
  return {DatabaseFileState::Sound, {}};
}

bool is_database_content_error(std::string_view error) {
  // SQLite's own texts for these, which it keeps from release to release.
  for (const std::string_view sign :
       {"malformed", "file is not a database", "no such column", "no such table", "has no column named",
        "datatype mismatch", "constraint failed"}) {
    if (error.find(sign) != std::string_view::npos) return true;
  }
  return false;
}

Result<Path> keep_database_aside(const Path& file) {
  const Path aside = free_damaged_copy_name(file);
  const std::string suffix = aside.native().substr(file.native().size());
  TRY(own_files::rename_file(file, aside));
  ::chmod(aside.c_str(), 0600);
  for (const char* companion : {"-wal", "-shm"}) {
    const Path part = file.native() + companion;
    if (!path_exists(part)) continue;
    const Path moved = file.native() + companion + suffix;
    if (auto renamed = own_files::rename_file(part, moved); !renamed) {
      log::warn("Could not keep {} aside: {}", part, renamed.error());
    } else {
      ::chmod(moved.c_str(), 0600);
    }
  }
  return aside;
}

std::optional<Path> newest_database_backup(const Path& config_dir) {
  const auto entries = list_backup_entries(config_dir);
  if (!entries || entries->empty()) return std::nullopt;
  return backup_folder(config_dir) / entries->front().filename;
}

Result<> restore_database_from_backup(const Path& backup, const Path& file) {
  TRY(own_files::copy_file_with_context(backup, file));
  ::chmod(file.c_str(), 0600);
  return {};
}

}  // namespace quilvane
