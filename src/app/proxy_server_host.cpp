#include "app/proxy_server_host.h"

#include <atomic>

#include "base/log.h"
#include "base/told_kinds.h"
#include "convert/gemini_shadow.h"
#include "model/core_events.h"
#include "platform/write_plan.h"
#include "proxy/routing/failover_switch.h"
#include "proxy/routing/provider_router.h"
#include "proxy/server/proxy_server.h"
#include "proxy/upstream/managed_accounts.h"
#include "proxy/upstream/prepared_upstream.h"
#include "usage/request_log.h"

namespace quilvane {

namespace {

/// The switch after a successful fallback: the hot switch, then the tray and the front end.
class FailoverToTakeover final : public proxy::FailoverHost {
 public:
  FailoverToTakeover(AppHandle& app, AppState& state) : app_(app), state_(state) {}
  bool has_state() override { return true; }
  Result<bool> hot_switch(AppType app, std::string_view provider_id) override {
    // As a command that writes the tools' files: each write is laid over the file as it is then. No command
    // asked for the switch: the log is all there is of what it went on without.
    LeftUndone unheard;
    auto switched = WritePlan::laid_over().run([&](Files& files) {
      return state_.takeover.automatic_switch(files, app_id(app), provider_id, unheard);
    });
    if (!switched) return fail(switched.error());
    return *switched;
  }
  Result<> refresh_tray() override {
    if (app_.refresh_tray_menu) app_.refresh_tray_menu();
    return {};
  }
  Result<> emit_event(std::string_view name, const Json& payload) override {
    app_.emit(name, payload);
    return {};
  }

 private:
  AppHandle& app_;
  AppState& state_;
};

class ServedProxy final : public RunningProxy {
 public:
  ServedProxy(const ProxyConfig& config, proxy::ProxyContext context, std::atomic<bool>& request_logging)
      : router_(context.services.router),
        status_(context.services.status),
        request_logging_(request_logging),
        port_(config.listen_port),
        server_(config, std::move(context)) {
    request_logging_ = config.enable_logging;
  }
  ~ServedProxy() override {
    // A destructor has no one to tell; the listener goes with the server either way.
    if (server_.running()) (void)block_on(server_.stop());
  }

  Result<ProxyServerInfo> start() override {
    auto started = block_on(server_.start());
    if (!started) {
      AppError failed = AppError::message(started.error().text());
      if (started.error().port_in_use)
        failed = std::move(failed).told_as(Told::PortInUse, {std::to_string(port_)});
      return fail(std::move(failed));
    }
    return ProxyServerInfo{started->address, started->port, started->started_at};
  }
  Outcome<> stop() override {
    auto stopped = block_on(server_.stop());
    if (!stopped) return fail(AppError::message(stopped.error().text()));
    return {};
  }
  proxy::ProxyStatus status() const override { return server_.status(); }
  void set_active_target(std::string_view app, std::string_view provider_id,
                         std::string_view provider_name) override {
    status_->set_active_target(app, provider_id, provider_name);
  }
  /// Requests read their retries and time limits from the app's row each time, and whether they are
  /// recorded from here; the listener itself only changes by a restart, which the service does.
  void replace_config(const ProxyConfig& config) override { request_logging_ = config.enable_logging; }
  void update_breaker_configs(std::string_view app, const proxy::CircuitBreakerConfig& config) override {
    if (app.empty()) {
      router_->update_all_breaker_configs(config);
    } else if (const auto parsed = enum_from_name<AppType>(app)) {
      router_->update_app_breaker_configs(*parsed, config);
    }
  }
  bool reset_breaker(std::string_view app, std::string_view provider_id) override {
    const auto parsed = enum_from_name<AppType>(app);
    const auto breaker = parsed ? router_->find_breaker(proxy::breaker_key(*parsed, provider_id)) : nullptr;
    if (!breaker) return false;
    breaker->reset();
    return true;
  }
  std::optional<proxy::CircuitBreakerStats> breaker_stats(std::string_view app,
                                                          std::string_view provider_id) const override {
    const auto parsed = enum_from_name<AppType>(app);
    const auto breaker = parsed ? router_->find_breaker(proxy::breaker_key(*parsed, provider_id)) : nullptr;
    if (!breaker) return std::nullopt;
    return breaker->stats();
  }

 private:
  std::shared_ptr<proxy::ProviderRouter> router_;
  std::shared_ptr<proxy::StatusBoard> status_;
  std::atomic<bool>& request_logging_;
  std::uint16_t port_;
  proxy::ProxyServer server_;
};

}  // namespace

struct ProxyServerHost::Shared {
  Shared(AppHandle& app, AppState& state, std::shared_ptr<proxy::ManagedAccounts> accounts)
      : app(app),
        state(state),
        accounts(std::move(accounts)),
        usage_log(state.db, [this] { return request_logging.load(); }),
        failover(std::make_shared<proxy::FailoverSwitchManager>(
            state.db, std::make_shared<FailoverToTakeover>(app, state))),
        gemini_shadow(std::make_shared<GeminiShadowStore>()),
        codex_history(std::make_shared<proxy::SharedCodexHistory>()) {}

  AppHandle& app;
  AppState& state;
  std::shared_ptr<proxy::ManagedAccounts> accounts;
  /// The "Record requests" switch as the running server last read it.
  std::atomic<bool> request_logging{true};
  UsageLog usage_log;
  std::shared_ptr<proxy::FailoverSwitchManager> failover;
  std::shared_ptr<GeminiShadowStore> gemini_shadow;
  std::shared_ptr<proxy::SharedCodexHistory> codex_history;
};

ProxyServerHost::ProxyServerHost(AppHandle& app, AppState& state,
                                 std::shared_ptr<proxy::ManagedAccounts> accounts)
    : shared_(std::make_shared<Shared>(app, state, std::move(accounts))) {}

ProxyServerHost::~ProxyServerHost() { shared_->usage_log.flush(); }

ProxyServerFactory ProxyServerHost::factory() {
  return [shared = shared_](const ProxyConfig& config) -> std::unique_ptr<RunningProxy> {
    Database& db = shared->state.db;
    proxy::ProxyContext context;
    context.database = &db;
    context.usage_log = &shared->usage_log;
    proxy::ProviderRouter::EffectiveCurrent current =
        [&db](AppType app) -> Result<std::optional<std::string>> {
      auto provider = find_current_provider(db, settings_store(), app);
      if (!provider) return fail(provider.error());
      if (!*provider) return std::optional<std::string>();
      return std::optional<std::string>((*provider)->id);
    };
    context.services.router = std::make_shared<proxy::ProviderRouter>(db, std::move(current));
    // The proxy stops sending to a provider that kept failing: the window says so, unasked as it is.
    context.services.router->on_breaker_opened(
        [&app = shared->app](AppType type, std::string_view provider_id) {
          app.emit(kCircuitBreakerOpened, {std::string(app_id(type)), std::string(provider_id)});
        });
    context.services.failover = shared->failover;
    context.services.status = std::make_shared<proxy::StatusBoard>();
    context.services.gemini_shadow = shared->gemini_shadow;
    context.services.codex_history = shared->codex_history;
    context.services.accounts = shared->accounts;
    context.services.prepared = std::make_shared<proxy::PreparedUpstreams>();
    context.current_provider_id = [](AppType app) {
      return settings_store().get_local_current_provider_id(app);
    };
    return std::make_unique<ServedProxy>(config, std::move(context), shared->request_logging);
  };
}

}  // namespace quilvane
