/*
 * Stores each app's proxy settings, the backups of live configurations and the health of
 * providers, in the tables `proxy_config`, `proxy_live_backup` and `provider_health`. Settings
 * shared by the whole proxy are read from the 'claude' row and written to every row, while the
 * per-app ones are read and written by `app_type`. Most loads seed the default rows when theirs is
 * missing and then answer with a default built in code. Health results are folded into a
 * `HealthOutcomes` and written as one row; functions that read or delete health through a
 * `Database` first flush the deferred updates, so the order of events holds. Functions given a
 * `Database` take its lock themselves, and those given a `sql::Connection` rely on the caller for
 * it.
 */
#include "store/proxy_store.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "model/tool_traits.h"
#include "store/provider_store.h"
#include "store/schema.h"

namespace quilvane {
namespace {

/// A 32-bit read of a column that may hold anything; `fallback` for NULL or what does not fit.
std::int64_t int32_or(const sql::Statement& row, int column, std::int64_t fallback) {
  const auto value = row.integer(column);
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return fallback;
  return *value;
}

// Unlike `int32_or` this has no fallback: a column that cannot be read as an integer fails the
// whole load.
Result<std::uint32_t> read_u32(const sql::Statement& row, int column) {
  return static_cast<std::uint32_t>(TRY(row.integer(column)));
}

/// Runs `read` on the row of `sql`; with no row, inserts the default rows and gives `fallback`.
template <class T, class Read>
Result<T> read_or_seed(Database& database, std::string_view sql, std::optional<AppType> app, Read read,
                       T fallback) {
  {
    // The inner block ends this lock before the seeding below, because
    // `insert_default_proxy_config_rows` takes the lock itself. `read` runs while the lock and the
    // statement are still alive, so it must return values of its own.
    auto lock = database.lock();
    sql::Statement statement = TRY(lock->prepare(sql));
    if (app) statement.bind_all(*app);
    if (TRY(statement.step())) return read(statement);
  }
  // The inserted rows are not read back. The first call answers with `fallback` and later ones
  // with the stored row, so a fallback should agree with the defaults that the insertion writes.
  TRY(insert_default_proxy_config_rows(database));
  return fallback;
}

}  // namespace

// The 'claude' row stands for all apps here. That is exact for the address, port and logging,
// which the savers in this file write to all rows at once. Retries and timeouts can also be set
// per app through `save_app_proxy_config`, and then this shows only the values of 'claude'.
Result<ProxyConfig> load_proxy_config(Database& database) {
  return read_or_seed<ProxyConfig>(
      database,
      "SELECT listen_address, listen_port, max_retries, enable_logging, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout FROM proxy_config WHERE app_type = 'claude'",
      std::nullopt,
      [](const sql::Statement& row) -> Result<ProxyConfig> {
        ProxyConfig config;
        config.listen_address = TRY(row.text(0));
        config.listen_port = static_cast<std::uint16_t>(TRY(row.integer(1)));
        config.max_retries = static_cast<std::uint8_t>(TRY(row.integer(2)));
        config.enable_logging = TRY(row.boolean(3));
        // A timeout that is NULL or beyond 32 bits does not fail the load: a stored 3000000000 is
        // above 2147483647, so it reads as 60 here. The columns above have no such fallback, and
        // one that cannot be read fails the call.
        config.streaming_first_byte_timeout = static_cast<std::uint64_t>(int32_or(row, 4, 60));
        config.streaming_idle_timeout = static_cast<std::uint64_t>(int32_or(row, 5, 120));
        config.non_streaming_timeout = static_cast<std::uint64_t>(int32_or(row, 6, 600));
        return config;
      },
      ProxyConfig{});
}

// There is no WHERE clause, so every app's row gets these values, including retries and timeouts
// that were set for one app alone. Use `save_proxy_listener` to leave those as they are.
Result<> save_proxy_config(Database& database, const ProxyConfig& config) {
  auto lock = database.lock();
  TRY(lock->execute(
      "UPDATE proxy_config SET listen_address = ?1, listen_port = ?2, max_retries = ?3, enable_logging = ?4, "
      "streaming_first_byte_timeout = ?5, streaming_idle_timeout = ?6, non_streaming_timeout = ?7, "
      "updated_at = "
      "datetime('now')",
      config.listen_address, static_cast<std::int64_t>(config.listen_port),
      static_cast<std::int64_t>(config.max_retries), config.enable_logging,
      config.streaming_first_byte_timeout, config.streaming_idle_timeout, config.non_streaming_timeout));
  return {};
}

// Writes only what the apps share about listening, to every row. `config.max_retries` and the
// timeouts in `config` are ignored, so the per-app values survive.
Result<> save_proxy_listener(Database& database, const ProxyConfig& config) {
  auto lock = database.lock();
  TRY(lock->execute(
      "UPDATE proxy_config SET listen_address = ?1, listen_port = ?2, enable_logging = ?3, updated_at = "
      "datetime('now')",
      config.listen_address, static_cast<std::int64_t>(config.listen_port), config.enable_logging));
  return {};
}

Result<GlobalProxyConfig> load_global_proxy_config(Database& database) {
  return read_or_seed<GlobalProxyConfig>(
      database,
      "SELECT proxy_enabled, listen_address, listen_port, enable_logging FROM proxy_config WHERE app_type = "
      "'claude'",
      std::nullopt,
      [](const sql::Statement& row) -> Result<GlobalProxyConfig> {
        return GlobalProxyConfig{TRY(row.boolean(0)), TRY(row.text(1)),
                                 static_cast<std::uint16_t>(TRY(row.integer(2))), TRY(row.boolean(3))};
      },
      GlobalProxyConfig{});
}

// Goes to all rows, which keeps the 'claude' row read by `load_global_proxy_config` in step with
// the others. `proxy_enabled` is a different column from the per-app `enabled`, which stays
// untouched.
Result<> save_global_proxy_config(Database& database, const GlobalProxyConfig& config) {
  auto lock = database.lock();
  TRY(
      lock->execute("UPDATE proxy_config SET proxy_enabled = ?1, listen_address = ?2, listen_port = ?3, "
                    "enable_logging = ?4, "
                    "updated_at = datetime('now')",
                    config.proxy_enabled, config.listen_address,
                    static_cast<std::int64_t>(config.listen_port), config.enable_logging));
  return {};
}

Result<AppProxyConfig> load_app_proxy_config(Database& database, AppType app) {
  AppProxyConfig fallback;
  // The fallback must carry its app: `save_app_proxy_config` finds the row by `config.app_type`,
  // so a caller that loads, edits and saves would otherwise miss the row just seeded.
  fallback.app_type = std::string(app_id(app));
  return read_or_seed<AppProxyConfig>(
      database,
      "SELECT app_type, enabled, auto_failover_enabled, max_retries, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
      "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests FROM proxy_config WHERE "
      "app_type = ?1",
      app,
      [](const sql::Statement& row) -> Result<AppProxyConfig> {
        // Filled by position: the order of the SELECT list, the column numbers and the members of
        // `AppProxyConfig` must change together.
        return AppProxyConfig{TRY(row.text(0)),      TRY(row.boolean(1)),   TRY(row.boolean(2)),
                              TRY(read_u32(row, 3)), TRY(read_u32(row, 4)), TRY(read_u32(row, 5)),
                              TRY(read_u32(row, 6)), TRY(read_u32(row, 7)), TRY(read_u32(row, 8)),
                              TRY(read_u32(row, 9)), TRY(row.real(10)),     TRY(read_u32(row, 11))};
      },
      fallback);
}

// Returns true only when this call switched failover off. Apps whose traits have no takeover are
// left alone without a database read, and the queue is read only when the flag is on.
Result<bool> end_failover_without_queue(Database& database, AppType app) {
  if (!tool_traits(app).takeover) return false;
  // No lock is held across these steps, since the load, the queue read and the save are each
  // called with the `Database`. The whole configuration is loaded because the save writes every
  // per-app setting, not just the flag.
  AppProxyConfig config = TRY(load_app_proxy_config(database, app));
  if (!config.auto_failover_enabled || !TRY(get_failover_queue_entries(database, app)).empty()) return false;
  config.auto_failover_enabled = false;
  TRY(save_app_proxy_config(database, config));
  log::info("[Failover] {} 的故障转移队列已空，已关闭自动故障转移，由当前供应商处理请求", app);
  return true;
}

// The row is chosen by `config.app_type`, not by a separate argument. An UPDATE that matches no
// row is no error in SQLite, so the row must exist already; loading the configuration first sees
// to that.
Result<> save_app_proxy_config(Database& database, const AppProxyConfig& config) {
  auto lock = database.lock();
  TRY(lock->execute(
      "UPDATE proxy_config SET enabled = ?2, auto_failover_enabled = ?3, max_retries = ?4, "
      "streaming_first_byte_timeout = ?5, streaming_idle_timeout = ?6, non_streaming_timeout = ?7, "
      "circuit_failure_threshold = ?8, circuit_success_threshold = ?9, circuit_timeout_seconds = ?10, "
      "circuit_error_rate_threshold = ?11, circuit_min_requests = ?12, updated_at = datetime('now') WHERE "
      "app_type = ?1",
      config.app_type, config.enabled, config.auto_failover_enabled, config.max_retries,
      config.streaming_first_byte_timeout, config.streaming_idle_timeout, config.non_streaming_timeout,
      config.circuit_failure_threshold, config.circuit_success_threshold, config.circuit_timeout_seconds,
      config.circuit_error_rate_threshold, config.circuit_min_requests));
  return {};
}

// Only the five circuit fields of `thresholds` are used. Its `app_type`, switches, retries and
// timeouts are ignored, so one set of thresholds can go to several apps without disturbing their
// other settings.
Result<> save_circuit_breaker_settings(Database& database, const std::vector<AppType>& apps,
                                       const AppProxyConfig& thresholds) {
  // Called for its side effect: a missing row is seeded, so that the UPDATE below has something to
  // change. It has to come before the lock is taken, since the load locks for itself, and a
  // failure here returns before anything is updated.
  for (const AppType app : apps) TRY(load_app_proxy_config(database, app));
  auto lock = database.lock();
  // One transaction over all apps, so they do not end up with different thresholds when a later
  // UPDATE fails: that returns before the commit.
  sql::Transaction transaction = TRY(sql::Transaction::begin(lock.connection()));
  for (const AppType app : apps) {
    TRY(lock->execute(
        "UPDATE proxy_config SET circuit_failure_threshold = ?2, circuit_success_threshold = ?3, "
        "circuit_timeout_seconds = ?4, circuit_error_rate_threshold = ?5, circuit_min_requests = ?6, "
        "updated_at = datetime('now') WHERE app_type = ?1",
        app, thresholds.circuit_failure_threshold, thresholds.circuit_success_threshold,
        thresholds.circuit_timeout_seconds, thresholds.circuit_error_rate_threshold,
        thresholds.circuit_min_requests));
  }
  return transaction.commit();
}

// Gives an answer in every case and never seeds: a failed query or a missing row yields the
// default `ProxyFlags`.
ProxyFlags get_proxy_flags(Database& database, AppType app) {
  auto lock = database.lock();
  auto statement =
      lock->prepare("SELECT enabled, auto_failover_enabled FROM proxy_config WHERE app_type = ?1");
  if (!statement) return {};
  statement->bind_all(app);
  if (!statement->step().value_or(false)) return {};
  const auto enabled = statement->boolean(0);
  const auto failover = statement->boolean(1);
  // Both flags must be readable. If one is not, the other is dropped too, rather than reporting
  // half a state.
  if (!enabled || !failover) return {};
  return {*enabled, *failover};
}

// Changes the two switches alone, so a caller needs no loaded `AppProxyConfig` and cannot
// overwrite retries, timeouts or thresholds with older values. A missing row is not created here.
Result<> set_proxy_flags(Database& database, AppType app, bool enabled, bool auto_failover_enabled) {
  auto lock = database.lock();
  TRY(lock->execute(
      "UPDATE proxy_config SET enabled = ?2, auto_failover_enabled = ?3, updated_at = datetime('now') WHERE "
      "app_type = ?1",
      app, enabled, auto_failover_enabled));
  return {};
}

// Counts the per-app `enabled`, not `proxy_enabled`. A failed query counts as no app taken over,
// so a caller cannot tell the two apart.
bool any_app_taken_over(Database& database) {
  auto lock = database.lock();
  const auto count = lock->query_integer("SELECT COUNT(*) FROM proxy_config WHERE enabled = 1");
  return count && count->value_or(0) > 0;
}

// The fallback "response" is one of the two words that `parse_pricing_model_source` accepts.
Result<std::string> load_pricing_model_source(Database& database, AppType app) {
  return read_or_seed<std::string>(
      database, "SELECT pricing_model_source FROM proxy_config WHERE app_type = ?1", app,
      [](const sql::Statement& row) { return row.text(0); }, std::string("response"));
}

// The multiplier is kept and returned as text; `parse_cost_multiplier` turns such text into a
// `Decimal`.
Result<std::string> load_default_cost_multiplier(Database& database, AppType app) {
  return read_or_seed<std::string>(
      database, "SELECT default_cost_multiplier FROM proxy_config WHERE app_type = ?1", app,
      [](const sql::Statement& row) { return row.text(0); }, std::string("1"));
}

// Stores the text as given. Checking it is the caller's part, through `parse_cost_multiplier`; the
// same holds for `save_pricing_model_source` and its parser.
Result<> save_default_cost_multiplier(Database& database, AppType app, std::string_view value) {
  auto lock = database.lock();
  TRY(
      lock->execute("UPDATE proxy_config SET default_cost_multiplier = ?2, updated_at = datetime('now') "
                    "WHERE app_type = ?1",
                    app, value));
  return {};
}

Result<> save_pricing_model_source(Database& database, AppType app, std::string_view value) {
  auto lock = database.lock();
  TRY(lock->execute(
      "UPDATE proxy_config SET pricing_model_source = ?2, updated_at = datetime('now') WHERE app_type = ?1",
      app, value));
  return {};
}

// Must not be called by code that still holds the lock, which is why `read_or_seed` lets go of it
// first.
Result<> insert_default_proxy_config_rows(Database& database) {
  auto lock = database.lock();
  return insert_proxy_config_rows(lock.connection());
}

Result<> ensure_proxy_config_row(Database& database, AppType app) {
  auto lock = database.lock();
  return insert_proxy_config_row(lock.connection(), app);
}

// Surrounding blanks are dropped but case counts: " request " gives "request", while "Request"
// fails. The message quotes the text as it was entered, untrimmed.
Result<std::string> parse_pricing_model_source(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed == "request" || trimmed == "response") return std::string(trimmed);
  return fail(AppError::localized("error.invalidPricingMode", fmt::format("无效计费模式: {}", text),
                                  fmt::format("Invalid pricing mode: {}", text)));
}

