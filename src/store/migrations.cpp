// The numbered steps from each schema version to the next. Step N takes a file from version N to N + 1.
#include <fmt/format.h>

#include "base/log.h"
#include "store/schema.h"
#include "store/schema_tables.h"

namespace quilvane {
namespace {

using sql::Connection;

// Passes a success through untouched and puts `context` before the detail of a failure, so that
// the message names the migration action that went wrong. The new error is a database error
// whatever kind the old one was.
template <class T>
Result<T> in_context(Result<T> result, std::string_view context) {
  if (!result) return fail(AppError::database(fmt::format("{}{}", context, result.error().detail())));
  return result;
}

// SQLite adds a NOT NULL column to an existing table only if it has a default other than NULL,
// which is why each NOT NULL definition in the steps below carries one. The default is also what
// the rows already stored show.
struct Column {
  std::string_view name;
  std::string_view definition;
};

// A column that is already there is skipped, so a step can run on a file that has some of its
// columns. The first failure ends the list.
Result<> add_columns(Connection& connection, std::string_view table, std::initializer_list<Column> columns) {
  for (const Column& column : columns)
    TRY(add_column_if_missing(connection, table, column.name, column.definition));
  return {};
}

/// Adds the columns only when the table is there.
Result<> add_columns_if_table(Connection& connection, std::string_view table,
                              std::initializer_list<Column> columns) {
  // A missing table counts as success, as there are no rows to carry over.
  if (!TRY(table_exists(connection, table))) return {};
  return add_columns(connection, table, columns);
}

// The table statement runs before the DELETE so that a file without the table gets this far too.
// All stored prices go, including any changed by hand, and the seed list takes their place. Used
// by step_1 and step_8.
Result<> replace_model_pricing(Connection& connection) {
  TRY(in_context(connection.execute_batch(schema::kModelPricing), "创建 model_pricing 表失败: "));
  TRY(in_context(connection.execute_batch("DELETE FROM model_pricing"), "清空模型定价失败: "));
  return seed_model_pricing(connection);
}

// The tables are taken as they are and only filled up with missing columns. Existing rows take the
// defaults: a stored prompt becomes enabled (1), while a stored MCP server is off for Codex and
// Gemini (0).
Result<> step_0(Connection& connection) {
  log::info("检测到 user_version=0，迁移到 1（补齐缺失列并设置版本）");
  TRY(add_columns(connection, "providers",
                  {{"category", "TEXT"},
                   {"created_at", "INTEGER"},
                   {"sort_index", "INTEGER"},
                   {"notes", "TEXT"},
                   {"icon", "TEXT"},
                   {"icon_color", "TEXT"},
                   {"meta", "TEXT NOT NULL DEFAULT '{}'"},
                   {"is_current", "BOOLEAN NOT NULL DEFAULT 0"}}));
  TRY(add_columns(connection, "provider_endpoints", {{"added_at", "INTEGER"}}));
  TRY(add_columns(connection, "mcp_servers",
                  {{"description", "TEXT"},
                   {"homepage", "TEXT"},
                   {"docs", "TEXT"},
                   {"tags", "TEXT NOT NULL DEFAULT '[]'"},
                   {"enabled_codex", "BOOLEAN NOT NULL DEFAULT 0"},
                   {"enabled_gemini", "BOOLEAN NOT NULL DEFAULT 0"}}));
  TRY(add_columns(connection, "prompts",
                  {{"description", "TEXT"},
                   {"enabled", "BOOLEAN NOT NULL DEFAULT 1"},
                   {"created_at", "INTEGER"},
                   {"updated_at", "INTEGER"}}));
  TRY(add_columns(connection, "skills", {{"installed_at", "INTEGER NOT NULL DEFAULT 0"}}));
  return add_columns(connection, "skill_repos",
                     {{"branch", "TEXT NOT NULL DEFAULT 'main'"}, {"enabled", "BOOLEAN NOT NULL DEFAULT 1"}});
}

/// The first skills table was keyed by "app:folder".
Result<> convert_first_skills_table(Connection& connection) {
  // Turns the single key column into the pair (directory, app_type). The old table is renamed out
  // of the way first, because the new one takes its name, and is dropped only after all its rows
  // were copied.
  log::info("开始迁移 skills 表...");
  TRY(in_context(connection.execute_batch("ALTER TABLE skills RENAME TO skills_old"),
                 "重命名旧 skills 表失败: "));
  TRY(in_context(
      connection.execute_batch("CREATE TABLE skills (directory TEXT NOT NULL, app_type TEXT NOT NULL, "
                               "installed BOOLEAN NOT NULL DEFAULT 0, installed_at INTEGER NOT NULL "
                               "DEFAULT 0, PRIMARY KEY (directory, app_type))"),
      "创建新 skills 表失败: "));
  struct OldRow {
    std::string key;
    bool installed;
    std::int64_t installed_at;
  };
  // The rows are read into memory and the statement is closed at the end of the block. SQLite
  // refuses to drop a table that an open SELECT is still reading.
  std::vector<OldRow> rows;
  {
    sql::Statement statement =
        TRY(in_context(connection.prepare("SELECT key, installed, installed_at FROM skills_old"),
                       "查询旧 skills 数据失败: "));
    while (TRY(in_context(statement.step(), "读取旧 skills 数据失败: "))) {
      rows.push_back({TRY(in_context(statement.text(0), "解析旧 skills 数据失败: ")),
                      TRY(in_context(statement.boolean(1), "解析旧 skills 数据失败: ")),
                      TRY(in_context(statement.integer(2), "解析旧 skills 数据失败: "))});
    }
  }
  for (const OldRow& row : rows) {
    // Splits at the first colon only: "codex:pdf" gives app "codex" and directory "pdf", and
    // "codex:a:b" gives directory "a:b". A key without a colon, such as "pdf", belongs to
    // "claude".
    const std::size_t colon = row.key.find(':');
    const std::string app = colon == std::string::npos ? "claude" : row.key.substr(0, colon);
    const std::string directory = colon == std::string::npos ? row.key : row.key.substr(colon + 1);
    const auto inserted = connection.execute(
        "INSERT INTO skills (directory, app_type, installed, installed_at) VALUES (?1, ?2, ?3, ?4)",
        directory, app, row.installed, row.installed_at);
    // Written out instead of using in_context, to name the key of the row that couldn't be stored.
    if (!inserted) {
      return fail(AppError::database(
          fmt::format("迁移 skill {} 到新表失败: {}", row.key, inserted.error().detail())));
    }
  }
  TRY(in_context(connection.execute_batch("DROP TABLE skills_old"), "删除旧 skills 表失败: "));
  log::info("skills 表迁移完成，共迁移 {} 条记录", rows.size());
  return {};
}

// Brings a version 1 file to version 2. The parts depend on the order: providers gets its columns
// before the failover index is created, and proxy_config gets its columns before it is turned into
// rows per app at the end.
Result<> step_1(Connection& connection) {
  log::info("迁移数据库从 v1 到 v2（添加使用统计表和完整字段，重构 skills 表）");
  TRY(add_columns(connection, "providers",
                  {{"cost_multiplier", "TEXT NOT NULL DEFAULT '1.0'"},
                   {"limit_daily_usd", "TEXT"},
                   {"limit_monthly_usd", "TEXT"},
                   {"provider_type", "TEXT"},
                   {"in_failover_queue", "BOOLEAN NOT NULL DEFAULT 0"}}));
  // proxy_config may be absent from a file of this version, so its columns are added only if the
  // table is there.
  TRY(add_columns_if_table(connection, "proxy_config",
                           {{"proxy_enabled", "INTEGER NOT NULL DEFAULT 0"},
                            {"listen_address", "TEXT NOT NULL DEFAULT '127.0.0.1'"},
                            {"listen_port", "INTEGER NOT NULL DEFAULT 15721"},
                            {"enable_logging", "INTEGER NOT NULL DEFAULT 1"},
                            {"streaming_first_byte_timeout", "INTEGER NOT NULL DEFAULT 60"},
                            {"streaming_idle_timeout", "INTEGER NOT NULL DEFAULT 120"},
                            {"non_streaming_timeout", "INTEGER NOT NULL DEFAULT 600"}}));
  TRY(in_context(connection.execute_batch("DROP INDEX IF EXISTS idx_failover_queue_order"),
                 "删除 failover_queue 索引失败: "));
  TRY(in_context(connection.execute_batch("DROP TABLE IF EXISTS failover_queue"),
                 "删除 failover_queue 表失败: "));
  TRY(in_context(connection.execute_batch(schema::kProvidersFailoverIndex), "创建 failover 索引失败: "));
  TRY(connection.execute_batch(schema::kProxyRequestLogsV2));
  // Runs after the table statement, so that a request log lacking some of these columns gets them;
  // those already present are left alone.
  TRY(add_columns(connection, "proxy_request_logs",
                  {{"provider_type", "TEXT"},
                   {"is_streaming", "INTEGER NOT NULL DEFAULT 0"},
                   {"cost_multiplier", "TEXT NOT NULL DEFAULT '1.0'"},
                   {"first_token_ms", "INTEGER"},
                   {"duration_ms", "INTEGER"}}));
  TRY(replace_model_pricing(connection));

  // The layout is told by its columns, newest first: enabled_claude or id marks the version 3
  // table, app_type the version 2 one, and anything else is taken for the first layout. The
  // conversion reads the column `key`, so it must not run on either of the later layouts.
  if (TRY(has_column(connection, "skills", "enabled_claude")) ||
      TRY(has_column(connection, "skills", "id"))) {
    log::info("skills 表已经是 v3 结构，跳过 v1 -> v2 迁移");
  } else if (TRY(has_column(connection, "skills", "app_type"))) {
    log::info("skills 表已经包含 app_type 字段，跳过迁移");
  } else {
    TRY(convert_first_skills_table(connection));
  }
  return migrate_proxy_config_to_per_app_rows(connection);
}

// Replaces the per-app skills rows with one row per skill and a flag per tool. The old rows aren't
// copied; what was installed is kept as a list in the settings instead.
Result<> step_2(Connection& connection) {
  log::info("迁移数据库从 v2 到 v3（Skills 统一管理架构）");
  if (TRY(has_column(connection, "skills", "enabled_claude"))) {
    log::info("skills 表已经是 v3 结构，跳过迁移");
    return {};
  }
  log::info("开始迁移 skills 表到 v3 结构（统一管理架构）...");
  // Needed for the log line alone, so a failed count is shown as 0 and doesn't fail the step.
  const auto count = connection.query_integer("SELECT COUNT(*) FROM skills");
  log::info("旧 skills 表有 {} 条记录", count && *count ? **count : 0);

  // The skills service rebuilds its records from this list at the next start.
  JsonArray snapshot;
  {
    // Only installed rows are listed, one entry for each directory and app. A skill installed for
    // two tools gives two entries, such as {"directory":"pdf","app_type":"claude"} and the same
    // directory with "codex". The block closes the statement before the table is dropped below.
    sql::Statement statement =
        TRY(in_context(connection.prepare("SELECT directory, app_type FROM skills WHERE installed = 1"),
                       "查询旧 skills 快照失败: "));
    while (TRY(in_context(statement.step(), "读取旧 skills 快照失败: "))) {
      snapshot.push_back(
          JsonObject{{"directory", TRY(in_context(statement.text(0), "解析旧 skills 快照失败: "))},
                     {"app_type", TRY(in_context(statement.text(1), "解析旧 skills 快照失败: "))}});
    }
  }
  // Dropping the table without the snapshot would lose which skills were installed, so a failed write fails
  // the step and the whole migration rolls back.
  TRY(in_context(
      connection.execute(
          "INSERT OR REPLACE INTO settings (key, value) VALUES ('skills_ssot_migration_pending', 'true')"),
      "保存 skills 迁移标记失败: "));
  // Written even if nothing was installed; the list is then an empty JSON array beside the pending
  // marker.
  TRY(in_context(connection.execute("INSERT OR REPLACE INTO settings (key, value) VALUES "
                                    "('skills_ssot_migration_snapshot', ?1)",
                                    write_json(Json(std::move(snapshot)))),
                 "保存旧 skills 快照失败: "));
  TRY(in_context(connection.execute_batch("DROP TABLE IF EXISTS skills"), "删除旧 skills 表失败: "));
  // This is the table as of version 3, not the current one. Later steps add to it:
  // enabled_opencode in step_3, content_hash and updated_at in step_6, enabled_hermes in step_9
  // and enabled_grokbuild in step_14. A column for a newer version belongs in a new step, since
  // files already past version 2 don't come through here.
  TRY(in_context(
      connection.execute_batch(
          "CREATE TABLE skills (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT, directory TEXT "
          "NOT NULL, repo_owner TEXT, repo_name TEXT, repo_branch TEXT DEFAULT 'main', readme_url TEXT, "
          "enabled_claude BOOLEAN NOT NULL DEFAULT 0, enabled_codex BOOLEAN NOT NULL DEFAULT 0, "
          "enabled_gemini BOOLEAN NOT NULL DEFAULT 0, installed_at INTEGER NOT NULL DEFAULT 0)"),
      "创建新 skills 表失败: "));
  log::info("skills 表已迁移到 v3 结构。\n注意：旧的安装记录已清除，首次启动时将自动扫描文件系统重建数据。");
  return {};
}

// Servers and skills already stored start out switched off for OpenCode.
Result<> step_3(Connection& connection) {
  log::info("迁移数据库从 v3 到 v4（OpenCode 支持）");
  TRY(add_columns(connection, "mcp_servers", {{"enabled_opencode", "BOOLEAN NOT NULL DEFAULT 0"}}));
  TRY(add_columns(connection, "skills", {{"enabled_opencode", "BOOLEAN NOT NULL DEFAULT 0"}}));
  log::info("v3 -> v4 迁移完成：已添加 OpenCode 支持");
  return {};
}

// request_model has no default, so requests logged before this step hold NULL there and can be
// told from those with a known value.
Result<> step_4(Connection& connection) {
  log::info("迁移数据库从 v4 到 v5（计费模式支持）");
  TRY(add_columns_if_table(connection, "proxy_config",
                           {{"default_cost_multiplier", "TEXT NOT NULL DEFAULT '1'"},
                            {"pricing_model_source", "TEXT NOT NULL DEFAULT 'response'"}}));
  TRY(add_columns_if_table(connection, "proxy_request_logs", {{"request_model", "TEXT"}}));
  log::info("v4 -> v5 迁移完成：已添加计费模式与请求模型字段");
  return {};
}

// Creates the daily totals and renames the usage template type "copilot" to "github_copilot"
// inside the JSON of the providers' meta column.
Result<> step_5(Connection& connection) {
  log::info("迁移数据库从 v5 到 v6（使用量聚合表 + Copilot 模板类型统一）");
  TRY(in_context(
      connection.execute_batch(
          "CREATE TABLE IF NOT EXISTS usage_daily_rollups (date TEXT NOT NULL, app_type TEXT NOT NULL, "
          "provider_id TEXT NOT NULL, model TEXT NOT NULL, request_count INTEGER NOT NULL DEFAULT 0, "
          "success_count INTEGER NOT NULL DEFAULT 0, input_tokens INTEGER NOT NULL DEFAULT 0, "
          "output_tokens INTEGER NOT NULL DEFAULT 0, cache_read_tokens INTEGER NOT NULL DEFAULT 0, "
          "cache_creation_tokens INTEGER NOT NULL DEFAULT 0, total_cost_usd TEXT NOT NULL DEFAULT '0', "
          "avg_latency_ms INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (date, app_type, provider_id, model))"),
      "创建 usage_daily_rollups 表失败: "));
  struct Change {
    std::string id, app, meta;
  };
  // The changes are collected first and written once the SELECT is closed, so that no row is
  // updated while the same table is being read.
  std::vector<Change> changes;
  {
    sql::Statement statement = TRY(connection.prepare("SELECT id, app_type, meta FROM providers"));
    while (TRY(statement.step())) {
      Change change{TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2))};
      auto meta = parse_json(change.meta);
      // Meta text that isn't a JSON object is left exactly as stored; one damaged provider doesn't
      // stop the migration.
      if (!meta || !meta->is_object()) continue;
      Json* script = find_member(*meta, "usage_script");
      Json* type = script ? find_member(*script, "templateType") : nullptr;
      // Only {"usage_script":{"templateType":"copilot"}} is changed. A provider without the
      // script, without the type or with another type is skipped, and its text isn't rewritten.
      if (!type || !script->is_object() || JsonView(*type) != "copilot") continue;
      *type = "github_copilot";
      // `type` points into `meta`, so writing out the whole of `meta` takes in the new value and
      // keeps its other members.
      change.meta = write_json(*meta);
      changes.push_back(std::move(change));
    }
  }
  // A provider is identified by id and app_type together; the id alone could also match a provider
  // of another app.
  for (const Change& change : changes) {
    TRY(connection.execute("UPDATE providers SET meta = ?1 WHERE id = ?2 AND app_type = ?3", change.meta,
                           change.id, change.app));
  }
  log::info("v5 -> v6 迁移完成：已添加使用量日聚合表，统一 copilot 模板类型");
  return {};
}

