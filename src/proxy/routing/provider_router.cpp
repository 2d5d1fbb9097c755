#include "proxy/routing/provider_router.h"

#include "base/log.h"
#include "convert/codex_provider_kind.h"
#include "model/tool_traits.h"
#include "settings/settings_store.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"

namespace quilvane::proxy {

std::string breaker_key(AppType app, std::string_view provider_id) {
  return fmt::format("{}:{}", app, provider_id);
}

bool is_proxy_routable_provider(AppType app, const Provider& provider) {
  return !(tool_traits(app).official_bypasses_proxy && is_codex_official_provider(provider));
}

ProviderRouter::ProviderRouter(Database& database, EffectiveCurrent effective_current)
    : database_(database),
      effective_current_(std::move(effective_current)),
      pending_health_(std::make_shared<PendingHealth>()) {}

std::shared_ptr<CircuitBreaker> ProviderRouter::find_breaker(const std::string& key) const {
  const std::scoped_lock lock(mutex_);
  const auto found = breakers_.find(key);
  return found == breakers_.end() ? nullptr : found->second;
}

std::shared_ptr<CircuitBreaker> ProviderRouter::insert_breaker(const std::string& key,
                                                               const CircuitBreakerConfig& config) {
  const std::scoped_lock lock(mutex_);
  auto& slot = breakers_[key];
  if (!slot) slot = std::make_shared<CircuitBreaker>(key, config);
  return slot;
}

std::shared_ptr<CircuitBreaker> ProviderRouter::get_or_create_breaker(const std::string& key) {
  if (auto found = find_breaker(key)) return found;
  // The thresholds are read before the map is locked; the second look-up keeps one breaker per key.
  CircuitBreakerConfig config;
  if (const auto app = enum_from_name<AppType>(std::string_view(key).substr(0, key.find(':')))) {
    if (const auto row = load_app_proxy_config(database_, *app))
      config = CircuitBreakerConfig::from_app(*row);
  }
  return insert_breaker(key, config);
}

Task<std::shared_ptr<CircuitBreaker>> ProviderRouter::breaker(AppType app, std::string provider_id) {
  auto key = breaker_key(app, provider_id);
  if (auto found = find_breaker(key)) co_return found;
  const auto settings = co_await request_settings(app);
  co_return insert_breaker(
      key, settings ? CircuitBreakerConfig::from_app(settings->app_config) : CircuitBreakerConfig{});
}

std::optional<std::string> ProviderRouter::local_current(AppType app) const {
  // Only what `effective_current_` reads besides the database; without it the database alone decides.
  if (!effective_current_) return std::nullopt;
  return settings_store().get_local_current_provider_id(app);
}

Task<Result<RequestSettings>> ProviderRouter::request_settings(AppType app) {
  const auto cached = [&]() -> std::optional<RequestSettings> {
    const std::scoped_lock lock(mutex_);
    const auto found = settings_.find(app);
    if (found == settings_.end() || found->second.generation != database_.generation()) return std::nullopt;
    return found->second.settings;
  };
  if (auto hit = cached()) co_return std::move(*hit);
  const auto loading = co_await loading_.lock();
  if (auto hit = cached()) co_return std::move(*hit);
  // The generation is taken before the reads: a change while they run leaves the entry stale.
  const std::uint64_t generation = database_.generation();
  auto read = co_await run_blocking([this, &app]() -> Result<RequestSettings> {
    RequestSettings settings;
    settings.app_config = TRY(load_app_proxy_config(database_, app));
    settings.rectifier = load_rectifier_config(database_).value_or(RectifierConfig{});
    settings.optimizer = load_optimizer_config(database_).value_or(OptimizerConfig{});
    settings.copilot = load_copilot_optimizer_config(database_).value_or(CopilotOptimizerConfig{});
    return settings;
  });
  if (read) {
    const std::scoped_lock lock(mutex_);
    settings_[app] = CachedSettings{generation, *read};
  }
  co_return read;
}

Result<ProviderRouter::Candidates> ProviderRouter::load_candidates(AppType app) {
  // 1. The current provider's id: the local setting first, else the database's flag; errors are dropped.
  std::optional<std::string> current_id;
  if (effective_current_) {
    if (auto local = effective_current_(app)) current_id = std::move(*local);
  }
  if (!current_id) {
    if (auto stored = get_current_provider_id(database_, app)) current_id = std::move(*stored);
  }
  // 2. Its record.
  std::optional<Provider> current;
  if (current_id) current = TRY(get_provider_by_id(database_, *current_id, app));

  // 3. Whether automatic failover is on.
  bool failover = false;
  if (auto row = load_app_proxy_config(database_, app)) {
    failover = row->auto_failover_enabled;
  } else {
    log::error("[{}] 读取 proxy_config 失败: {}，默认禁用故障转移", app, row.error());
  }

  Candidates candidates;
  if (!failover || (current && !is_proxy_routable_provider(app, *current))) {
    // 4 and 5. The current provider alone; its breaker is not asked.
    if (current) candidates.providers.push_back(std::make_shared<const Provider>(std::move(*current)));
    return candidates;
  }
  // 6. The queue alone, in its order.
  candidates.queue = true;
  auto all = TRY(get_all_providers(database_, app));
  const auto queue = TRY(get_failover_queue_entries(database_, app));
  for (const auto& entry : queue) {
    const auto* provider = all.find(entry.provider_id);
    if (provider && is_proxy_routable_provider(app, *provider))
      candidates.providers.push_back(std::make_shared<const Provider>(*provider));
  }
  return candidates;
}

Task<Result<ProviderRouter::Candidates>> ProviderRouter::candidates(AppType app) {
  const auto local = local_current(app);
  const auto cached = [&]() -> std::optional<Candidates> {
    const std::scoped_lock lock(mutex_);
    const auto found = candidates_.find(app);
    if (found == candidates_.end() || found->second.generation != database_.generation() ||
        found->second.local_current != local) {
      return std::nullopt;
    }
    return found->second.candidates;
  };
  if (auto hit = cached()) co_return std::move(*hit);
  const auto loading = co_await loading_.lock();
  if (auto hit = cached()) co_return std::move(*hit);
  const std::uint64_t generation = database_.generation();
  auto read = co_await run_blocking([this, &app] { return load_candidates(app); });
  if (read) {
    const std::scoped_lock lock(mutex_);
    candidates_[app] = CachedCandidates{generation, local, *read};
  }
  co_return read;
}

Task<Result<ProviderChain>> ProviderRouter::select_providers_for_request(AppType app) {
  auto candidates_of = co_await candidates(app);
  if (!candidates_of) co_return fail(std::move(candidates_of).error());
  Candidates& found = *candidates_of;
  if (!found.queue) {
    if (!found.providers.empty()) co_return std::move(found.providers);
    log::warn("[{}] [FO-005] 未配置供应商", app);
    co_return fail(AppError::no_providers_configured());
  }
  // 7. The queue, less what its breakers refuse now.
  ProviderChain chain;
  for (auto& provider : found.providers) {
    if ((co_await breaker(app, provider->id))->is_available()) chain.push_back(std::move(provider));
  }
  if (!chain.empty()) co_return chain;
  if (!found.providers.empty()) {
    log::warn("[{}] [FO-004] 所有供应商均已熔断", app);
    co_return fail(AppError::all_providers_circuit_open());
  }
  log::warn("[{}] [FO-005] 未配置供应商", app);
  co_return fail(AppError::no_providers_configured());
}

Task<> ProviderRouter::release_half_open_permit(AppType app, std::string provider_id, bool probe) {
  if (!probe) co_return;
  auto breaker_of = co_await breaker(app, std::move(provider_id));
  breaker_of->release_half_open_permit();
}

/// Outcomes not yet written, by app and provider: those that come while one provider's write waits in the
/// writer's queue join it, so a burst writes each provider's row once.
/// What the writer last left in each row and each app's failure threshold, while the database's generation
/// stays (the writer's own commits do not move it): an outcome that leaves a row as it is writes nothing,
/// and a burst reads each app's settings once.
struct ProviderRouter::PendingHealth {
  std::mutex mutex;
  std::map<std::pair<AppType, std::string>, HealthOutcomes> outcomes;
  std::uint64_t generation = 0;
  std::map<std::pair<AppType, std::string>, HealthState> rows;
  std::map<AppType, std::uint32_t> thresholds;