// Three refusals, checked in this order: blank text, text that is no decimal number, and a
// negative number. So "  " is reported as empty, "abc" as invalid and "-1" as negative, while "0"
// passes. The last two share one error key and differ only in their message.
Result<Decimal> parse_cost_multiplier(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) {
    return fail(AppError::localized("error.multiplierEmpty", "倍率不能为空", "Multiplier cannot be empty"));
  }
  const std::optional<Decimal> number = Decimal::parse(trimmed);
  if (!number) {
    return fail(AppError::localized(
        "error.invalidMultiplier", fmt::format("无效倍率: {} - {}", text, "invalid decimal number"),
        fmt::format("Invalid multiplier: {} - {}", text, "invalid decimal number")));
  }
  if (number->is_negative()) {
    return fail(
        AppError::localized("error.invalidMultiplier", fmt::format("无效倍率: {} - 倍率不能为负数", text),
                            fmt::format("Invalid multiplier: {} - multiplier cannot be negative", text)));
  }
  return *number;
}

// ---- Live backups

Result<std::optional<LiveBackup>> get_live_backup(Database& database, AppType app) {
  // An empty optional means that no backup is stored for the app, and a failed read is an error,
  // so the two stay distinct for a caller about to restore.
  auto lock = database.lock();
  sql::Statement statement = TRY(lock->prepare(
      "SELECT app_type, original_config, backed_up_at FROM proxy_live_backup WHERE app_type = ?1"));
  statement.bind_all(app);
  if (!TRY(statement.step())) return std::nullopt;
  return LiveBackup{TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2))};
}