// Skills already stored get no hash (NULL) and the update time 0, which read_skill gives back as
// none and 0.
Result<> step_6(Connection& connection) {
  log::info("迁移数据库从 v6 到 v7（Skills 更新检测支持）");
  TRY(add_columns_if_table(connection, "skills",
                           {{"content_hash", "TEXT"}, {"updated_at", "INTEGER NOT NULL DEFAULT 0"}}));
  log::info("v6 -> v7 迁移完成：已添加 content_hash 和 updated_at 列");
  return {};
}

// Marks where each logged request came from, adds the table that tracks how far session logs were
// read, and corrects some prices.
Result<> step_7(Connection& connection) {
  log::info("迁移数据库从 v7 到 v8（会话日志使用追踪 + 修正模型定价）");
  if (TRY(table_exists(connection, "proxy_request_logs"))) {
    // The default labels each request already logged as 'proxy'. step_15 and step_18 pick their
    // rows by this column.
    TRY(add_columns(connection, "proxy_request_logs", {{"data_source", "TEXT NOT NULL DEFAULT 'proxy'"}}));
    TRY(ensure_request_log_indexes(connection));
  }
  TRY(in_context(
      connection.execute_batch("CREATE TABLE IF NOT EXISTS session_log_sync (file_path TEXT PRIMARY KEY, "
                               "last_modified INTEGER NOT NULL, last_line_offset INTEGER NOT NULL DEFAULT "
                               "0, last_synced_at INTEGER NOT NULL)"),
      "创建 session_log_sync 表失败: "));
  if (TRY(table_exists(connection, "model_pricing"))) {
    // Prices stay text from here into the database, so that "0.028" isn't rounded on its way
    // through a floating-point number.
    struct Correction {
      std::string_view model, input, output, cache_read, cache_creation;
    };
    constexpr Correction corrections[] = {
        {"deepseek-v3.2", "0.28", "0.42", "0.028", "0"},
        {"deepseek-v3.1", "0.55", "1.67", "0.055", "0"},
        {"deepseek-v3", "0.28", "1.11", "0.028", "0"},
        {"doubao-seed-code", "0.17", "1.11", "0.02", "0"},
        {"kimi-k2-thinking", "0.55", "2.20", "0.10", "0"},
        {"kimi-k2-0905", "0.55", "2.20", "0.10", "0"},
        {"kimi-k2-turbo", "1.11", "8.06", "0.14", "0"},
        {"minimax-m2.1", "0.27", "0.95", "0.03", "0"},
        {"minimax-m2.1-lightning", "0.27", "2.33", "0.03", "0"},
        {"minimax-m2", "0.27", "0.95", "0.03", "0"},
        {"glm-4.7", "0.39", "1.75", "0.04", "0"},
        {"glm-4.6", "0.28", "1.11", "0.03", "0"},
        {"mimo-v2-flash", "0.09", "0.29", "0.009", "0"},
    };
    for (const Correction& c : corrections) {
      // The model is bound first, as ?1, although it comes last in the statement. A model that
      // isn't in the table changes no row, which isn't an error, so this corrects prices but adds
      // none.
      const auto updated = connection.execute(
          "UPDATE model_pricing SET input_cost_per_million = ?2, output_cost_per_million = ?3, "
          "cache_read_cost_per_million = ?4, cache_creation_cost_per_million = ?5 WHERE model_id = ?1",
          c.model, c.input, c.output, c.cache_read, c.cache_creation);
      if (!updated) {
        return fail(
            AppError::database(fmt::format("更新模型 {} 定价失败: {}", c.model, updated.error().detail())));
      }
    }
  }
  log::info("v7 -> v8 迁移完成：data_source 列、session_log_sync 表、修正 13 个模型定价");
  return {};
}

