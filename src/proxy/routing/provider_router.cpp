#include "proxy/routing/provider_router.h"

#include "base/log.h"
#include "convert/codex_provider_kind.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"

namespace quilvane::proxy {

std::string breaker_key(std::string_view app, std::string_view provider_id) {
  return fmt::format("{}:{}", app, provider_id);
}

bool is_proxy_routable_provider(std::string_view app, const Provider& provider) {
  return !(app == "codex" && is_codex_official_provider(provider));
}

ProviderRouter::ProviderRouter(Database& database, EffectiveCurrent effective_current)
    : database_(database), effective_current_(std::move(effective_current)) {}

std::shared_ptr<CircuitBreaker> ProviderRouter::find_breaker(const std::string& key) const {
  const std::scoped_lock lock(mutex_);
  const auto found = breakers_.find(key);
  return found == breakers_.end() ? nullptr : found->second;
}

std::shared_ptr<CircuitBreaker> ProviderRouter::get_or_create_breaker(const std::string& key) {
  if (auto found = find_breaker(key)) return found;
  // The thresholds are read before the map is locked; the second look-up keeps one breaker per key.
  const auto app = key.substr(0, key.find(':'));
  const auto row = load_app_proxy_config(database_, app);
  const auto config = row ? CircuitBreakerConfig::from_app(*row) : CircuitBreakerConfig{};
  const std::scoped_lock lock(mutex_);
  auto& slot = breakers_[key];
  if (!slot) slot = std::make_shared<CircuitBreaker>(key, config);
  return slot;
}

Task<std::shared_ptr<CircuitBreaker>> ProviderRouter::breaker(std::string app, std::string provider_id) {
  auto key = breaker_key(app, provider_id);
  if (auto found = find_breaker(key)) co_return found;
  co_return co_await run_blocking([this, &key] { return get_or_create_breaker(key); });
}

Result<std::vector<Provider>> ProviderRouter::select_blocking(const std::string& app) {
  // 1. The current provider's id: the local setting first, else the database's flag; errors are dropped.
  std::optional<std::string> current_id;
  const auto parsed = parse_app_type(app);
  if (parsed && effective_current_) {
    if (auto local = effective_current_(*parsed)) current_id = std::move(*local);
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

  std::vector<Provider> chain;
  std::size_t candidates = 0;
  std::size_t skipped = 0;
  if (!failover || (current && !is_proxy_routable_provider(app, *current))) {
    // 4 and 5. The current provider alone; its breaker is not asked.
    if (current) {
      candidates = 1;
      chain.push_back(std::move(*current));
    }
  } else {
    // 6. The queue alone, in its order.
    auto all = TRY(get_all_providers(database_, app));
    const auto queue = TRY(get_failover_queue_entries(database_, app));
    for (const auto& entry : queue) {
      const auto* provider = all.find(entry.provider_id);
      if (!provider || !is_proxy_routable_provider(app, *provider)) continue;
      ++candidates;
      if (get_or_create_breaker(breaker_key(app, provider->id))->is_available()) {
        chain.push_back(*provider);
      } else {
        ++skipped;
      }
    }
  }
  // 7.
  if (!chain.empty()) return chain;
  if (candidates > 0 && skipped == candidates) {
    log::warn("[{}] [FO-004] 所有供应商均已熔断", app);
    return fail(AppError::all_providers_circuit_open());
  }
  log::warn("[{}] [FO-005] 未配置供应商", app);
  return fail(AppError::no_providers_configured());
}

Task<Result<std::vector<Provider>>> ProviderRouter::select_providers_for_request(std::string app) {
  co_return co_await run_blocking([this, &app] { return select_blocking(app); });
}

Task<> ProviderRouter::release_half_open_permit(std::string app, std::string provider_id, bool probe) {
  if (!probe) co_return;
  auto breaker_of = co_await breaker(std::move(app), std::move(provider_id));
  breaker_of->release_half_open_permit();
}

Task<Result<>> ProviderRouter::record_result(std::string app, std::string provider_id, bool probe,
                                             bool success, std::optional<std::string> error) {
  auto breaker_of = co_await breaker(app, provider_id);
  if (success) {
    breaker_of->record_success(probe);
  } else {
    breaker_of->record_failure(probe);
  }
  co_return co_await run_blocking([&]() -> Result<> {
    const auto row = load_app_proxy_config(database_, app);
    const std::uint32_t threshold = row ? row->circuit_failure_threshold : 5;
    return update_provider_health(database_, provider_id, app, success,
                                  error ? std::optional<std::string_view>(*error) : std::nullopt, threshold);
  });
}

void ProviderRouter::update_all_breaker_configs(const CircuitBreakerConfig& config) {
  const std::scoped_lock lock(mutex_);
  for (auto& [key, breaker_of] : breakers_) breaker_of->replace_config(config);
}

void ProviderRouter::update_app_breaker_configs(std::string_view app, const CircuitBreakerConfig& config) {
  const auto prefix = fmt::format("{}:", app);
  const std::scoped_lock lock(mutex_);
  for (auto& [key, breaker_of] : breakers_) {
    if (key.starts_with(prefix)) breaker_of->replace_config(config);
  }
}

}  // namespace quilvane::proxy
