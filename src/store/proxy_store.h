// The proxy's settings (one row per app it can take over), the live configurations it replaced, and the
// health of each provider as the proxy sees it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/decimal.h"
#include "base/record.h"
#include "base/told.h"
#include "model/app_type.h"
#include "model/proxy_config.h"
#include "store/database.h"

namespace quilvane {

/// The listener and the time limits, read from the `claude` row.
Result<ProxyConfig> load_proxy_config(Database& database);
/// Writes the listener, the retries and the time limits into every row. Only the proxy settings page, where
/// the user sets all of them at once, calls this.
Result<> save_proxy_config(Database& database, const ProxyConfig& config);
/// Writes the listener only (address, port, logging) into every row, leaving each app's retries and time
/// limits as they are: for callers that change where the proxy listens.
Result<> save_proxy_listener(Database& database, const ProxyConfig& config);

Result<GlobalProxyConfig> load_global_proxy_config(Database& database);
Result<> save_global_proxy_config(Database& database, const GlobalProxyConfig& config);
Result<AppProxyConfig> load_app_proxy_config(Database& database, AppType app);
Result<> save_app_proxy_config(Database& database, const AppProxyConfig& config);
/// Turns a tool's automatic failover off once its queue holds no provider: the proxy serves the queue alone
/// while it is on, and an empty one would answer every request that no provider is set up, where the current
/// provider serves it with failover off. Whether it was turned off.
Result<bool> end_failover_without_queue(Database& database, AppType app);
/// Writes the circuit breaker's settings of `thresholds` into the rows of `apps`, in one transaction: every
/// row takes them, or none does.
Result<> save_circuit_breaker_settings(Database& database, const std::vector<AppType>& apps,
                                       const AppProxyConfig& thresholds);

struct ProxyFlags {
  bool enabled = false;
  bool auto_failover_enabled = false;
};
/// Any failure, a missing row included, reads as both off.
ProxyFlags get_proxy_flags(Database& database, AppType app);
Result<> set_proxy_flags(Database& database, AppType app, bool enabled, bool auto_failover_enabled);
/// Any failure reads as false.
bool any_app_taken_over(Database& database);

Result<std::string> load_pricing_model_source(Database& database, AppType app);
Result<std::string> load_default_cost_multiplier(Database& database, AppType app);
/// Stores a checked (trimmed) value in the app's row; a row that does not exist is left alone.
Result<> save_default_cost_multiplier(Database& database, AppType app, std::string_view value);
Result<> save_pricing_model_source(Database& database, AppType app, std::string_view value);
/// The row of every tool the proxy takes over that has none, as the tool table makes it.
Result<> insert_default_proxy_config_rows(Database& database);
/// That row of one tool; nothing for a tool the proxy does not take over.
Result<> ensure_proxy_config_row(Database& database, AppType app);

/// "request" or "response", trimmed.
Result<std::string> parse_pricing_model_source(std::string_view text);
/// A non-negative decimal.
Result<Decimal> parse_cost_multiplier(std::string_view text);

struct LiveBackup {
  std::string app_type;
  std::string original_config;
  std::string backed_up_at;
};

Result<std::optional<LiveBackup>> get_live_backup(Database& database, AppType app);
Result<> save_live_backup(Database& database, AppType app, std::string_view config);
/// The backup and a setting that speaks of it (what the takeover last wrote into the files), as one step.
Result<> save_live_backup_with_setting(Database& database, AppType app, std::string_view config,
                                       std::string_view key, std::string_view value);
Result<> delete_live_backup(Database& database, AppType app);
/// The app's takeover ended in the database in one step: its backup deleted, its flag and its providers'
/// health cleared, all or none.
Result<> end_takeover_record(Database& database, AppType app);
Result<> delete_all_live_backups(Database& database);
Result<bool> has_live_backups(Database& database);

/// One provider's health; times are RFC 3339 texts.
struct ProviderHealth {
  std::string provider_id;
  std::string app_type;
  bool is_healthy = true;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_success_at;
  std::optional<std::string> last_failure_at;
  std::optional<std::string> last_error;
  std::string updated_at;
  /// What the proxy judged of the last error, where it judged it, for the window to word.
  std::optional<FailureTold> last_error_told;

  static constexpr auto fields = record(
      "ProviderHealth", required("provider_id", &ProviderHealth::provider_id),
      required("app_type", &ProviderHealth::app_type), required("is_healthy", &ProviderHealth::is_healthy),
      required("consecutive_failures", &ProviderHealth::consecutive_failures),
      optional("last_success_at", &ProviderHealth::last_success_at),
      optional("last_failure_at", &ProviderHealth::last_failure_at),
      optional("last_error", &ProviderHealth::last_error),
      required("updated_at", &ProviderHealth::updated_at),
      optional("last_error_told", &ProviderHealth::last_error_told));
};

// Health updates of the proxy are deferred writes: each of these comes after those handed over before it.
Result<std::optional<ProviderHealth>> get_provider_health(Database& database, std::string_view provider_id,
                                                          AppType app);
/// Counts the outcome: a success resets the run of failures, the `threshold`-th failure in a row marks the
/// provider unhealthy.
Result<> update_provider_health(Database& database, std::string_view provider_id, AppType app, bool success,
                                std::optional<std::string_view> error, std::uint32_t threshold);
/// The same on a connection already held, for the database's writer.
Result<> update_provider_health(sql::Connection& connection, std::string_view provider_id, AppType app,
                                bool success, std::optional<std::string_view> error, std::uint32_t threshold);

/// Outcomes of one provider in the order they came, to be counted in one write.
struct HealthOutcomes {
  std::uint32_t failures_since_success = 0;
  bool any_success = false;
  bool any_failure = false;
  /// The last outcome's error and what the proxy judged of it: nothing for a success.
  std::optional<std::string> last_error;
  std::optional<FailureTold> last_error_told;

  void add(bool success, std::optional<std::string> error, std::optional<FailureTold> told = std::nullopt);
};
/// What a provider's health row says, but for its times.
struct HealthState {
  bool healthy = true;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_error;
  std::optional<FailureTold> last_error_told;
  bool operator==(const HealthState&) const = default;
};
/// The state the outcomes leave the row in, from `before`, as the update below counts them.
HealthState health_after(const HealthState& before, const HealthOutcomes& outcomes, std::uint32_t threshold);
/// The row's state; none when the provider has no row.
Result<std::optional<HealthState>> read_health_state(sql::Connection& connection,
                                                     std::string_view provider_id, AppType app);
/// Leaves the row as counting the outcomes one by one would, with one time for them all.
Result<> update_provider_health(sql::Connection& connection, std::string_view provider_id, AppType app,
                                const HealthOutcomes& outcomes, std::uint32_t threshold);
Result<> clear_provider_health_for_app(Database& database, AppType app);
Result<> clear_all_provider_health(Database& database);

}  // namespace quilvane