// Empties the price table and seeds it again, so the prices that step_7 corrected are replaced
// here as well.
Result<> step_8(Connection& connection) {
  log::info("迁移数据库从 v8 到 v9（全面补充模型定价）");
  TRY(replace_model_pricing(connection));
  log::info("v8 -> v9 迁移完成：已刷新全部模型定价数据");
  return {};
}

Result<> step_9(Connection& connection) {
  log::info("迁移数据库从 v9 到 v10（添加 Hermes Agent 支持）");
  TRY(add_columns(connection, "mcp_servers", {{"enabled_hermes", "BOOLEAN NOT NULL DEFAULT 0"}}));
  TRY(add_columns_if_table(connection, "skills", {{"enabled_hermes", "BOOLEAN NOT NULL DEFAULT 0"}}));
  log::info("v9 -> v10 迁移完成：已添加 Hermes Agent 支持");
  return {};
}

// Adds request_model and pricing_model to the key of the daily totals, so that totals of one model
// can be kept apart by the model asked for and the one it was priced as.
Result<> step_10(Connection& connection) {
  log::info("迁移数据库从 v10 到 v11（usage_daily_rollups 保留 request_model 维度）");
  // Stands before the check for the totals table, so that the request log gets its column even if
  // the step returns early.
  TRY(add_columns_if_table(connection, "proxy_request_logs", {{"pricing_model", "TEXT"}}));
  if (!TRY(table_exists(connection, "usage_daily_rollups"))) {
    log::info("v10 -> v11：usage_daily_rollups 不存在，跳过重建");
    return {};
  }
  // SQLite can't alter a primary key in place, so the table is renamed, created anew, filled and
  // dropped. Old rows get '' in both new columns: a total for model "m" becomes the key part ("m",
  // '', ''). An empty text is used and not NULL because SQLite treats NULLs in a key as different
  // from each other, which would let the same total be stored twice.
  TRY(in_context(
      connection.execute_batch(
          "ALTER TABLE usage_daily_rollups RENAME TO usage_daily_rollups_v10;"
          "CREATE TABLE usage_daily_rollups (date TEXT NOT NULL, app_type TEXT NOT NULL, provider_id TEXT "
          "NOT NULL, "
          "model TEXT NOT NULL, request_model TEXT NOT NULL DEFAULT '', pricing_model TEXT NOT NULL DEFAULT "
          "'', "
          "request_count INTEGER NOT NULL DEFAULT 0, success_count INTEGER NOT NULL DEFAULT 0, input_tokens "
          "INTEGER "
          "NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, cache_read_tokens INTEGER NOT NULL "
          "DEFAULT 0, "
          "cache_creation_tokens INTEGER NOT NULL DEFAULT 0, total_cost_usd TEXT NOT NULL DEFAULT '0', "
          "avg_latency_ms INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (date, app_type, provider_id, model, "
          "request_model, pricing_model));"
          "INSERT INTO usage_daily_rollups (date, app_type, provider_id, model, request_model, "
          "pricing_model, "
          "request_count, success_count, input_tokens, output_tokens, cache_read_tokens, "
          "cache_creation_tokens, "
          "total_cost_usd, avg_latency_ms) SELECT date, app_type, provider_id, model, '', '', request_count, "
          "success_count, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
          "total_cost_usd, "
          "avg_latency_ms FROM usage_daily_rollups_v10;"
          "DROP TABLE usage_daily_rollups_v10;"),
      "v10 -> v11 重建 usage_daily_rollups 失败: "));
  log::info("v10 -> v11 迁移完成：usage_daily_rollups 已保留 request_model/pricing_model 维度");
  return {};
}