  /// Forgets what was read at another generation.
  void renew(std::uint64_t now) {
    if (now == generation) return;
    generation = now;
    rows.clear();
    thresholds.clear();
  }
};

namespace {

/// The outcomes of one provider's health row, counted after those before them.
class HealthUpdate final : public DeferredWrite {
 public:
  HealthUpdate(std::shared_ptr<ProviderRouter::PendingHealth> pending, AppType app, std::string provider_id)
      : pending_(std::move(pending)), app_(app), provider_id_(std::move(provider_id)) {}

  void prepare(Database& database) override {
    const std::uint64_t generation = database.generation();
    {
      // Those that come from now on go in a write of their own.
      const std::lock_guard hold(pending_->mutex);
      const auto found = pending_->outcomes.find({app_, provider_id_});
      if (found != pending_->outcomes.end()) {
        outcomes_ = std::move(found->second);
        pending_->outcomes.erase(found);
      }
      pending_->renew(generation);
      if (const auto known = pending_->thresholds.find(app_); known != pending_->thresholds.end()) {
        threshold_ = known->second;
        return;
      }
    }
    const auto row = load_app_proxy_config(database, app_);
    threshold_ = row ? row->circuit_failure_threshold : 5;
    const std::lock_guard hold(pending_->mutex);
    if (pending_->generation == generation) pending_->thresholds.insert_or_assign(app_, threshold_);
  }