// Does not look for an earlier backup first. A caller that must keep the one already stored has to
// check with `get_live_backup` before calling.
Result<> save_live_backup(Database& database, AppType app, std::string_view config) {
  auto lock = database.lock();
  TRY(
      lock->execute("INSERT OR REPLACE INTO proxy_live_backup (app_type, original_config, backed_up_at) "
                    "VALUES (?1, ?2, ?3)",
                    app, config, format_rfc3339(now())));
  log::info("已备份 {} Live 配置", app);
  return {};
}

Result<> save_live_backup_with_setting(Database& database, AppType app, std::string_view config,
                                       std::string_view key, std::string_view value) {
  auto lock = database.lock();
  // The backup and the setting are committed together, so neither is stored without the other.
  sql::Transaction transaction = TRY(sql::Transaction::begin(lock.connection()));
  TRY(
      lock->execute("INSERT OR REPLACE INTO proxy_live_backup (app_type, original_config, backed_up_at) "
                    "VALUES (?1, ?2, ?3)",
                    app, config, format_rfc3339(now())));
  TRY(lock->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, value));
  TRY(transaction.commit());
  // Logged only after the commit, so the message never announces a backup that was not kept.
  log::info("已备份 {} Live 配置", app);
  return {};
}

Result<> delete_live_backup(Database& database, AppType app) {
  auto lock = database.lock();
  TRY(lock->execute("DELETE FROM proxy_live_backup WHERE app_type = ?1", app));
  log::info("已删除 {} Live 配置备份", app);
  return {};
}

