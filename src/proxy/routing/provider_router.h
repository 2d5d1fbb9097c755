// Which providers a request may use, in which order, and the circuit breakers of every (app, provider) pair.
// One router lives with each running server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "proxy/routing/circuit_breaker.h"

namespace quilvane {
class Database;
}

namespace quilvane::proxy {

/// "{app}:{provider}".
std::string breaker_key(std::string_view app, std::string_view provider_id);

/// False only for the official Codex provider of the app "codex": requests never go there through the proxy.
bool is_proxy_routable_provider(std::string_view app, const Provider& provider);

class ProviderRouter {
 public:
  /// The app's current provider id from the local settings, when that provider still exists. Called on a
  /// worker; may be empty (then the database's flag decides).
  using EffectiveCurrent = std::function<Result<std::optional<std::string>>(AppType)>;

  ProviderRouter(Database& database, EffectiveCurrent effective_current = {});

  /// With automatic failover on, the app's failover queue in order, less what may not be routed and what
  /// its breaker refuses; otherwise the current provider alone.
  Task<Result<std::vector<Provider>>> select_providers_for_request(std::string app);

  /// Creates the breaker on first use, with the app's thresholds. Blocks on the database then: call it on a
  /// worker, or use `breaker`.
  std::shared_ptr<CircuitBreaker> get_or_create_breaker(const std::string& key);
  Task<std::shared_ptr<CircuitBreaker>> breaker(std::string app, std::string provider_id);
  /// The breaker if it exists.
  std::shared_ptr<CircuitBreaker> find_breaker(const std::string& key) const;

  /// Gives back a half-open probe without recording an outcome.
  Task<> release_half_open_permit(std::string app, std::string provider_id, bool probe);
  /// Counts the outcome in the breaker and in the provider's health row; the result is the health update's.
  Task<Result<>> record_result(std::string app, std::string provider_id, bool probe, bool success,
                               std::optional<std::string> error);

  void update_all_breaker_configs(const CircuitBreakerConfig& config);
  void update_app_breaker_configs(std::string_view app, const CircuitBreakerConfig& config);

  Database& database() { return database_; }

 private:
  Result<std::vector<Provider>> select_blocking(const std::string& app);

  Database& database_;
  EffectiveCurrent effective_current_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<CircuitBreaker>, std::less<>> breakers_;
};

}  // namespace quilvane::proxy
