// The one local proxy server of the process: starting and stopping it, its master switch and listener in the
// database, the address taken-over tools point at, and which apps are taken over. The server itself comes
// from a factory that `app/` plugs in, so this folder needs nothing of how it listens.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/app_switch_locks.h"
#include "base/left_undone.h"
#include "base/record.h"
#include "base/url.h"
#include "model/proxy_config.h"
#include "proxy/proxy_status.h"
#include "proxy/routing/circuit_breaker.h"
#include "store/database.h"
#include "tools/takeover_live.h"

namespace quilvane {

struct ProxyServerInfo {
  std::string address;
  std::uint16_t port = 0;
  std::string started_at;

  static constexpr auto fields =
      record("ProxyServerInfo", required("address", &ProxyServerInfo::address),
             required("port", &ProxyServerInfo::port), required("started_at", &ProxyServerInfo::started_at));
};

struct ProxyTakeoverStatus {
  bool claude = false;
  bool codex = false;
  bool gemini = false;
  bool grokbuild = false;
  bool opencode = false;
  bool openclaw = false;

  bool any() const { return claude || codex || gemini || grokbuild || opencode || openclaw; }
  /// Sets the member named by the app's id; an app without one is left out.
  void set(AppType app, bool taken_over);

  static constexpr auto fields =
      record("ProxyTakeoverStatus", required("claude", &ProxyTakeoverStatus::claude),
             required("codex", &ProxyTakeoverStatus::codex), required("gemini", &ProxyTakeoverStatus::gemini),
             required("grokbuild", &ProxyTakeoverStatus::grokbuild),
             required("opencode", &ProxyTakeoverStatus::opencode),
             required("openclaw", &ProxyTakeoverStatus::openclaw));
};

/// One proxy server, made for one start. Called from workers, never from the I/O thread.
class RunningProxy {
 public:
  virtual ~RunningProxy() = default;
  /// Binds and starts accepting; the error is the proxy's display text.
  virtual Result<ProxyServerInfo> start() = 0;
  virtual Outcome<> stop() = 0;
  virtual proxy::ProxyStatus status() const = 0;
  virtual void set_active_target(std::string_view app, std::string_view provider_id,
                                 std::string_view provider_name) = 0;
  /// The settings that requests read, replaced whole without a restart.
  virtual void replace_config(const ProxyConfig& config) = 0;
  /// Every breaker of the app (keys "<app>:<provider>"), or of all apps when `app` is empty.
  virtual void update_breaker_configs(std::string_view app, const proxy::CircuitBreakerConfig& config) = 0;
  /// Closes one breaker; false when the server holds none for it.
  virtual bool reset_breaker(std::string_view app, std::string_view provider_id) = 0;
  /// The provider's breaker as the running server holds it, if it has one yet.
  virtual std::optional<proxy::CircuitBreakerStats> breaker_stats(std::string_view app,
                                                                  std::string_view provider_id) const {
    (void)app;
    (void)provider_id;
    return std::nullopt;
  }
};

using ProxyServerFactory = std::function<std::unique_ptr<RunningProxy>(const ProxyConfig& config)>;

class ProxyService {
 public:
  ProxyService(Database& db, AppSwitchLocks& locks) : db_(db), locks_(locks) {}

  /// Until a factory is set, starting fails with a clear error.
  void set_server_factory(ProxyServerFactory factory);

  Result<ProxyServerInfo> start();
  /// A switch that stays on though the proxy stopped is named to `undone`.
  Outcome<> stop(LeftUndone& undone);
  bool is_running();
  proxy::ProxyStatus status();
  /// (origin, origin + "/v1"), with the bound port while a server runs.
  Outcome<std::pair<std::string, std::string>> takeover_urls();
  ProxyTakeoverStatus takeover_status();
  /// Saves a chosen port over a configured 0, and nothing else.
  Outcome<> persist_bound_port(const ProxyConfig& config, std::uint16_t port);

  /// Saves the settings and applies them: in place when the listener stays, else by a restart; a restart
  /// that cannot bind puts the previous settings and listener back. Tells `after_restart` to re-point the
  /// taken-over tools at the new address.
  Outcome<> apply_config_change(Files& files, ProxyConfig config,
                                const std::function<Outcome<>()>& after_restart);
  /// Saves the listener form, and hands a running server the settings it reads in place (whether requests
  /// are recorded); a listen point the running proxy does not have moves its listener, as the full
  /// settings' save does (a restart that cannot bind puts the previous listener back), and `after_move`
  /// then re-points the taken-over tools at it.
  Outcome<> save_global_config(Files& files, const GlobalProxyConfig& config,
                               const std::function<Outcome<>()>& after_move);

  void set_active_target(std::string_view app, std::string_view provider_id, std::string_view provider_name);
  void update_breaker_configs(std::string_view app, const proxy::CircuitBreakerConfig& config);
  bool reset_breaker(std::string_view app, std::string_view provider_id);
  /// The provider's breaker as the running proxy holds it; nothing while the proxy is stopped or has no
  /// breaker for it yet.
  std::optional<proxy::CircuitBreakerStats> breaker_stats(std::string_view app, std::string_view provider_id);

  Database& db() { return db_; }
  AppSwitchLocks& locks() { return locks_; }
  /// Held shared while a takeover goes from starting the proxy to its stored flag, and exclusively while
  /// the release of the last app decides to stop the proxy, so that stop never cuts a takeover short.
  std::shared_mutex& lifecycle() { return lifecycle_; }

 private:
  /// `failure` heads the text of a failure.
  Result<ProxyServerInfo> start_locked(const ProxyConfig& config, std::string_view failure);

  Database& db_;
  AppSwitchLocks& locks_;
  std::mutex factory_mutex_;
  ProxyServerFactory factory_;
  std::shared_mutex slot_mutex_;
  std::unique_ptr<RunningProxy> server_;
  std::shared_mutex lifecycle_;
};

}  // namespace quilvane