Result<> end_takeover_record(Database& database, AppType app) {
  // After the deferred health updates, which came first.
  auto lock = database.lock_flushed();
  // IMMEDIATE takes SQLite's write lock at the start, so a competing writer shows up here, before
  // any of the three changes, rather than midway.
  TRY(lock->execute_batch("BEGIN IMMEDIATE"));
  // The lambda catches the early returns of `TRY`: a failing step leaves the lambda, not the
  // function, and the rollback below still runs. Without it a failure would leave the transaction
  // open on the connection. COMMIT is inside as well, so a failed commit is rolled back too.
  const Result<> ended = [&]() -> Result<> {
    TRY(lock->execute("DELETE FROM proxy_live_backup WHERE app_type = ?1", app));
    TRY(lock->execute("UPDATE proxy_config SET enabled = 0, updated_at = datetime('now') WHERE app_type = ?1",
                      app));
    // Health goes with the takeover, so a later one starts counting failures from nothing.
    TRY(lock->execute("DELETE FROM provider_health WHERE app_type = ?1", app));
    return lock->execute_batch("COMMIT");
  }();
  // The failure above is the answer: a rollback that fails as well has nothing to add to it.
  if (!ended) (void)lock->execute_batch("ROLLBACK");
  return ended;
}

Result<> delete_all_live_backups(Database& database) {
  auto lock = database.lock();
  TRY(lock->execute("DELETE FROM proxy_live_backup"));
  log::info("已删除所有 Live 配置备份");
  return {};
}

