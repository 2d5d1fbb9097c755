#include "store/database_file_check.h"

#include <algorithm>
#include <array>
#include <fstream>

#include <fmt/ranges.h>
#include <sys/stat.h>

#include "base/log.h"
#include "base/time.h"
#include "platform/files.h"
#include "store/backup.h"
#include "store/sqlite.h"

namespace quilvane {

namespace {

/// The first column of every row a statement gives; none when it cannot be prepared.
std::optional<std::vector<std::string>> column_of(sql::Connection& connection, std::string_view query,
                                                  std::string& error) {
  auto statement = connection.prepare(query);
  if (!statement) return std::nullopt;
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

/// The tables of what the user configured, which every command reads whole.
constexpr std::array kConfigurationTables = {
    "providers",   "provider_endpoints", "mcp_servers",  "prompts",          "skills",
    "skill_repos", "settings",           "proxy_config", "proxy_live_backup"};

/// What makes the file not this program's database, or a damaged one, beyond what the quick check looks
/// for. A file of another program has tables and none of ours. The configuration tables are small, so they
/// get the full check, which also compares each index with its table, and their JSON columns are parsed:
/// a flipped bit in a value leaves every page sound while each read of that tool's providers fails.
std::optional<DatabaseFileCheck> deeper_check(sql::Connection& connection) {
  std::string error;
  const auto tables = column_of(
      connection, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", error);
  if (!error.empty()) return DatabaseFileCheck{DatabaseFileState::Damaged, error};
  if (!tables || tables->empty()) return std::nullopt;
  if (std::ranges::find(*tables, "providers") == tables->end())
    return DatabaseFileCheck{DatabaseFileState::Foreign, {}};
  for (const std::string_view table : kConfigurationTables) {
    if (std::ranges::find(*tables, table) == tables->end()) continue;
    const auto rows = column_of(connection, fmt::format("PRAGMA integrity_check('{}')", table), error);
    if (!error.empty()) return DatabaseFileCheck{DatabaseFileState::Damaged, error};
    if (rows && !(rows->size() == 1 && rows->front() == "ok"))
      return DatabaseFileCheck{DatabaseFileState::Damaged,
                               fmt::format("{}: {}", table, fmt::join(*rows, "; "))};
  }
  constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kJsonColumns = {{
      {"SELECT app_type || '/' || id FROM providers WHERE typeof(settings_config) <> 'text' OR "
       "NOT json_valid(settings_config) OR typeof(meta) <> 'text' OR NOT json_valid(meta)",
       "providers"},
      {"SELECT id FROM mcp_servers WHERE typeof(server_config) <> 'text' OR NOT json_valid(server_config)",
       "mcp_servers"},
  }};
  for (const auto& [query, table] : kJsonColumns) {
    const auto rows = column_of(connection, query, error);
    if (!error.empty()) return DatabaseFileCheck{DatabaseFileState::Damaged, error};
    if (rows && !rows->empty())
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
  if (auto checked = check_database_integrity(*connection); !checked)
    return {DatabaseFileState::Damaged, checked.error().text()};
  if (auto found = deeper_check(*connection)) return std::move(*found);
  return {DatabaseFileState::Sound, {}};
}

Result<Path> keep_database_aside(const Path& file) {
  const std::string suffix = fmt::format(".damaged-{}", format_local_time(now(), "%Y%m%d_%H%M%S"));
  const Path aside = file.native() + suffix;
  TRY(rename_file(file, aside));
  ::chmod(aside.c_str(), 0600);
  for (const char* companion : {"-wal", "-shm"}) {
    const Path part = file.native() + companion;
    if (!path_exists(part)) continue;
    const Path moved = file.native() + companion + suffix;
    if (auto renamed = rename_file(part, moved); !renamed) {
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
  TRY(copy_file_with_context(backup, file));
  ::chmod(file.c_str(), 0600);
  return {};
}

}  // namespace quilvane
