/*
 * Records stream checks and their settings, and folds old proxy request logs into daily totals
 * before deleting them. In rollup_and_prune, rollup_cutoff picks a local midnight,
 * rollup_statement adds up the older rows, and the same cutoff then drives the delete, all inside
 * one savepoint. The SQL builders return fragments to paste into a larger query, so the aliases
 * they name must exist there.
 */
#include "store/usage_history.h"

#include <ctime>

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "base/told_kinds.h"
#include "store/settings_store.h"

namespace quilvane {

Result<std::int64_t> insert_stream_check_log(Database& database, std::string_view provider_id,
                                             std::string_view provider_name, AppType app,
                                             const StreamCheckLogEntry& entry) {
  auto lock = database.lock();
  TRY(lock->execute(
      "INSERT INTO stream_check_logs (provider_id, provider_name, app_type, status, success, message, "
      "response_time_ms, http_status, model_used, retry_count, tested_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8, "
      "?9, ?10, ?11)",
      provider_id, provider_name, app, entry.status, entry.success, entry.message, entry.response_time_ms,
      entry.http_status ? std::optional<std::int64_t>(*entry.http_status) : std::nullopt, entry.model_used,
      entry.retry_count, entry.tested_at));
  // Read under the same hold of the lock as the insert, since a later insert on the connection
  // would change it.
  return lock->last_insert_rowid();
}

Result<StreamCheckConfig> load_stream_check_config(Database& database) {
  const auto stored = TRY(get_setting(database, "stream_check_config"));
  // A setting never saved gives the defaults; one that cannot be parsed is an error, so damaged
  // settings are not mistaken for defaults.
  if (!stored) return StreamCheckConfig{};
  auto config = from_json_text<StreamCheckConfig>(*stored);
  if (!config) {
    const std::string said = fmt::format("解析配置失败: {}", config.error());
    return fail(AppError::message(said).told_as(
        Told::Localized,
        {said, fmt::format("The stored stream check settings cannot be read: {}", config.error())}));
  }
  return *config;
}

Result<> save_stream_check_config(Database& database, const StreamCheckConfig& config) {
  return set_setting(database, "stream_check_config", write_json(to_json(config)));
}

Result<std::uint64_t> prune_stream_check_logs(Database& database, std::uint64_t days) {
  // Days here are plain spans of 86400 seconds, not calendar days: 7 days is 604800 seconds before
  // now. A row exactly at the cutoff is kept.
  const std::int64_t cutoff = now_unix_seconds() - static_cast<std::int64_t>(days) * 86400;
  auto lock = database.lock();
  const int deleted = TRY(lock->execute("DELETE FROM stream_check_logs WHERE tested_at < ?1", cutoff));
  if (deleted > 0) log::info("Cleaned up {} stream_check_logs older than {} days", deleted, days);
  return static_cast<std::uint64_t>(deleted);
}

// Gives an SQL expression for input tokens without cached ones. For a codex row with 1000 input,
// 600 cache-read and 100 cache-creation tokens, semantics 1 gives 300, semantics 0 gives 400 and
// semantics 2 gives 1000. When the input is smaller than what would be subtracted, it is used
// unchanged, so the subtraction never goes below zero.
std::string fresh_input_tokens_sql(std::string_view alias) {
  return fmt::format(
      "(CASE WHEN {0}.input_token_semantics = 2 THEN {0}.input_tokens "
      "WHEN {0}.app_type IN ('codex', 'gemini', 'grokbuild') AND {0}.input_token_semantics = 1 AND "
      "{0}.input_tokens >= {0}.cache_read_tokens + {0}.cache_creation_tokens "
      "THEN {0}.input_tokens - {0}.cache_read_tokens - {0}.cache_creation_tokens "
      "WHEN {0}.app_type IN ('codex', 'gemini', 'grokbuild') AND {0}.input_token_semantics = 0 AND "
      "{0}.input_tokens >= {0}.cache_read_tokens THEN {0}.input_tokens - {0}.cache_read_tokens "
      "ELSE {0}.input_tokens END)",
      alias);
}

// True when proxy row `p` records the same request as the session row. Either the ids match, or
// app, tokens and model agree within 600 seconds; a claude row may use this second way only if the
// proxy row has no upstream id. An opencode row with 100 input, 50 cache-read and 10
// cache-creation tokens also matches a proxy input of 160 under semantics 1. The fields of `row`
// are pasted in as SQL expressions, not as values.
std::string proxy_twin_condition_sql(std::string_view p, const SessionRowSql& row) {
  return fmt::format(
      "COALESCE({p}.data_source, 'proxy') = 'proxy' AND ({p}.upstream_id = {request_id} OR (({p}.app_type IN "
      "({app}, CASE WHEN {app} = 'claude' THEN 'claude-desktop' ELSE {app} END) OR {app} IN ('opencode', "
      "'pi')) AND ({p}.upstream_id IS NULL OR {app} <> 'claude') AND {p}.input_tokens IN ({input}, {input} + "
      "{cache_read} + {cache_creation}) AND ({p}.input_tokens = {input} OR ({app} IN ('opencode', 'pi') AND "
      "{p}.input_token_semantics = 1)) AND {p}.output_tokens = {output} AND {p}.cache_read_tokens = "
      "{cache_read} AND ({p}.cache_creation_tokens = {cache_creation} OR ({app} IN ('opencode', 'pi', "
      "'gemini', 'codex', 'grokbuild') AND {cache_creation} = 0)) AND {p}.created_at BETWEEN {created_at} - "
      "600 AND "
      "{created_at} + "
      "600 AND (LOWER({p}.model) IN (LOWER({model}), 'unknown') OR LOWER(COALESCE({p}.request_model, '')) = "
      "LOWER({model}) OR LOWER({model}) = 'unknown')))",
      fmt::arg("p", p), fmt::arg("request_id", row.request_id), fmt::arg("app", row.app_type),
      fmt::arg("model", row.model), fmt::arg("input", row.input), fmt::arg("output", row.output),
      fmt::arg("cache_read", row.cache_read), fmt::arg("cache_creation", row.cache_creation),
      fmt::arg("created_at", row.created_at));
}

std::string session_dedup_condition_sql() {
  // Built once, as its inputs are fixed. The outer query must call the log table `l`. Proxy rows
  // always pass; a session row passes only without a proxy twin. The twin is sought in the whole
  // table, so it may be newer than the rollup cutoff.
  static const std::string condition = fmt::format(
      "NOT (COALESCE(l.data_source, 'proxy') IN ('session_log', 'codex_session', 'gemini_session', "
      "'opencode_session', 'grok_session', 'pi_session') AND EXISTS (SELECT 1 FROM proxy_request_logs p "
      "WHERE {}))",
      proxy_twin_condition_sql("p",
                               {"l.request_id", "l.app_type", "l.model", "l.input_tokens", "l.output_tokens",
                                "l.cache_read_tokens", "l.cache_creation_tokens", "l.created_at"}));
  return condition;
}

Result<std::int64_t> rollup_cutoff(std::int64_t now_seconds, std::uint64_t days) {
  // Compared while still unsigned, so a huge count cannot turn negative in the cast, and the
  // multiplication by 86400 below cannot overflow.
  if (days > static_cast<std::uint64_t>(INT64_MAX / 1000 / 86400)) {
    return fail(AppError::database("rollup cutoff overflow"));
  }
  const std::time_t then = static_cast<std::time_t>(now_seconds - static_cast<std::int64_t>(days) * 86400);
  std::tm local{};
  if (!localtime_r(&then, &local)) return fail(AppError::database("rollup cutoff overflow"));
  // Hour 1 is tried only when hour 0 does not exist that day because the clock moved forward over
  // it.
  for (const int hour : {0, 1}) {
    std::tm midnight{};
    midnight.tm_year = local.tm_year;
    midnight.tm_mon = local.tm_mon;
    // The cutoff is the start of the following local day, so whole local days are rolled up. At
    // 15:00 on 31 May with 10 days, the moment is 21 May 15:00 and the cutoff 22 May 00:00. mktime
    // carries a day past the month's end into the next month.
    midnight.tm_mday = local.tm_mday + 1;
    midnight.tm_hour = hour;
    // A negative value lets mktime work out whether summer time applies on that date.
    midnight.tm_isdst = -1;
    const std::time_t start = std::mktime(&midnight);
    if (start == -1) return fail(AppError::database("rollup cutoff next-day overflow"));
    // mktime moves a time that a clock change skipped; such a midnight does not exist.
    if (midnight.tm_hour == hour && midnight.tm_min == 0) return static_cast<std::int64_t>(start);
  }
  return fail(AppError::database("rollup cutoff fell into DST gap"));
}

namespace {

// REPLACE overwrites the whole daily row, so each total must add the old value, with COALESCE
// supplying 0 when there is none. Latency is weighted by requests: 10 at 200 ms and 30 at 100 ms
// give (2000 + 3000) / 40 = 125. Input is stored with semantics 2 because cached tokens are
// already taken out, and the next merge must not subtract them again. Missing model names become
// '' because NULL would never match in the join.
std::string rollup_statement() {
  return fmt::format(
      "INSERT OR REPLACE INTO usage_daily_rollups (date, app_type, provider_id, model, request_model, "
      "pricing_model, request_count, success_count, input_tokens, output_tokens, cache_read_tokens, "
      "cache_creation_tokens, input_token_semantics, total_cost_usd, avg_latency_ms) "
      "SELECT g.d, g.a, g.p, g.m, g.rm, g.pm, COALESCE(old.request_count, 0) + g.new_req, "
      "COALESCE(old.success_count, 0) + g.new_succ, COALESCE({old_fresh}, 0) + g.new_in, "
      "COALESCE(old.output_tokens, 0) + g.new_out, COALESCE(old.cache_read_tokens, 0) + g.new_cr, "
      "COALESCE(old.cache_creation_tokens, 0) + g.new_cc, 2, "
      "CAST(COALESCE(CAST(old.total_cost_usd AS REAL), 0) + g.new_cost AS TEXT), "
      "CASE WHEN COALESCE(old.request_count, 0) + g.new_req > 0 THEN "
      "(COALESCE(old.avg_latency_ms, 0) * 1.0 * COALESCE(old.request_count, 0) + g.new_lat * g.new_req) / "
      "(COALESCE(old.request_count, 0) + g.new_req) ELSE 0 END "
      "FROM (SELECT date(l.created_at, 'unixepoch', 'localtime') AS d, l.app_type AS a, l.provider_id AS p, "
      "l.model AS m, COALESCE(l.request_model, '') AS rm, COALESCE(l.pricing_model, '') AS pm, COUNT(*) AS "
      "new_req, COALESCE(SUM(CASE WHEN l.status_code >= 200 AND l.status_code < 300 THEN 1 ELSE 0 END), 0) "
      "AS "
      "new_succ, COALESCE(SUM({new_fresh}), 0) AS new_in, COALESCE(SUM(l.output_tokens), 0) AS new_out, "
      "COALESCE(SUM(l.cache_read_tokens), 0) AS new_cr, COALESCE(SUM(l.cache_creation_tokens), 0) AS new_cc, "
      "COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), 0) AS new_cost, COALESCE(AVG(l.latency_ms), 0) AS "
      "new_lat "
      "FROM proxy_request_logs l WHERE l.created_at < ?1 AND {dedup} GROUP BY d, a, p, m, rm, pm) g "
      "LEFT JOIN usage_daily_rollups old ON old.date = g.d AND old.app_type = g.a AND old.provider_id = g.p "
      "AND "
      "old.model = g.m AND old.request_model = g.rm AND old.pricing_model = g.pm",
      fmt::arg("old_fresh", fresh_input_tokens_sql("old")),
      fmt::arg("new_fresh", fresh_input_tokens_sql("l")), fmt::arg("dedup", session_dedup_condition_sql()));
}

}  // namespace

Result<std::uint64_t> rollup_and_prune(Database& database, std::uint64_t days) {
  const std::int64_t cutoff = TRY(rollup_cutoff(now_unix_seconds(), days));
  auto lock = database.lock_flushed();
  sql::Connection& connection = lock.connection();
  const auto old_rows =
      TRY(connection.query_integer("SELECT COUNT(*) FROM proxy_request_logs WHERE created_at < ?1", cutoff));
  if (old_rows.value_or(0) == 0) return 0;

  // Costs are filled in before the rollup sums them, as the rows are deleted afterwards. This runs
  // outside the savepoint, so a later rollback to it does not undo the backfill.
  if (const auto& backfill = database.hooks().backfill_usage_costs) {
    if (auto filled = backfill(connection); !filled) {
      log::warn("Pre-prune cost backfill failed, pruning anyway: {}", filled.error());
    }
  }
  // Rollup and delete must succeed together: totals kept without the delete would be counted again
  // on the next run. Any early return below lets the destructor undo both.
  sql::Savepoint savepoint = TRY(sql::Savepoint::begin(connection, "rollup_prune"));
  if (auto rolled = connection.execute(rollup_statement(), cutoff); !rolled) {
    return fail(AppError::database(fmt::format("Rollup aggregation failed: {}", rolled.error().detail())));
  }
  // Session rows left out of the totals as duplicates are deleted too, so this count can exceed
  // the requests rolled up.
  auto deleted = connection.execute("DELETE FROM proxy_request_logs WHERE created_at < ?1", cutoff);
  if (!deleted)
    return fail(AppError::database(fmt::format("Pruning old logs failed: {}", deleted.error().detail())));
  TRY(savepoint.release());
  if (*deleted > 0) {
    log::info("Rolled up and pruned {} proxy_request_logs (retain={}d)", *deleted, days);
    // Called only after the release succeeded, and with the database lock still held.
    if (const auto& notify = database.hooks().usage_log_recorded) notify();
  }
  return static_cast<std::uint64_t>(*deleted);
}

}  // namespace quilvane