// True when any app has a backup; ask `get_live_backup` about a single one.
Result<bool> has_live_backups(Database& database) {
  auto lock = database.lock();
  return TRY(lock->query_integer("SELECT COUNT(*) FROM proxy_live_backup")).value_or(0) > 0;
}

// ---- Provider health

Result<std::optional<ProviderHealth>> get_provider_health(Database& database, std::string_view provider_id,
                                                          AppType app) {
  // Flushing first lets the answer include results that were still waiting to be written. No row
  // means that nothing is recorded for this provider and app, which is not the same as unhealthy.
  auto lock = database.lock_flushed();
  sql::Statement statement = TRY(lock->prepare(
      "SELECT provider_id, app_type, is_healthy, consecutive_failures, last_success_at, last_failure_at, "
      "last_error, updated_at, last_error_told FROM provider_health WHERE provider_id = ?1 AND app_type = "
      "?2"));
  statement.bind_all(provider_id, app);
  if (!TRY(statement.step())) return std::nullopt;
  return ProviderHealth{TRY(statement.text(0)),
                        TRY(statement.text(1)),
                        TRY(statement.boolean(2)),
                        static_cast<std::uint32_t>(TRY(statement.integer(3))),
                        TRY(statement.optional_text(4)),
                        TRY(statement.optional_text(5)),
                        TRY(statement.optional_text(6)),
                        TRY(statement.text(7)),
                        told_from_column(TRY(statement.optional_text(8)))};
}

