// The database as one text of SQL statements: the user's export to a file and the `db.sql` of a sync
// snapshot. The only reader is the import beside it, which accepts a text only when it starts with the
// banner.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/database.h"

namespace quilvane {

inline constexpr std::string_view kSqlExportBanner = "-- Quilvane SQLite 导出";

/// Tables that stay on the machine: their rows are left out of a sync snapshot, their CREATE statements not.
inline constexpr std::string_view kSyncLocalOnlyTables[] = {
    "proxy_request_logs",  "stream_check_logs", "provider_health",     "proxy_live_backup",
    "usage_daily_rollups", "session_log_sync",  "session_usage_dedup",
};

/// A double-quoted identifier, inner quotes doubled.
std::string quote_identifier(std::string_view name);
/// X'..' with upper-case digits.
std::string sql_blob_literal(std::string_view bytes);
/// Writes the whole database that `connection` holds, leaving out the rows of `excluded` tables.
Result<std::string> write_sql_export(sql::Connection& connection, std::span<const std::string_view> excluded);
/// The column names of a table, in order.
Result<std::vector<std::string>> table_column_names(sql::Connection& connection, std::string_view table);

/// From an in-memory copy, so the live database is held only while the copy is taken.
Result<std::string> export_sql_snapshot(Database& database);
Result<std::string> export_sql_for_sync(Database& database);
/// Creates the folder when missing and writes the file in one step; owner-only, as it holds keys.
Result<> export_sql_to_file(Database& database, const Path& file);

}  // namespace quilvane