Result<> step_11(Connection& connection) {
  log::info("迁移数据库从 v11 到 v12（添加项目 Profiles 表）");
  return in_context(connection.execute_batch(schema::kProfiles), "v11 -> v12 创建 profiles 表失败: ");
}

// Requests and totals already stored are given 0, in both tables alike. It has to follow step_10,
// whose rebuilt totals table doesn't have this column.
Result<> step_12(Connection& connection) {
  log::info("迁移数据库从 v12 到 v13（记录输入 token 缓存语义）");
  TRY(add_columns_if_table(connection, "proxy_request_logs",
                           {{"input_token_semantics", "INTEGER NOT NULL DEFAULT 0"}}));
  return add_columns_if_table(connection, "usage_daily_rollups",
                              {{"input_token_semantics", "INTEGER NOT NULL DEFAULT 0"}});
}

// Without a proxy_config table there is nothing to rebuild, and the step succeeds. Otherwise the
// rows are inserted only after the rebuild, into the new table.
Result<> step_13(Connection& connection) {
  log::info("迁移数据库从 v13 到 v14（添加 Grok Build 代理配置）");
  if (!TRY(table_exists(connection, "proxy_config"))) return {};
  TRY(rebuild_proxy_config(connection));
  return insert_proxy_config_rows(connection);
}