// Folds one result into the batch, so results must be added in the order they happened. Failure,
// success, failure, failure leaves `failures_since_success` at 2 with both flags set: the success
// wiped out the first failure's count, but `any_failure` still remembers it.
void HealthOutcomes::add(bool success, std::optional<std::string> error, std::optional<FailureTold> told) {
  failures_since_success = success ? 0 : failures_since_success + 1;
  any_success = any_success || success;
  any_failure = any_failure || !success;
  // Replaced on every call, so the batch carries the error of its latest result only, and a
  // success passed without an error clears it.
  last_error = std::move(error);
  last_error_told = success ? std::nullopt : std::move(told);
}

// A single result is a batch of one, so both forms share the counting and the SQL of the overload
// that takes `HealthOutcomes`. No `FailureTold` is passed on this path, so `last_error_told` is
// stored empty.
Result<> update_provider_health(sql::Connection& connection, std::string_view provider_id, AppType app,
                                bool success, std::optional<std::string_view> error,
                                std::uint32_t threshold) {
  HealthOutcomes outcome;
  outcome.add(success, error ? std::optional<std::string>(*error) : std::nullopt);
  return update_provider_health(connection, provider_id, app, outcome, threshold);
}

// Computes, without touching the database, the state that `update_provider_health` would store for
// the same batch. The counting rule is written out in both places and must be changed in both.
// Expects at least one result in `outcomes`.
HealthState health_after(const HealthState& before, const HealthOutcomes& outcomes, std::uint32_t threshold) {
  HealthState after;
  // A success anywhere in the batch cuts the link to the earlier count. With 4 failures before and
  // a threshold of 5, two more failures give 6, which is unhealthy; if a success came before those
  // two, the count is 2, which is healthy.
  after.consecutive_failures = outcomes.any_success
                                   ? outcomes.failures_since_success
                                   : before.consecutive_failures + outcomes.failures_since_success;
  after.healthy = outcomes.failures_since_success == 0 || after.consecutive_failures < threshold;
  after.last_error = outcomes.last_error;
  after.last_error_told = outcomes.last_error_told;
  return after;
}

// Reads just the part of the row that `health_after` works on. It does not flush deferred updates,
// so it shows what has been written so far on this connection.
Result<std::optional<HealthState>> read_health_state(sql::Connection& connection,
                                                     std::string_view provider_id, AppType app) {
  auto statement = TRY(connection.prepare(
      "SELECT is_healthy, consecutive_failures, last_error, last_error_told FROM provider_health WHERE "
      "provider_id = ?1 AND app_type = ?2"));
  statement.bind_all(provider_id, app);
  if (!TRY(statement.step())) return std::optional<HealthState>();
  HealthState state;
  state.healthy = TRY(statement.integer(0)) != 0;
  state.consecutive_failures = static_cast<std::uint32_t>(TRY(statement.integer(1)));
  state.last_error = TRY(statement.optional_text(2));
  state.last_error_told = told_from_column(TRY(statement.optional_text(3)));
  return std::optional(std::move(state));
}

