/*
 * Turns finished requests into priced rows of `proxy_request_logs`. `UsageLog::submit` wraps a
 * record in a `UsageRow` and defers it; `prepare` fixes the row's id and time, `write` looks up
 * the price and inserts on the writer's connection, and `written` tells the listener.
 * `write_usage_row` takes the same `prepare` and `insert` steps on the caller's thread. Rows from
 * one `UsageLog` share a `UsagePricingCache`, whose contents are tied to one database generation,
 * so `prepare` has to come before `insert`.
 */
#include "usage/request_log.h"

#include <functional>
#include <map>
#include <mutex>

#include "base/crypto.h"
#include "base/log.h"
#include "base/time.h"
#include "model/tool_traits.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"

namespace quilvane {
namespace {

/// Which of the two ways the provider and its app count input tokens (see `input_includes_cache_for_app`).
int input_token_semantics(AppType app) { return input_includes_cache_for_app(app_id(app)) ? 1 : 2; }

}  // namespace

// Multiplier and mode are settled separately: a provider with a valid multiplier but no mode keeps
// its multiplier and takes the mode from the app's defaults. Nothing here fails the caller; a
// value that cannot be read or parsed is logged and the next source is tried.
CostSettings resolve_cost_settings(Database& database, std::string_view provider_id, AppType app) {
  CostSettings settings;
  std::optional<Decimal> multiplier;
  std::optional<std::string> mode;
  // A failed lookup, an absent provider and a provider without `meta` all lead to the defaults
  // below.
  if (auto provider = get_provider_by_id(database, provider_id, app);
      provider && *provider && (*provider)->meta) {
    const ProviderMeta& meta = *(*provider)->meta;
    if (meta.cost_multiplier) {
      if (auto parsed = parse_cost_multiplier(*meta.cost_multiplier)) {
        multiplier = *parsed;
      } else {
        log::warn("[USG-003] 供应商倍率解析失败 (provider_id={}): {} - {}", provider_id,
                  *meta.cost_multiplier, parsed.error());
      }
    }
    if (meta.pricing_model_source) {
      if (auto parsed = parse_pricing_model_source(*meta.pricing_model_source)) {
        mode = *parsed;
      } else {
        log::warn("[USG-003] 供应商计费模式无效 (provider_id={}): {}", provider_id,
                  *meta.pricing_model_source);
      }
    }
  }
  // The defaults belong to the app this maps to, while the provider above was looked up under the
  // record's own app.
  const AppType settings_app = proxy_settings_app(app);
  if (!multiplier) {
    if (auto text = load_default_cost_multiplier(database, settings_app); !text) {
      log::warn("[USG-003] 获取默认倍率失败 (app_type={}): {}", app, text.error());
    } else if (auto parsed = parse_cost_multiplier(*text)) {
      multiplier = *parsed;
    } else {
      log::warn("[USG-003] 默认倍率解析失败 (app_type={}): {} - {}", app, *text, parsed.error());
    }
  }
  if (!mode) {
    if (auto text = load_pricing_model_source(database, settings_app); !text) {
      log::warn("[USG-003] 获取默认计费模式失败 (app_type={}): {}", app, text.error());
    } else if (auto parsed = parse_pricing_model_source(*text)) {
      mode = *parsed;
    } else {
      log::warn("[USG-003] 默认计费模式无效 (app_type={}): {}", app, *text);
    }
  }
  // Whatever is still unset here keeps the initial values of `CostSettings`.
  if (multiplier) settings.multiplier = *multiplier;
  if (mode) settings.pricing_mode = *mode;
  return settings;
}

std::optional<std::string> usage_upstream_id(const UsageRecord& record) {
  // A failed answer that named itself keeps its name too, so that the tool's own log of the same call
  // finds it and is not imported beside it.
  if (!record.usage.response_id) return std::nullopt;
  // Neither the app nor the provider enters this key: answer id r1 gives "session:r1" from either
  // of the two apps.
  if (app_id(record.app) == "claude" || app_id(record.app) == "claude-desktop") {
    return fmt::format("session:{}", *record.usage.response_id);
  }
  // Here equal ids from two providers stay apart: answer r1 of provider p1 ends in ":p1:r1", that
  // of p2 in ":p2:r1".
  return fmt::format("session:{}:{}:{}", record.app, record.provider_id, *record.usage.response_id);
}

/// What pricing a row reads, kept while the database's generation stays where it was: the writer's own rows
/// do not move it, so a burst of rows reads each provider's settings and each model's price once.
class UsagePricingCache {
 public:
  CostSettings settings(Database& database, const std::string& provider_id, AppType app) {
    // Read before the settings are. Should the database change during the read, the entry is filed
    // under the older number and dropped at the next renewal; taken afterwards, the number could
    // mark old settings as current.
    const std::uint64_t generation = database.generation();
    {
      const std::lock_guard hold(mutex_);
      renew(generation);
      if (const auto found = settings_.find({provider_id, app}); found != settings_.end())
        return found->second;
    }
    // Runs with the mutex released, so other threads can use the cache meanwhile. Two threads may
    // then read the same key, and the later one simply overwrites the entry.
    CostSettings read = resolve_cost_settings(database, provider_id, app);
    const std::lock_guard hold(mutex_);
    // Another thread may have renewed the cache to a different generation during the read. The
    // result is then returned but not kept, so it cannot mix with entries of that generation.
    if (generation_ == generation) settings_.insert_or_assign({provider_id, app}, read);
    return read;
  }