// The default 0 leaves stored servers and skills switched off for Grok Build.
Result<> step_14(Connection& connection) {
  log::info("迁移数据库从 v14 到 v15（Skills/MCP 添加 Grok Build 支持）");
  TRY(add_columns_if_table(connection, "mcp_servers", {{"enabled_grokbuild", "BOOLEAN NOT NULL DEFAULT 0"}}));
  return add_columns_if_table(connection, "skills", {{"enabled_grokbuild", "BOOLEAN NOT NULL DEFAULT 0"}});
}

// Deletes what was counted from Codex session logs, in detail rows and in daily totals alike. If
// either stayed, the next import would add the same usage on top of it.
Result<> step_15(Connection& connection, const MigrationHooks& hooks) {
  log::info("迁移数据库从 v15 到 v16（重建 Codex 会话用量）");
  // The next session-log import counts the Codex sessions again.
  if (TRY(table_exists(connection, "proxy_request_logs")) &&
      TRY(has_column(connection, "proxy_request_logs", "data_source"))) {
    TRY(in_context(
        connection.execute_batch("DELETE FROM proxy_request_logs WHERE data_source = 'codex_session'"),
        "清理 Codex 会话明细失败: "));
  }
  if (TRY(table_exists(connection, "usage_daily_rollups"))) {
    TRY(in_context(
        connection.execute_batch("DELETE FROM usage_daily_rollups WHERE provider_id = '_codex_session'"),
        "清理 Codex 用量汇总失败: "));
  }
  // The hook is optional. It is given the migration's own connection, so what it changes there is
  // part of the same savepoint and is undone with it on a failure.
  if (hooks.forget_codex_session_files) TRY(hooks.forget_codex_session_files(connection));
  return {};
}