Result<> update_provider_health(sql::Connection& connection, std::string_view provider_id, AppType app,
                                const HealthOutcomes& outcomes, std::uint32_t threshold) {
  // An empty batch must not reach the code below: zero failures since a success would read as a
  // success and mark the provider healthy.
  if (!outcomes.any_success && !outcomes.any_failure) return {};
  const std::string now_text = format_rfc3339(now());
  std::uint32_t previous = 0;
  // The stored count matters only when the batch has no success, as a success restarts the count.
  // With no row yet, or when this read fails, counting starts from 0.
  if (!outcomes.any_success) {
    if (auto read = connection.query_integer(
            "SELECT consecutive_failures FROM provider_health WHERE provider_id = ?1 AND app_type = ?2",
            provider_id, app)) {
      previous = static_cast<std::uint32_t>(read->value_or(0));
    }
  }
  const bool last_success = outcomes.failures_since_success == 0;
  const std::uint32_t failures = previous + outcomes.failures_since_success;
  // The provider turns unhealthy when the count reaches the threshold: with 3, the second failure
  // in a row leaves it healthy and the third does not. A batch that ends in a success is healthy
  // whatever the threshold.
  const bool healthy = last_success || failures < threshold;
  // A time is set only for the kinds of result in the batch, and NULL means keep the old one.
  // REPLACE rewrites the whole row, so the statement fetches the old time through COALESCE and a
  // subquery; without that, a batch of failures would erase `last_success_at`.
  const std::optional<std::string> success_at = outcomes.any_success ? std::optional(now_text) : std::nullopt;
  const std::optional<std::string> failure_at = outcomes.any_failure ? std::optional(now_text) : std::nullopt;
  TRY(connection.execute(
      "INSERT OR REPLACE INTO provider_health (provider_id, app_type, is_healthy, consecutive_failures, "
      "last_success_at, last_failure_at, last_error, updated_at, last_error_told) VALUES (?1, ?2, ?3, ?4, "
      "COALESCE(?5, (SELECT last_success_at FROM provider_health WHERE provider_id = ?1 AND app_type = ?2)), "
      "COALESCE(?6, (SELECT last_failure_at FROM provider_health WHERE provider_id = ?1 AND app_type = ?2)), "
      "?7, ?8, ?9)",
      provider_id, app, healthy, failures, success_at, failure_at, outcomes.last_error, now_text,
      told_column(outcomes.last_error_told)));
  return {};
}

Result<> update_provider_health(Database& database, std::string_view provider_id, AppType app, bool success,
                                std::optional<std::string_view> error, std::uint32_t threshold) {
  // After the deferred updates, which came first.
  auto lock = database.lock_flushed();
  // Runs on the connection of the lock already held, so no other update made through this lock can
  // come between the flush and this write.
  return update_provider_health(lock.connection(), provider_id, app, success, error, threshold);
}

Result<> clear_provider_health_for_app(Database& database, AppType app) {
  // The flush comes before the DELETE, so that updates still waiting are removed with the rest
  // instead of being written afterwards and bringing rows back.
  auto lock = database.lock_flushed();
  TRY(lock->execute("DELETE FROM provider_health WHERE app_type = ?1", app));
  log::debug("Cleared provider health records for app {}", app);
  return {};
}

Result<> clear_all_provider_health(Database& database) {
  // Flushed for the same reason as in `clear_provider_health_for_app`, here for all apps.
  auto lock = database.lock_flushed();
  TRY(lock->execute("DELETE FROM provider_health"));
  log::debug("Cleared all provider health records");
  return {};
}

}  // namespace quilvane