  /// Inside the writer's transaction, with the generation its row read in `prepare`.
  std::optional<ModelPrices> prices(sql::Connection& connection, std::uint64_t generation,
                                    const std::string& model) {
    // Unlike in `settings`, the mutex stays held through the lookup, so a price missing from the
    // cache is read by one thread at a time.
    const std::lock_guard hold(mutex_);
    // A row prepared at generation 7 while the cache stands at 8 reads its price directly and
    // leaves the cache alone. This method never renews: only `settings` does.
    if (generation != generation_) return lookup_model_prices(connection, model);
    if (const auto found = prices_.find(model); found != prices_.end()) return found->second;
    // A model without a price is kept too, as an empty optional, so it is not looked up again for
    // each row.
    return prices_.insert_or_assign(model, lookup_model_prices(connection, model)).first->second;
  }

 private:
  // The caller must hold `mutex_`. Both maps go together because one number stands for both.
  void renew(std::uint64_t generation) {
    if (generation == generation_) return;
    generation_ = generation;
    settings_.clear();
    prices_.clear();
  }

  std::mutex mutex_;
  // The generation that both maps were filled under. They start empty, so a database that is
  // itself at 0 needs no clearing first.
  std::uint64_t generation_ = 0;
  std::map<std::pair<std::string, AppType>, CostSettings> settings_;
  // An empty value means the model was looked up and has no price; a missing key means it was not
  // looked up yet.
  std::map<std::string, std::optional<ModelPrices>, std::less<>> prices_;
};

namespace {

/// One record on its way to its row: priced from what `prepare` read, inserted by `write`.
class UsageRow final : public DeferredWrite {
 public:
  // Without a cache, settings and prices are read from the database directly, as `write_usage_row`
  // does for its single row.
  explicit UsageRow(UsageRecord record, std::shared_ptr<UsagePricingCache> cache = nullptr)
      : record_(std::move(record)), cache_(std::move(cache)) {}

  // Id, upstream id and time are set here and not in `insert`, so a row that is written a second
  // time keeps the same request id and creation time.
  void prepare(Database& database) override {
    database_ = &database;
    request_id_ = new_uuid();
    upstream_id_ = usage_upstream_id(record_);
    created_at_ = now_unix_seconds();
    if (record_.error) return;
    generation_ = database.generation();
    settings_ = cache_ ? cache_->settings(database, record_.provider_id, record_.app)
                       : resolve_cost_settings(database, record_.provider_id, record_.app);
  }