  void write(sql::Connection& connection) override {
    held_for_space_ = false;
    if (!outcomes_.any_success && !outcomes_.any_failure) return;
    const std::pair<AppType, std::string> key{app_, provider_id_};
    std::optional<HealthState> before;
    {
      const std::lock_guard hold(pending_->mutex);
      if (const auto known = pending_->rows.find(key); known != pending_->rows.end()) before = known->second;
    }
    if (!before) {
      if (auto read = read_health_state(connection, provider_id_, app_)) before = std::move(*read);
    }
    // A provider without a row yet gets one.
    const std::optional<HealthState> after =
        before ? std::optional(health_after(*before, outcomes_, threshold_)) : std::nullopt;
    // Only the times would change. The row as read is kept, so that the next success on it hands the writer
    // nothing.
    if (after && after == before) {
      const std::lock_guard hold(pending_->mutex);
      pending_->rows.insert_or_assign(key, *after);
      return;
    }
    auto updated = update_provider_health(connection, provider_id_, app_, outcomes_, threshold_);
    {
      const std::lock_guard hold(pending_->mutex);
      if (updated && after) {
        pending_->rows.insert_or_assign(key, *after);
      } else {
        pending_->rows.erase(key);
      }
    }
    if (!updated) {
      // A full disk: the writer holds the outcomes, as it holds usage rows, until there is room.
      if (connection.last_failure_was_for_space()) {
        held_for_space_ = true;
        log::debug("[{}] Health of {} held for want of space: {}", app_, provider_id_, updated.error());
        return;
      }
      log::warn("[{}] 更新 Provider 健康状态失败: provider_id={}, error={}", app_, provider_id_,
                updated.error());
    }
  }

  bool wants_another_try() const override { return held_for_space_; }

 private:
  std::shared_ptr<ProviderRouter::PendingHealth> pending_;
  AppType app_;
  std::string provider_id_;
  HealthOutcomes outcomes_;
  std::uint32_t threshold_ = 5;
  bool held_for_space_ = false;
};

}  // namespace

Task<Result<>> ProviderRouter::record_result(AppType app, std::string provider_id, bool probe, bool success,
                                             std::optional<std::string> error,
                                             std::optional<FailureTold> told) {
  auto breaker_of = co_await breaker(app, provider_id);
  record_outcome(*breaker_of, app, std::move(provider_id), probe, success, std::move(error), std::move(told));
  co_return Result<>{};
}

void ProviderRouter::record_outcome(CircuitBreaker& breaker_of, AppType app, std::string provider_id,
                                    bool probe, bool success, std::optional<std::string> error,
                                    std::optional<FailureTold> told) {
  const bool was_open = breaker_of.state() == CircuitState::Open;
  if (success) {
    breaker_of.record_success(probe);
  } else {
    breaker_of.record_failure(probe);
  }
  if (!success && !was_open && breaker_opened_ && breaker_of.state() == CircuitState::Open)
    breaker_opened_(app, provider_id);
  bool first = false;
  {
    const std::lock_guard hold(pending_health_->mutex);
    // A success on a row the writer left healthy, with nothing of the provider's on its way, leaves the row
    // as it is: nothing to hand over.
    if (success && pending_health_->generation == database_.generation() &&
        !pending_health_->outcomes.contains({app, provider_id})) {
      const auto known = pending_health_->rows.find({app, provider_id});
      if (known != pending_health_->rows.end() && known->second == HealthState{}) return;
    }
    auto [entry, inserted] = pending_health_->outcomes.try_emplace({app, provider_id});
    entry->second.add(success, std::move(error), std::move(told));
    first = inserted;
  }
  if (first) database_.defer(std::make_unique<HealthUpdate>(pending_health_, app, std::move(provider_id)));
}

void ProviderRouter::update_all_breaker_configs(const CircuitBreakerConfig& config) {
  const std::scoped_lock lock(mutex_);
  for (auto& [key, breaker_of] : breakers_) breaker_of->replace_config(config);
}

void ProviderRouter::update_app_breaker_configs(AppType app, const CircuitBreakerConfig& config) {
  const auto prefix = fmt::format("{}:", app);
  const std::scoped_lock lock(mutex_);
  for (auto& [key, breaker_of] : breakers_) {
    if (key.starts_with(prefix)) breaker_of->replace_config(config);
  }
}

}  // namespace quilvane::proxy
