// The shape of the database: its tables and indexes, the questions the schema code asks of a file, and the
// numbered steps that bring an older file up to date.
#pragma once

#include <cstdint>

#include "model/app_type.h"
#include "store/sqlite.h"

namespace quilvane {

/// The version kept in `PRAGMA user_version`.
inline constexpr std::int32_t kSchemaVersion = 21;

/// Drops every trigger and view, with a log line for each: the program makes none, and one that an older
/// import let in would run on the user's data. Gives how many went.
Result<std::size_t> drop_triggers_and_views(sql::Connection& connection);
/// Creates what is missing and repairs the shapes of early files. Safe to run on any file, again and again.
Result<> create_tables(sql::Connection& connection);
Result<> ensure_request_log_indexes(sql::Connection& connection);

/// What the migrations need from higher up.
struct MigrationHooks {
  /// Forgets the import positions of the Codex session files, whose usage rows a step deletes, so that the
  /// next import counts them again.
  std::function<Result<>(sql::Connection&)> forget_codex_session_files;
};

/// Brings the file from its stored version to `kSchemaVersion` inside one savepoint: all steps or none.
Result<> apply_schema_migrations(sql::Connection& connection, const MigrationHooks& hooks = {});

/// "数据库版本过新…": the file was written by a newer program.
AppError database_too_new_error(std::int32_t version);

/// Early files kept the proxy's settings in one row; rebuilds them as one row per app.
Result<> migrate_proxy_config_to_per_app_rows(sql::Connection& connection);
/// Rebuilds `proxy_config` in its full current shape, keeping every row and column it has (a column it lacks
/// takes its default), so that its check admits every tool the proxy takes over.
Result<> rebuild_proxy_config(sql::Connection& connection);
/// The row of the proxy's settings of a tool it takes over, as the tool table makes it, where there is none;
/// nothing for another tool.
Result<> insert_proxy_config_row(sql::Connection& connection, AppType app);
/// That row of every tool the proxy takes over.
Result<> insert_proxy_config_rows(sql::Connection& connection);

// Table and column names reach SQL text here, so each passes `validate_identifier` first.
Result<> validate_identifier(std::string_view name, std::string_view label);
Result<bool> table_exists(sql::Connection& connection, std::string_view table);
Result<bool> has_column(sql::Connection& connection, std::string_view table, std::string_view column);
/// `definition` is fixed text of the schema code. True when the column was added.
Result<bool> add_column_if_missing(sql::Connection& connection, std::string_view table,
                                   std::string_view column, std::string_view definition);
Result<std::int32_t> get_user_version(sql::Connection& connection);
Result<> set_user_version(sql::Connection& connection, std::int32_t version);

/// Adds the built-in prices of models that have no row; rows that exist are left as they are.
Result<> seed_model_pricing(sql::Connection& connection);
/// The seed, then the corrections of earlier built-in prices that a row still holds unchanged.
Result<> refresh_model_pricing_seed(sql::Connection& connection);

}  // namespace quilvane