  void write(sql::Connection& connection) override {
    // Both flags are cleared for each attempt, because a row can be written more than once and
    // must not carry over the outcome of an earlier try.
    inserted_ = false;
    held_for_space_ = false;
    auto inserted = insert(connection);
    if (!inserted) {
      // A full disk: the database's writer holds the row and says so once; it goes in when there is room.
      if (connection.last_failure_was_for_space()) {
        held_for_space_ = true;
        log::debug("Usage row {} held for want of space: {}", request_id_, inserted.error());
      } else if (record_.error) {
        log::warn("记录失败请求日志失败: {}", inserted.error());
      } else {
        log::warn("[USG-001] 记录使用量失败: {}", inserted.error());
      }
      return;
    }
    // False when the statement ran without error but changed no row; `written` then stays silent.
    inserted_ = *inserted;
  }

  // Asks again only after a failure for want of space. Any other failure has been logged in
  // `write` and the row is given up.
  bool wants_another_try() const override { return held_for_space_; }

  // Notifies only for a row whose last `write` put it in.
  void written() override {
    if (!inserted_ || !database_) return;
    if (const auto& notify = database_->hooks().usage_log_recorded) notify();
  }

  /// True when the row went in.
  Result<bool> insert(sql::Connection& connection) {
    // There are 28 columns but 27 parameters, since `data_source` is the literal 'proxy' between
    // ?24 and ?25. Both `bind_all` calls below must follow this order.
    constexpr std::string_view statement_text = R"(INSERT INTO proxy_request_logs (
      request_id, provider_id, app_type, model, request_model, pricing_model, input_tokens, output_tokens,
      cache_read_tokens, cache_creation_tokens, input_token_semantics, input_cost_usd, output_cost_usd,
      cache_read_cost_usd, cache_creation_cost_usd, total_cost_usd, latency_ms, first_token_ms, status_code,
      error_message, session_id, is_streaming, cost_multiplier, created_at, data_source, duration_ms,
      upstream_id, error_told)
    VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21,
      ?22, ?23, ?24, 'proxy', ?25, ?26, ?27))";
    const UsageRecord& record = record_;
    // A record without a session is stored with no value instead of an empty string.
    const std::optional<std::string> session =
        record.session_id.empty() ? std::nullopt : std::optional<std::string>(record.session_id);
    auto statement = TRY(connection.prepare(statement_text));
    // A failure that used nothing needs no price, so fixed zeros are bound. A failure with tokens
    // falls through and is priced below.
    if (record.error && record.usage.all_zero()) {
      statement.bind_all(request_id_, record.provider_id, record.app, record.model, record.request_model,
                         std::string(), 0, 0, 0, 0, input_token_semantics(record.app), "0", "0", "0", "0",
                         "0", record.latency_ms, record.first_token_ms, record.status, *record.error, session,
                         record.streaming, "1.0", created_at_, record.duration_ms, upstream_id_,
                         told_column(record.error_told));
      return TRY(statement.run()) > 0;
    }
    // If "a" was sent upstream and the answer named "b", mode "request" prices the row as "a" and
    // any other mode as "b". The chosen name is stored as `pricing_model`.
    const std::string& pricing_model =
        settings_.pricing_mode == "request" ? record.upstream_model : record.model;
    UsageCost cost;
    if (auto prices = cache_ ? cache_->prices(connection, generation_, pricing_model)
                             : lookup_model_prices(connection, pricing_model)) {
      // Without a price this is skipped and `cost` keeps its initial value, but the row is still
      // inserted with its tokens.
      cost = calculate_usage_cost(record.usage.tokens, *prices, settings_.multiplier,
                                  input_includes_cache_for_app(app_id(record.app)));
    } else if (!logged_missing_price_ && !record.usage.all_zero() && !is_unknown_model(pricing_model)) {
      // A row that used nothing costs nothing whatever its price, and a model named by a placeholder has
      // none.
      logged_missing_price_ = true;  // Once, though a failed batch writes the row a second time.
      log::warn("[USG-002] 模型定价未找到，成本将记录为 0: {}", pricing_model);
    }
    const TokenCounts& tokens = record.usage.tokens;
    // Checked first so that the arguments, some of which build strings, are not made for each row
    // when debug logging is off.
    if (log::enabled(log::Level::Debug)) {
      log::debug(
          "[{}] 记录请求日志: id={}, provider={}, model={}, streaming={}, status={}, latency_ms={}, "
          "first_token_ms={}, session={}, input={}, output={}, cache_read={}, cache_creation={}",
          record.app, request_id_, record.provider_id, pricing_model, record.streaming, record.status,
          record.latency_ms,
          record.first_token_ms ? fmt::format("Some({})", *record.first_token_ms) : std::string("None"),
          session.value_or("none"), tokens.input, tokens.output, tokens.cache_read, tokens.cache_creation);
    }
    statement.bind_all(request_id_, record.provider_id, record.app, record.model, record.request_model,
                       pricing_model, tokens.input, tokens.output, tokens.cache_read, tokens.cache_creation,
                       input_token_semantics(record.app), cost.input_cost.to_string(),
                       cost.output_cost.to_string(), cost.cache_read_cost.to_string(),
                       cost.cache_creation_cost.to_string(), cost.total_cost.to_string(), record.latency_ms,
                       record.first_token_ms, record.status, record.error, session, record.streaming,
                       settings_.multiplier.to_string(), created_at_, record.duration_ms, upstream_id_,
                       told_column(record.error_told));
    return TRY(statement.run()) > 0;
  }

 private:
  UsageRecord record_;
  std::shared_ptr<UsagePricingCache> cache_;
  std::uint64_t generation_ = 0;
  std::string request_id_;
  std::optional<std::string> upstream_id_;
  std::int64_t created_at_ = 0;
  CostSettings settings_;
  // Null until `prepare` has run.
  Database* database_ = nullptr;
  bool inserted_ = false;
  bool held_for_space_ = false;
  // Not reset by `write`, unlike the two flags above.
  bool logged_missing_price_ = false;
};

}  // namespace

