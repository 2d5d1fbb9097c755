/*
 * Creates the SQLite schema and brings databases made by earlier versions up to the present
 * layout. The introspection helpers look up tables and columns by name, so that the table and
 * migration steps can decide what a given file still lacks. `create_tables` drives the work: it
 * creates the tables, adds late columns to `proxy_config`, turns its one-row form into one row per
 * app or rebuilds it when its check is too narrow, and then fills in absent rows. That order
 * matters, because each step relies on the shape the previous one leaves behind. Failures travel
 * back as `Result` values, and many of them carry a text naming the step that failed.
 */
#include "store/schema.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "model/tool_traits.h"
#include "store/schema_tables.h"

namespace quilvane {
namespace {

// Joins the two texts without a separator, so each context passed in has to end with its own colon
// and space.
AppError database_error(std::string_view context, const AppError& cause) {
  return AppError::database(fmt::format("{}{}", context, cause.detail()));
}

/// `TRY` that puts a context text before the SQLite text.
template <class T>
Result<T> in_context(Result<T> result, std::string_view context) {
  // Only a failure is rewritten; a value passes through untouched, which lets the wrapper sit
  // inside `TRY` around any call.
  if (!result) return fail(database_error(context, result.error()));
  return result;
}

/// Old files repair themselves with these; on a current file each fails harmlessly.
constexpr std::string_view kLateProxyConfigColumns[] = {
    "live_takeover_active INTEGER NOT NULL DEFAULT 0",
    "proxy_enabled INTEGER NOT NULL DEFAULT 0",
    "listen_address TEXT NOT NULL DEFAULT '127.0.0.1'",
    "listen_port INTEGER NOT NULL DEFAULT 15721",
    "enable_logging INTEGER NOT NULL DEFAULT 1",
    "streaming_first_byte_timeout INTEGER NOT NULL DEFAULT 60",
    "streaming_idle_timeout INTEGER NOT NULL DEFAULT 120",
    "non_streaming_timeout INTEGER NOT NULL DEFAULT 600",
};

/// True when the stored `proxy_config` admits a row of every tool the proxy takes over: a file made before a
/// tool could be taken over lists fewer in its check, and refuses that tool's row until the table is rebuilt.
Result<bool> proxy_config_admits_every_takeover_tool(sql::Connection& connection) {
  // SQLite keeps the text of the CREATE TABLE statement in `sqlite_master`, so the check
  // constraint can be read back from there. An absent table or a NULL text becomes an empty
  // string, in which no tool is found.
  const auto row = TRY(
      connection.query_text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'proxy_config'"));
  const std::string stored = row && *row ? **row : std::string();
  for (const AppType app : tools_where([](const ToolTraits& tool) { return tool.takeover; })) {
    // The quotes are part of the search: without them an id would also be found inside a longer id
    // that contains it. One absent tool is enough to ask for the rebuild.
    if (stored.find(fmt::format("'{}'", app_id(app))) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

namespace schema {

// Builds the key column with its check from the tool table, so a tool newly marked for takeover
// widens the check of each table created from then on. Two ids a and b give IN ('a','b'). The text
// ends in a comma because the callers put the remaining columns directly behind it.
std::string proxy_config_app_column() {
  std::string ids;
  for (const AppType app : tools_where([](const ToolTraits& tool) { return tool.takeover; })) {
    ids += fmt::format("{}'{}'", ids.empty() ? "" : ",", app_id(app));
  }
  return fmt::format("app_type TEXT PRIMARY KEY CHECK (app_type IN ({})),", ids);
}

// IF NOT EXISTS leaves an older `proxy_config` as it is, whatever its columns or check. The later
// steps of `create_tables` bring such a table up to date.
std::string proxy_config_table() {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS proxy_config ({}{}, created_at TEXT NOT NULL DEFAULT (datetime('now')), "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')))",
      proxy_config_app_column(), kProxyConfigColumns);
}

// The column list for a replacement table, without the CREATE TABLE and the name. Unlike
// `proxy_config_table` it holds `live_takeover_active` itself: the replacements are made after the
// loop that adds late columns, and the INSERT in `rebuild_proxy_config` names that column.
std::string proxy_config_columns_in_order() {
  return fmt::format(
      "({}{}, live_takeover_active INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT "
      "(datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')))",
      proxy_config_app_column(), kProxyConfigColumns);
}

}  // namespace schema

// ---- Introspection

Result<> validate_identifier(std::string_view name, std::string_view label) {
  // Table and column names cannot be bound as SQL parameters, so they are formatted into the
  // statement text. This check comes before that and lets through ASCII letters, digits and
  // underscores; `label` says in the error which kind of name was refused.
  if (name.empty()) return fail(AppError::database(fmt::format("{} 不能为空", label)));
  for (const char c : name) {
    if (!is_ascii_alphanumeric(c) && c != '_') {
      return fail(AppError::database(fmt::format("非法{}: {}，仅允许字母、数字和下划线", label, name)));
    }
  }
  return {};
}

// Compares the names here, ignoring case, because SQLite treats table names the same way:
// `Providers` and `providers` are one table. Views are not counted, since the query asks for type
// 'table'.
Result<bool> table_exists(sql::Connection& connection, std::string_view table) {
  TRY(validate_identifier(table, "表名"));
  sql::Statement statement = TRY(
      in_context(connection.prepare("SELECT name FROM sqlite_master WHERE type='table'"), "读取表名失败: "));
  while (TRY(statement.step())) {
    const std::string name = TRY(in_context(statement.text(0), "解析表名失败: "));
    if (equals_ignore_case(name, table)) return true;
  }
  return false;
}

Result<bool> has_column(sql::Connection& connection, std::string_view table, std::string_view column) {
  TRY(validate_identifier(table, "表名"));
  TRY(validate_identifier(column, "列名"));
  sql::Statement statement = TRY(
      in_context(connection.prepare(fmt::format("PRAGMA table_info(\"{}\");", table)), "读取表结构失败: "));
  while (TRY(statement.step())) {
    const std::string name = TRY(in_context(statement.text(1), "读取列名失败: "));
    if (equals_ignore_case(name, column)) return true;
  }
  return false;
}

// Returns true when the column was added and false when it was already there, so a second call
// changes nothing. A missing table is an error. `definition` is everything after the column name;
// SQLite accepts NOT NULL here only with a default that is not NULL, as in "BOOLEAN NOT NULL
// DEFAULT 0", since existing rows need a value.
Result<bool> add_column_if_missing(sql::Connection& connection, std::string_view table,
                                   std::string_view column, std::string_view definition) {
  TRY(validate_identifier(table, "表名"));
  TRY(validate_identifier(column, "列名"));
  if (!TRY(table_exists(connection, table))) {
    return fail(AppError::database(fmt::format("表 {} 不存在，无法添加列 {}", table, column)));
  }
  if (TRY(has_column(connection, table, column))) return false;
  TRY(in_context(connection.execute_batch(
                     fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"{}\" {};", table, column, definition)),
                 fmt::format("为表 {} 添加列 {} 失败: ", table, column)));
  log::info("已为表 {} 添加缺失列 {}", table, column);
  return true;
}

// `user_version` is a 32-bit integer in the database file's header that SQLite leaves to the
// program and that starts at 0, so the narrowing cast loses nothing.
Result<std::int32_t> get_user_version(sql::Connection& connection) {
  const auto version =
      TRY(in_context(connection.query_integer("PRAGMA user_version;"), "读取 user_version 失败: "));
  return static_cast<std::int32_t>(version.value_or(0));
}

Result<> set_user_version(sql::Connection& connection, std::int32_t version) {
  if (version < 0) return fail(AppError::database("user_version 不能为负数"));
  return in_context(connection.execute_batch(fmt::format("PRAGMA user_version = {};", version)),
                    "写入 user_version 失败: ");
}

// ---- Tables

Result<> ensure_request_log_indexes(sql::Connection& connection) {
  // Each index is made only when the columns it needs are there, because SQLite refuses an index
  // on an unknown column and an older log table may lack some. A missing table or column counts as
  // success, so this can be run again after columns have been added.
  if (!TRY(table_exists(connection, "proxy_request_logs"))) return {};
  if (TRY(has_column(connection, "proxy_request_logs", "upstream_id"))) {
    TRY(in_context(connection.execute_batch(schema::kProxyRequestLogsUpstreamIndex),
                   "创建使用量上游标识索引失败: "));
  }
  if (TRY(has_column(connection, "proxy_request_logs", "app_type")) &&
      TRY(has_column(connection, "proxy_request_logs", "created_at"))) {
    TRY(in_context(connection.execute_batch("CREATE INDEX IF NOT EXISTS idx_request_logs_app_created_at ON "
                                            "proxy_request_logs(app_type, created_at DESC)"),
                   "创建使用量应用时间索引失败: "));
  }
  // With any of these columns missing the function ends here, before the old lookup index is
  // dropped, so a table that cannot take the new index keeps the one it has.
  for (const std::string_view column : {"app_type", "data_source", "input_tokens", "output_tokens",
                                        "cache_read_tokens", "created_at", "cache_creation_tokens"}) {
    if (!TRY(has_column(connection, "proxy_request_logs", column))) return {};
  }
  TRY(in_context(connection.execute_batch("DROP INDEX IF EXISTS idx_request_logs_dedup_lookup"),
                 "删除旧使用量去重索引失败: "));
  // The index is on the expression, so a row whose `data_source` is NULL is filed under 'proxy'.
  // SQLite uses an expression index only for queries that write the expression the same way, so a
  // change here has to be matched in the queries that rely on it.
  return in_context(
      connection.execute_batch(
          "CREATE INDEX IF NOT EXISTS idx_request_logs_dedup_lookup_expr ON proxy_request_logs(app_type, "
          "COALESCE(data_source, 'proxy'), input_tokens, output_tokens, cache_read_tokens, created_at, "
          "cache_creation_tokens)"),
      "创建使用量去重表达式索引失败: ");
}

// Collects the names first and drops afterwards: the inner block ends the reading statement, so
// `sqlite_master` is not changed under an open cursor. Returns how many triggers and views were
// found.
Result<std::size_t> drop_triggers_and_views(sql::Connection& connection) {
  std::vector<std::pair<std::string, std::string>> found;
  {
    auto rows = TRY(in_context(
        connection.prepare(
            "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY name"),
        "读取触发器和视图失败: "));
    while (TRY(rows.step())) found.emplace_back(TRY(rows.text(0)), TRY(rows.text(1)));
  }
  for (const auto& [type, name] : found) {
    // These names come from the file and may hold any character, so they are quoted instead of
    // passed through `validate_identifier`. A quote inside is doubled: a"b becomes "a""b".
    std::string quoted = "\"";
    for (const char c : name) {
      if (c == '"') quoted += '"';
      quoted += c;
    }
    quoted += '"';
    // IF EXISTS matters because dropping a view also drops the triggers attached to it. Such a
    // trigger may come later in the list and be gone by then.
    TRY(in_context(connection.execute_batch(
                       fmt::format("DROP {} IF EXISTS {}", type == "view" ? "VIEW" : "TRIGGER", quoted)),
                   "删除触发器或视图失败: "));
    log::warn("Dropped the {} {} that an imported file had left in the database: the program makes none",
              type, to_valid_utf8(name));
  }
  return found.size();
}

// Serves new and old databases alike and can be run again on a current one. It stops at the first
// failure that is passed on, and only the two replacements of `proxy_config` have a savepoint of
// their own here.
Result<> create_tables(sql::Connection& connection) {
  for (const std::string_view ddl :
       {schema::kProviders, schema::kProviderEndpoints, schema::kMcpServers, schema::kPrompts,
        schema::kSkills, schema::kSkillRepos, schema::kSettings}) {
    TRY(connection.execute_batch(ddl));
  }
  TRY(connection.execute_batch(schema::proxy_config_table()));

  TRY(connection.execute_batch(schema::kProviderHealth));
  TRY(connection.execute_batch(schema::kProxyRequestLogs));
  TRY(connection.execute_batch(
      "CREATE INDEX IF NOT EXISTS idx_request_logs_provider ON proxy_request_logs(provider_id, app_type);"
      "CREATE INDEX IF NOT EXISTS idx_request_logs_created_at ON proxy_request_logs(created_at);"
      "CREATE INDEX IF NOT EXISTS idx_request_logs_model ON proxy_request_logs(model);"
      "CREATE INDEX IF NOT EXISTS idx_request_logs_session ON proxy_request_logs(session_id);"
      "CREATE INDEX IF NOT EXISTS idx_request_logs_status ON proxy_request_logs(status_code);"));
  TRY(ensure_request_log_indexes(connection));

  for (const std::string_view ddl :
       {schema::kModelPricing, schema::kStreamCheckLogs,
        std::string_view(
            "CREATE INDEX IF NOT EXISTS idx_stream_check_logs_provider ON stream_check_logs(app_type, "
            "provider_id, tested_at DESC)"),
        schema::kProxyLiveBackup, schema::kUsageDailyRollups, schema::kSessionLogSync,
        schema::kSessionUsageDedup, schema::kSessionUsageDedupIndex, schema::kProfiles}) {
    TRY(connection.execute_batch(ddl));
  }

  // The profile of earlier versions belonged to Claude. A refused copy fails the schema's step like any other
  // of its statements: an import's data would otherwise come in without the profile it had.
  TRY(connection.execute(
      "INSERT OR REPLACE INTO settings (key, value) SELECT 'current_profile_id_claude', value FROM settings "
      "WHERE key = 'current_profile_id'"));
  // Deleting the old key makes the copy happen once. If it stayed, every later run would put the
  // old value over whatever profile had been stored for Claude since.
  TRY(connection.execute("DELETE FROM settings WHERE key = 'current_profile_id'"));

  // A column that is there already fails to be added, as it should.
  for (const std::string_view column : kLateProxyConfigColumns) {
    (void)connection.execute_batch(fmt::format("ALTER TABLE proxy_config ADD COLUMN {}", column));
  }
  // True only for the one-row table of early files. The loop above has to come first:
  // `read_legacy_listener` selects the timeout columns, and if one were missing its statement
  // would not prepare and the user's address and port would give way to defaults.
  if (TRY(table_exists(connection, "proxy_config")) &&
      !TRY(has_column(connection, "proxy_config", "app_type"))) {
    // Between dropping the old table and renaming the new one the proxy settings exist nowhere: all or
    // nothing.
    sql::Savepoint savepoint = TRY(sql::Savepoint::begin(connection, "proxy_config_rebuild"));
    TRY(migrate_proxy_config_to_per_app_rows(connection));
    TRY(savepoint.release());
  }
  // A table that was migrated just above passes, since its check was built from the same tool
  // table. This catches tables that already have a row per app but were made when fewer tools
  // could be taken over.
  if (!TRY(proxy_config_admits_every_takeover_tool(connection))) {
    sql::Savepoint savepoint = TRY(sql::Savepoint::begin(connection, "proxy_config_rebuild"));
    TRY(rebuild_proxy_config(connection));
    // Reached only when every statement of the rebuild succeeded; a failure returns before the
    // release.
    TRY(savepoint.release());
  }
  // Has to follow the rebuild. The rows go in with INSERT OR IGNORE, which also skips a row that
  // fails a check, so a tool the old check did not list would get no row and no error.
  TRY(insert_proxy_config_rows(connection));
  // Needed for files whose `providers` table predates the column. Existing providers start with 0,
  // outside the queue.
  TRY(add_column_if_missing(connection, "providers", "in_failover_queue", "BOOLEAN NOT NULL DEFAULT 0"));

  TRY(connection.execute_batch("DROP INDEX IF EXISTS idx_failover_queue_order"));
  TRY(connection.execute_batch("DROP TABLE IF EXISTS failover_queue"));
  TRY(connection.execute_batch(schema::kProvidersFailoverIndex));
  return {};
}

// ---- The per-app proxy rows

namespace {

bool read_legacy_bool_setting(sql::Connection& connection, std::string_view key) {
  const auto value = connection.query_text("SELECT value FROM settings WHERE key = ?", key);
  // Three layers are unwrapped: the query may fail, find no row, or find a NULL value. Each of
  // these reads as false, as does any text other than "1" or "true", so a damaged setting cannot
  // stop the migration.
  return value && *value && **value && is_one_of(***value, {"1", "true"});
}

// The defaults here stand in when the old row cannot be read at all.
struct LegacyListener {
  std::string address = "127.0.0.1";
  std::int64_t port = 5000;
  std::int64_t max_retries = 3;
  std::int64_t enable_logging = 1;
  std::int64_t first_byte_timeout = 30;
  std::int64_t idle_timeout = 60;
  std::int64_t non_streaming_timeout = 300;
};

LegacyListener read_legacy_listener(sql::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT listen_address, listen_port, max_retries, enable_logging, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout FROM proxy_config WHERE id = 1");
  // No table, a missing column, no row with id 1 or a failed step all give the defaults, so the
  // migration goes on without the old settings.
  if (!statement || !statement->step().value_or(false)) return {};
  const auto address = statement->text(0);
  const auto port = statement->integer(1);
  const auto retries = statement->integer(2);
  const auto logging = statement->integer(3);
  // The first four values are taken together or not at all. The timeouts below fall back one by
  // one: if only the idle timeout cannot be read it becomes 60, while the stored address and port
  // are kept.
  if (!address || !port || !retries || !logging) return {};
  return {*address,
          *port,
          *retries,
          *logging,
          statement->integer(4).value_or(30),
          statement->integer(5).value_or(60),
          statement->integer(6).value_or(300)};
}

struct LegacyBreaker {
  std::int64_t failure_threshold = 5;
  std::int64_t success_threshold = 2;
  std::int64_t timeout_seconds = 60;
  double error_rate_threshold = 0.5;
  std::int64_t min_requests = 10;
};

// Either all five stored values are used or all five defaults, so that thresholds from two sources
// are never mixed. A file without `circuit_breaker_config` gets 5, 2, 60, 0.5 and 10.
LegacyBreaker read_legacy_breaker(sql::Connection& connection) {
  auto statement = connection.prepare(
      "SELECT failure_threshold, success_threshold, timeout_seconds, error_rate_threshold, min_requests FROM "
      "circuit_breaker_config WHERE id = 1");
  if (!statement || !statement->step().value_or(false)) return {};
  const auto failure = statement->integer(0);
  const auto success = statement->integer(1);
  const auto timeout = statement->integer(2);
  const auto rate = statement->real(3);
  const auto minimum = statement->integer(4);
  if (!failure || !success || !timeout || !rate || !minimum) return {};
  return {*failure, *success, *timeout, *rate, *minimum};
}

}  // namespace

// Replaces the table in several statements and opens no savepoint itself, so the caller has to
// hold one, as `create_tables` does. With no table, or one that already has `app_type`, it changes
// nothing.
Result<> migrate_proxy_config_to_per_app_rows(sql::Connection& connection) {
  if (!TRY(table_exists(connection, "proxy_config"))) return {};
  if (TRY(has_column(connection, "proxy_config", "app_type"))) {
    log::info("proxy_config 已经是三行结构，跳过迁移");
    return {};
  }
  // Both old tables are read into memory before anything is dropped; the rows below are built from
  // these copies.
  const LegacyListener listener = read_legacy_listener(connection);
  const LegacyBreaker breaker = read_legacy_breaker(connection);

  // Clears a half-made table that an interrupted run may have left, since the CREATE below has no
  // IF NOT EXISTS.
  TRY(connection.execute_batch("DROP TABLE IF EXISTS proxy_config_new"));
  TRY(connection.execute_batch(
      fmt::format("CREATE TABLE proxy_config_new {}", schema::proxy_config_columns_in_order())));

  struct Row {
    std::string_view app;
    bool enabled;
    bool auto_failover;
    std::int64_t max_retries;
    std::int64_t first_byte;
    std::int64_t idle;
    std::int64_t failure;
    std::int64_t success;
    std::int64_t timeout;
    double rate;
    std::int64_t minimum;
  };
  // The Claude row has fixed retries, streaming timeouts and breaker values, while the other rows
  // take theirs from the old tables, apart from the retries. With an old idle timeout of 60 and a
  // failure threshold of 5, codex gets 60 and 5, but claude gets 90 and 8. The takeover and
  // failover flags have to be read here, before their settings are deleted below.
  const Row rows[] = {
      {"claude", read_legacy_bool_setting(connection, "proxy_takeover_claude"),
       read_legacy_bool_setting(connection, "auto_failover_enabled_claude"), 6, 45, 90, 8, 3, 90, 0.6, 15},
      {"codex", read_legacy_bool_setting(connection, "proxy_takeover_codex"),
       read_legacy_bool_setting(connection, "auto_failover_enabled_codex"), 3, listener.first_byte_timeout,
       listener.idle_timeout, breaker.failure_threshold, breaker.success_threshold, breaker.timeout_seconds,
       breaker.error_rate_threshold, breaker.min_requests},
      {"gemini", read_legacy_bool_setting(connection, "proxy_takeover_gemini"),
       read_legacy_bool_setting(connection, "auto_failover_enabled_gemini"), 5, listener.first_byte_timeout,
       listener.idle_timeout, breaker.failure_threshold, breaker.success_threshold, breaker.timeout_seconds,
       breaker.error_rate_threshold, breaker.min_requests},
      {"grokbuild", false, false, 3, listener.first_byte_timeout, listener.idle_timeout,
       breaker.failure_threshold, breaker.success_threshold, breaker.timeout_seconds,
       breaker.error_rate_threshold, breaker.min_requests},
  };
  // All rows share the old address, port, logging and non-streaming timeout. `proxy_enabled` is a
  // literal 0 in the statement, so from there on the parameter numbers run one behind the columns:
  // ?2 is the address, the third column. Each id must be among those the new table's check admits,
  // or the insert fails and the migration with it.
  for (const Row& row : rows) {
    const auto inserted = connection.execute(
        "INSERT INTO proxy_config_new (app_type, proxy_enabled, listen_address, listen_port, enable_logging, "
        "enabled, auto_failover_enabled, max_retries, streaming_first_byte_timeout, streaming_idle_timeout, "
        "non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
        "circuit_timeout_seconds, "
        "circuit_error_rate_threshold, circuit_min_requests) VALUES (?1, 0, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
        "?10, "
        "?11, ?12, ?13, ?14, ?15)",
        row.app, listener.address, listener.port, listener.enable_logging, row.enabled, row.auto_failover,
        row.max_retries, row.first_byte, row.idle, listener.non_streaming_timeout, row.failure, row.success,
        row.timeout, row.rate, row.minimum);
    if (!inserted) {
      return fail(
          AppError::database(fmt::format("插入 {} 配置失败: {}", row.app, inserted.error().detail())));
    }
  }
  // The old table goes only after every row is in the new one. The rename then gives the new table
  // the name the rest of the program uses.
  TRY(connection.execute_batch("DROP TABLE IF EXISTS proxy_config"));
  TRY(connection.execute_batch("ALTER TABLE proxy_config_new RENAME TO proxy_config"));
  TRY(connection.execute_batch("DROP TABLE IF EXISTS circuit_breaker_config"));
  // The flags now live in the `enabled` and `auto_failover_enabled` columns, so the settings they
  // came from are removed along with the old breaker table.
  TRY(connection.execute_batch("DELETE FROM settings WHERE key LIKE 'proxy_takeover_%'"));
  TRY(connection.execute_batch("DELETE FROM settings WHERE key LIKE 'auto_failover_enabled_%'"));
  log::info("proxy_config 已迁移为三行结构");
  return {};
}

// Gives a tool its starting row from the defaults in the tool table. OR IGNORE leaves an existing
// row, and whatever the user set in it, untouched. The non-streaming timeout is 600 for every
// tool, and columns not named here take the table's own defaults.
Result<> insert_proxy_config_row(sql::Connection& connection, AppType app) {
  const ToolTraits& tool = tool_traits(app);
  if (!tool.takeover) return {};
  const ProxyRowDefaults& row = tool.proxy_row;
  TRY(connection.execute(
      "INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
      "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests) VALUES (?1, ?2, ?3, ?4, "
      "600, ?5, ?6, ?7, ?8, ?9)",
      app, row.max_retries, row.streaming_first_byte_timeout, row.streaming_idle_timeout,
      row.circuit_failure_threshold, row.circuit_success_threshold, row.circuit_timeout_seconds,
      row.circuit_error_rate_threshold, row.circuit_min_requests));
  return {};
}

Result<> insert_proxy_config_rows(sql::Connection& connection) {
  for (const AppType app : tools_where([](const ToolTraits& tool) { return tool.takeover; }))
    TRY(insert_proxy_config_row(connection, app));
  return {};
}

// Copies `proxy_config` into a table with the present check and columns, keeping every row. It
// drops the original before the rename and opens no savepoint itself, so the caller has to hold
// one.
Result<> rebuild_proxy_config(sql::Connection& connection) {
  // The one-row table of early files has no `app_type`: its own migration makes the rows.
  if (!TRY(has_column(connection, "proxy_config", "app_type"))) return {};
  TRY(connection.execute_batch("DROP TABLE IF EXISTS proxy_config_rebuilt"));
  TRY(connection.execute_batch(
      fmt::format("CREATE TABLE proxy_config_rebuilt {}", schema::proxy_config_columns_in_order())));
  // `absent` is SQL text that goes straight into the SELECT, which is why text values carry their
  // own single quotes and the times are function calls. The empty one for `app_type` is never
  // used, because the check at the top has found that column.
  struct Column {
    std::string_view name;
    std::string_view absent;
  };
  constexpr Column columns[] = {
      {"app_type", ""},
      {"proxy_enabled", "0"},
      {"listen_address", "'127.0.0.1'"},
      {"listen_port", "15721"},
      {"enable_logging", "1"},
      {"enabled", "0"},
      {"auto_failover_enabled", "0"},
      {"max_retries", "3"},
      {"streaming_first_byte_timeout", "60"},
      {"streaming_idle_timeout", "120"},
      {"non_streaming_timeout", "600"},
      {"circuit_failure_threshold", "4"},
      {"circuit_success_threshold", "2"},
      {"circuit_timeout_seconds", "60"},
      {"circuit_error_rate_threshold", "0.6"},
      {"circuit_min_requests", "10"},
      {"default_cost_multiplier", "'1'"},
      {"pricing_model_source", "'response'"},
      {"live_takeover_active", "0"},
      {"created_at", "datetime('now')"},
      {"updated_at", "datetime('now')"},
  };
  std::vector<std::string> names;
  std::vector<std::string> selected;
  for (const Column& column : columns) {
    // Both lists grow together, so the position of a name matches that of its source. A table
    // without `pricing_model_source`, for example, selects the literal 'response' in that place,
    // and every copied row receives it.
    names.emplace_back(column.name);
    selected.push_back(TRY(has_column(connection, "proxy_config", column.name))
                           ? fmt::format("\"{}\"", column.name)
                           : std::string(column.absent));
  }
  TRY(connection.execute_batch(
      fmt::format("INSERT INTO proxy_config_rebuilt ({}) SELECT {} FROM proxy_config", fmt::join(names, ", "),
                  fmt::join(selected, ", "))));
  TRY(connection.execute_batch("DROP TABLE proxy_config"));
  // SQLite keeps the new check with the renamed table, so the next run finds every takeover tool
  // admitted and does not rebuild again.
  return connection.execute_batch("ALTER TABLE proxy_config_rebuilt RENAME TO proxy_config");
}

}  // namespace quilvane