// Both statements go in one batch, the table first, as the index can't be created without it.
Result<> step_16(Connection& connection) {
  log::info("迁移数据库从 v16 到 v17（添加会话用量持久去重账本）");
  return in_context(connection.execute_batch(
                        fmt::format("{};{}", schema::kSessionUsageDedup, schema::kSessionUsageDedupIndex)),
                    "创建会话用量去重账本失败: ");
}

// Neither column has a default, so for files synced earlier both are NULL, which is distinct from
// a stored offset of 0.
Result<> step_17(Connection& connection) {
  log::info("迁移数据库从 v17 到 v18（会话日志字节游标列）");
  return add_columns_if_table(connection, "session_log_sync",
                              {{"last_byte_offset", "INTEGER"}, {"last_tail_fingerprint", "INTEGER"}});
}

// The column is added first, then filled from the old rows, and indexed last.
Result<> step_18(Connection& connection) {
  log::info("迁移数据库从 v18 到 v19（代理请求日志的上游标识列）");
  if (!TRY(table_exists(connection, "proxy_request_logs"))) return {};
  TRY(add_columns(connection, "proxy_request_logs", {{"upstream_id", "TEXT"}}));
  // A proxy row of an answer that named itself was keyed by that name; it stays the row's key, and is now
  // also what a tool's own log of the same call is matched by.
  if (TRY(has_column(connection, "proxy_request_logs", "data_source"))) {
    // A proxy row with request_id 'session:abc' gets upstream_id 'session:abc'; a proxy row with
    // any other id, and rows from other sources, keep NULL. request_id itself isn't changed.
    TRY(in_context(connection.execute_batch(
                       "UPDATE proxy_request_logs SET upstream_id = request_id WHERE data_source = 'proxy' "
                       "AND request_id LIKE 'session:%'"),
                   "v18 -> v19 填写上游标识失败: "));
  }
  return in_context(connection.execute_batch(schema::kProxyRequestLogsUpstreamIndex),
                    "v18 -> v19 创建上游标识索引失败: ");
}

