// Which providers a request may use, in which order, the settings it reads, and the circuit breakers of
// every (app, provider) pair. One router lives with each running server.
//
// What a request reads of the database (the app's row, the switches of the optimisers, the current provider
// and the failover queue) is kept until the database's generation moves, so that a request reaches the
// database only after something changed; a provider's health is handed to the database's writer. A request
// therefore takes no worker and waits for no commit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/result.h"
#include "base/told.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "model/proxy_config.h"
#include "proxy/routing/circuit_breaker.h"

namespace quilvane {
class Database;
}

namespace quilvane::proxy {

/// The providers a request may go to, in order. Shared with the router's cache, which never changes one: a
/// request does not copy them.
using ProviderChain = std::vector<std::shared_ptr<const Provider>>;

/// "{app}:{provider}".
std::string breaker_key(AppType app, std::string_view provider_id);

/// False only for the official provider of a tool that reaches it directly: requests never go there through
/// the proxy.
bool is_proxy_routable_provider(AppType app, const Provider& provider);

/// What a request reads of the settings.
struct RequestSettings {
  AppProxyConfig app_config;
  OptimizerConfig optimizer;
  RectifierConfig rectifier;
  CopilotOptimizerConfig copilot;
};

class ProviderRouter {
 public:
  /// The app's current provider id from the local settings, when that provider still exists. Called on a
  /// worker; may be empty (then the database's flag decides).
  using EffectiveCurrent = std::function<Result<std::optional<std::string>>(AppType)>;

  ProviderRouter(Database& database, EffectiveCurrent effective_current = {});

  /// With automatic failover on, the app's failover queue in order, less what may not be routed and what
  /// its breaker refuses; otherwise the current provider alone.
  Task<Result<ProviderChain>> select_providers_for_request(AppType app);

  /// The app's row and the optimisers' switches (each of those three at its defaults when unreadable).
  Task<Result<RequestSettings>> request_settings(AppType app);

  /// Creates the breaker on first use, with the thresholds of the app the key names (the defaults for a key
  /// that names none). Blocks on the database then: call it on a worker, or use `breaker`.
  std::shared_ptr<CircuitBreaker> get_or_create_breaker(const std::string& key);
  Task<std::shared_ptr<CircuitBreaker>> breaker(AppType app, std::string provider_id);
  /// The breaker if it exists.
  std::shared_ptr<CircuitBreaker> find_breaker(const std::string& key) const;

  /// Gives back a half-open probe without recording an outcome.
  Task<> release_half_open_permit(AppType app, std::string provider_id, bool probe);
  /// Counts the outcome in the breaker at once, and in the provider's health row through the database's
  /// writer (the health readers wait for it).
  Task<Result<>> record_result(AppType app, std::string provider_id, bool probe, bool success,
                               std::optional<std::string> error,
                               std::optional<FailureTold> told = std::nullopt);
  /// The same for a breaker already at hand, without waiting.
  void record_outcome(CircuitBreaker& breaker, AppType app, std::string provider_id, bool probe, bool success,
                      std::optional<std::string> error, std::optional<FailureTold> told = std::nullopt);

  /// Told when a failure opens a provider's breaker, on the thread that counted it. Set before requests come.
  using BreakerOpened = std::function<void(AppType app, std::string_view provider_id)>;
  void on_breaker_opened(BreakerOpened told) { breaker_opened_ = std::move(told); }

  void update_all_breaker_configs(const CircuitBreakerConfig& config);
  void update_app_breaker_configs(AppType app, const CircuitBreakerConfig& config);

  Database& database() { return database_; }

  struct PendingHealth;

 private:
  /// The providers a request may use before the breakers have their say.
  struct Candidates {
    ProviderChain providers;
    /// The failover queue, which the breakers filter; else the current provider alone, which they don't.
    bool queue = false;
  };
  struct CachedSettings {
    std::uint64_t generation = 0;
    RequestSettings settings;
  };
  struct CachedCandidates {
    std::uint64_t generation = 0;
    std::optional<std::string> local_current;
    Candidates candidates;
  };

  Result<Candidates> load_candidates(AppType app);
  Task<Result<Candidates>> candidates(AppType app);
  std::optional<std::string> local_current(AppType app) const;
  std::shared_ptr<CircuitBreaker> insert_breaker(const std::string& key, const CircuitBreakerConfig& config);

  Database& database_;
  EffectiveCurrent effective_current_;
  BreakerOpened breaker_opened_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CircuitBreaker>, std::less<>> breakers_;
  std::map<AppType, CachedSettings> settings_;
  std::map<AppType, CachedCandidates> candidates_;
  /// One read of the database at a time: a thousand requests that find the cache stale wait for one read
  /// rather than take a thousand workers.
  AsyncMutex loading_;
  std::shared_ptr<PendingHealth> pending_health_;
};

}  // namespace quilvane::proxy