// An insert error goes back to the caller here, where the deferred path only logs it. A row that
// did not go in without an error still counts as success, just without a notification.
Result<> write_usage_row(Database& database, const UsageRecord& record) {
  UsageRow row(record);
  row.prepare(database);
  bool inserted = false;
  {
    // Held for the insert alone. The listener is called after this block, so it can use the
    // database without meeting this lock.
    auto lock = database.lock();
    inserted = TRY(row.insert(lock.connection()));
  }
  if (!inserted) return {};
  if (const auto& notify = database.hooks().usage_log_recorded) notify();
  return {};
}

// Each deferred row holds a share of the cache, so the cache lives until the last of them is gone.
// The database is held by reference and must outlive this object.
UsageLog::UsageLog(Database& database, std::function<bool()> enabled)
    : database_(database), enabled_(std::move(enabled)), pricing_(std::make_shared<UsagePricingCache>()) {}

// Destruction blocks until the submitted rows have been handled.
UsageLog::~UsageLog() { flush(); }

// An empty `enabled_` counts as switched on. The switch is asked at submission, so turning it off
// later does not withdraw rows already deferred.
void UsageLog::submit(UsageRecord record) {
  // A failure is still recorded, as the window says, with what it used.
  if (enabled_ && !enabled_() && !record.error) return;
  database_.defer(std::make_unique<UsageRow>(std::move(record), pricing_));
}

void UsageLog::flush() { database_.flush_deferred(); }

UsageRecordingStatus usage_recording_status(Database& database) {
  const HeldWrites held = database.held_writes();
  // `recording` looks only at the rows held now: 3 held gives false, while 0 held and 5 lost gives
  // true with the loss still counted.
  return {held.held == 0, held.held, held.lost, held.error, held.since};
}

}  // namespace quilvane