// Endpoints already stored show NULL, as their last use isn't known.
Result<> step_19(Connection& connection) {
  log::info("迁移数据库从 v19 到 v20（自定义端点的最近使用时间）");
  // Until now the time an endpoint was last used was given to the window and never kept.
  return add_columns(connection, "provider_endpoints", {{"last_used", "INTEGER"}});
}

// Failures stored earlier keep their text and have NULL in the new column. Either table may be
// absent.
Result<> step_20(Connection& connection) {
  log::info("迁移数据库从 v20 到 v21（代理失败的种类）");
  // What the proxy judged of a failure is kept beside its text, for the window to word in its language.
  TRY(add_columns_if_table(connection, "provider_health", {{"last_error_told", "TEXT"}}));
  return add_columns_if_table(connection, "proxy_request_logs", {{"error_told", "TEXT"}});
}

using Step = Result<> (*)(Connection&);
// The index is the version a file has before the step. Slot 15 is empty because step_15 also takes
// the hooks and doesn't fit the Step type; migrate_schema_steps calls it directly. Raising
// kSchemaVersion needs a new entry at the end: a missing one would compile as a null pointer and
// be called, while one too many doesn't compile.
constexpr Step kSteps[kSchemaVersion] = {step_0,  step_1,  step_2,  step_3,  step_4,  step_5,  step_6,
                                         step_7,  step_8,  step_9,  step_10, step_11, step_12, step_13,
                                         step_14, nullptr, step_16, step_17, step_18, step_19, step_20};

Result<> migrate_schema_steps(Connection& connection, std::int32_t& version, const MigrationHooks& hooks) {
  while (version < kSchemaVersion) {
    // Checked before `version` is used as an index into kSteps, where a negative number would read
    // outside the array.
    if (version < 0) {
      return fail(
          AppError::database(fmt::format("未知的数据库版本 {}，无法迁移到 {}", version, kSchemaVersion)));
    }
    // Has to stay a case of its own, as the table holds a null pointer for this version.
    if (version == 15) {
      TRY(step_15(connection, hooks));
    } else {
      TRY(kSteps[version](connection));
    }
    // The number is stored only after its step succeeded, then read back, so the loop goes by what
    // the file really says. A file at 19 runs step_19, is marked 20, runs step_20 and is marked
    // 21.
    TRY(set_user_version(connection, version + 1));
    version = TRY(get_user_version(connection));
  }
  return {};
}

}  // namespace

AppError database_too_new_error(std::int32_t version) {
  return AppError::database(
      fmt::format("数据库版本过新（{}），当前应用仅支持 {}，请升级应用后再尝试。", version, kSchemaVersion));
}

// Runs all missing steps within one savepoint, so a file ends up either at the current version or
// as it was. If step_12 fails for a file that started at 10, the work of step_10 and step_11 is
// undone as well, together with their version numbers, since SQLite keeps user_version under the
// same transaction.
Result<> apply_schema_migrations(Connection& connection, const MigrationHooks& hooks) {
  auto savepoint = sql::Savepoint::begin(connection, "schema_migration");
  if (!savepoint)
    return fail(AppError::database(fmt::format("开启迁移 savepoint 失败: {}", savepoint.error().detail())));
  std::int32_t version = TRY(get_user_version(connection));
  // A file from a newer program is refused before any step runs; there are no steps back. A file
  // already at the current version passes through without a change.
  if (version > kSchemaVersion) return fail(database_too_new_error(version));
  TRY(migrate_schema_steps(connection, version, hooks));
  // The changes count only from here on. The early returns above leave the savepoint unreleased,
  // and the steps are then rolled back.
  return in_context(savepoint->release(), "提交迁移 savepoint 失败: ");
}

}  // namespace quilvane
