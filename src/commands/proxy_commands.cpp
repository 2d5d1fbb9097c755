#include <limits>

#include "base/left_undone.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/told.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "model/tool_traits.h"
#include "providers/provider_validation.h"
#include "proxy/routing/provider_router.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"

namespace quilvane {

namespace {

using Text = Outcome<>;

// ---- The server and takeover

Result<ProxyServerInfo> start_proxy_server(AppState& state) { return state.proxy.start(); }

Text stop_proxy_server(AppState& state, LeftUndone& undone) {
  if (state.proxy.takeover_status().any()) {
    return fail(AppError::message("仍有应用处于代理接管状态，请先在设置中关闭对应应用接管后再停止本地路由。")
                    .told_as(Told::ProxyStillTakesOver));
  }
  TRY(state.proxy.stop(undone));
  // Stopped, but with the switch still on it says the proxy runs: that is no success.
  std::vector<std::string> left;
  add_left_undone(left, undone);
  if (!left.empty())
    return fail_told(Told::ProxySwitchLeftOn, {},
                     "代理已停止，但未能保存关闭状态，代理开关仍显示为开启 (The proxy stopped, but its "
                     "switch could not be saved off, so it still shows the proxy as on): {}",
                     join(left, "; "));
  return {};
}

Outcome<WarningsOutcome> stop_proxy_with_restore(AppState& state, Files& files, LeftUndone& undone) {
  TRY(state.takeover.stop_with_restore(files, undone));
  return left_undone_outcome(undone);
}
bool is_proxy_running(AppState& state) { return state.proxy.is_running(); }
proxy::ProxyStatus get_proxy_status(AppState& state) { return state.proxy.status(); }
ProxyTakeoverStatus get_proxy_takeover_status(AppState& state) { return state.proxy.takeover_status(); }

bool is_live_takeover_active(AppState& state) {
  const ProxyTakeoverStatus status = state.proxy.takeover_status();
  return status.claude || status.codex || status.gemini || status.grokbuild;
}

Outcome<WarningsOutcome> set_proxy_takeover_for_app(AppState& state, Files& files, LeftUndone& undone,
                                                    std::string app, bool enabled) {
  TRY(state.takeover.set_takeover_asked(files, TRY(parse_proxy_app_type(app)), enabled, undone));
  return left_undone_outcome(undone);
}

Outcome<WarningsOutcome> switch_proxy_provider(AppState& state, Files& files, LeftUndone& undone,
                                               std::string app_text, std::string provider_id) {
  const AppType app = TRY(parse_proxy_app_type(app_text));
  const auto provider = get_provider_by_id(state.db, provider_id, app);
  if (!provider) return fail_after(provider.error(), "读取供应商失败: {}", provider.error().text());
  if (!*provider) return fail_told(Told::ProviderNotFound, {provider_id}, "供应商不存在: {}", provider_id);
  // As every switch: one at the proxy's own address would have the proxy call itself.
  TRY(refuse_proxy_own_address(state.db, app, **provider));
  TRY(state.takeover.switch_proxy_target(files, app_id(app), provider_id, undone));
  return left_undone_outcome(undone);
}

// ---- Failover queue

Outcome<AppType> parse_failover_app_type(std::string_view text) {
  const auto app = parse_app_type(text);
  if (!app) return fail_after(app.error(), "无效的应用类型: {}", app.error().text());
  if (!is_takeover_app(*app))
    return fail_told(Told::FailoverUnsupported, {app_id(*app)}, "{} 不支持故障转移", app_id(*app));
  return *app;
}

Outcome<Provider> get_failover_eligible_provider(Database& db, std::string_view provider_id, AppType app) {
  const auto provider = TRY(as_text(get_provider_by_id(db, provider_id, app)));
  if (!provider) return fail_told(Told::ProviderNotFound, {provider_id}, "供应商不存在: {}", provider_id);
  if (!proxy::is_proxy_routable_provider(app, *provider))
    return fail(
        AppError::message("Codex Official 账号卡不支持自动故障转移").told_as(Told::FailoverNotForAccount));
  // One stored before the proxy moved to its address would have the proxy call itself when failed over to.
  TRY(refuse_proxy_own_address(db, app, *provider));
  return *provider;
}

Outcome<std::vector<FailoverQueueItem>> get_failover_queue(AppState& state, std::string app_text) {
  const AppType app = TRY(parse_failover_app_type(app_text));
  if (tool_traits(app).official_bypasses_proxy) return usable_failover_queue(state.db, app);
  return as_text(get_failover_queue_entries(state.db, app));
}

Outcome<std::vector<Provider>> get_available_providers_for_failover(AppState& state, std::string app_text) {
  const AppType app = TRY(parse_failover_app_type(app_text));
  std::vector<Provider> available = TRY(as_text(get_available_failover_providers(state.db, app)));
  std::erase_if(available,
                [&](const Provider& provider) { return !proxy::is_proxy_routable_provider(app, provider); });
  return available;
}

Text add_to_failover_queue(AppState& state, std::string app_text, std::string provider_id) {
  const AppType app = TRY(parse_failover_app_type(app_text));
  TRY(get_failover_eligible_provider(state.db, provider_id, app));
  return as_text(add_to_failover_queue_row(state.db, app, provider_id));
}

Text remove_from_failover_queue(AppState& state, std::string app_text, std::string provider_id) {
  const AppType app = TRY(parse_failover_app_type(app_text));
  TRY(as_text(remove_from_failover_queue_row(state.db, app, provider_id)));
  log::info("已从故障转移队列移除供应商 {} ({}), 并清除其健康状态", provider_id, app_id(app));
  TRY(as_text(end_failover_without_queue(state.db, app)));
  return {};
}

Outcome<bool> get_auto_failover_enabled(AppState& state, std::string app_text) {
  const AppType app = TRY(parse_failover_app_type(app_text));
  return TRY(as_text(load_app_proxy_config(state.db, app))).auto_failover_enabled;
}

Text set_auto_failover_enabled(AppHandle& handle, AppState& state, Files& files, LeftUndone& undone,
                               std::string app_text, bool enabled) {
  const AppType app = TRY(parse_failover_app_type(app_text));
  const std::string id(app_id(app));
  log::info("[Failover] Setting auto_failover_enabled: app_type='{}', enabled={}", id, enabled);
  AppProxyConfig config = TRY(as_text(load_app_proxy_config(state.db, app)));
  std::string head;
  if (enabled) {
    if (!config.enabled)
      return fail_told(Told::FailoverNeedsTakeover, {}, "需要先启用该应用的代理接管，再开启故障转移");
    std::vector<FailoverQueueItem> candidates = TRY(usable_failover_queue(state.db, app));
    std::optional<std::string> added;
    if (candidates.empty()) {
      const auto current = TRY(find_current_provider(files, state.db, settings_store(), app));
      if (!current)
        return fail_told(Told::FailoverQueueEmpty, {},
                         "故障转移队列为空，且未设置当前供应商，无法开启故障转移");
      TRY(get_failover_eligible_provider(state.db, current->id, app));
      TRY(as_text(add_to_failover_queue_row(state.db, app, current->id)));
      added = current->id;
      candidates = TRY(usable_failover_queue(state.db, app));
    }
    if (candidates.empty())
      return fail_told(Told::FailoverQueueEmpty, {}, "故障转移队列为空，无法开启故障转移");
    head = candidates.front().provider_id;
    if (auto switched = state.takeover.automatic_switch(files, id, head, undone); !switched) {
      // The switch's failure is the answer; a provider left queued is one the user may take out.
      if (added) (void)remove_from_failover_queue_row(state.db, app, *added);
      return fail(switched.error());
    }
  }
  config.auto_failover_enabled = enabled;
  TRY(as_text(save_app_proxy_config(state.db, config)));
  if (enabled) {
    handle.emit(kProviderSwitched, {std::string(id), std::string(head), std::string("failoverEnabled")});
  }
  if (handle.refresh_tray_menu) handle.refresh_tray_menu();
  return {};
}

// ---- Proxy settings

Outcome<ProxyConfig> get_proxy_config(AppState& state) {
  return with_text(load_proxy_config(state.db), "获取代理配置失败: {}");
}

Text update_proxy_config(AppState& state, Files& files, LeftUndone& undone, ProxyConfig config) {
  return state.proxy.apply_config_change(files, std::move(config), [&state, &files, &undone] {
    return state.takeover.reproject_taken_over_live_configs(files, undone);
  });
}

Outcome<GlobalProxyConfig> get_global_proxy_config(AppState& state) {
  return as_text(load_global_proxy_config(state.db));
}

Text update_global_proxy_config(AppState& state, Files& files, LeftUndone& undone, GlobalProxyConfig config) {
  return state.proxy.save_global_config(files, config, [&state, &files, &undone] {
    return state.takeover.reproject_taken_over_live_configs(files, undone);
  });
}

Outcome<AppProxyConfig> get_proxy_config_for_app(AppState& state, std::string app_text) {
  const AppType app = TRY(parse_proxy_app_type(app_text));
  return as_text(load_app_proxy_config(state.db, app));
}

Text update_proxy_config_for_app(AppState& state, AppProxyConfig config) {
  // The row, the lock and the breakers are the app's canonical id, not the text as typed ("grok", "Claude").
  const AppType app = TRY(parse_proxy_app_type(config.app_type));
  config.app_type = std::string(app_id(app));
  // The takeover and failover switches change only by the commands that act on them: the row's save keeps
  // them as they are stored, whatever a page read before they changed hands it.
  const AppProxyConfig stored = TRY(as_text(load_app_proxy_config(state.db, app)));
  config.enabled = stored.enabled;
  config.auto_failover_enabled = stored.auto_failover_enabled;
  TRY(as_text(save_app_proxy_config(state.db, config)));
  state.proxy.update_breaker_configs(config.app_type, proxy::CircuitBreakerConfig::from_app(config));
  return {};
}

// ---- Circuit breakers and health

/// The settings are shown as the first takeover tool's row holds them; saving writes every row.
Outcome<proxy::CircuitBreakerConfig> get_circuit_breaker_config(AppState& state) {
  return proxy::CircuitBreakerConfig::from_app(
      TRY(as_text(load_app_proxy_config(state.db, *takeover_apps().begin()))));
}

Text update_circuit_breaker_config(AppState& state, proxy::CircuitBreakerConfig config) {
  // The rows hold 32 bits: a larger value would be stored cut while the running breakers used it whole.
  constexpr std::uint64_t kMaxTimeout = std::numeric_limits<std::uint32_t>::max();
  if (config.timeout_seconds > kMaxTimeout) {
    return fail_told(Told::BreakerTimeoutOutOfRange,
                     {std::to_string(config.timeout_seconds), std::to_string(kMaxTimeout)},
                     "熔断器超时秒数超出范围: {} (circuit breaker timeoutSeconds {} is beyond {})",
                     config.timeout_seconds, config.timeout_seconds, kMaxTimeout);
  }
  AppProxyConfig thresholds;
  thresholds.circuit_failure_threshold = config.failure_threshold;
  thresholds.circuit_success_threshold = config.success_threshold;
  thresholds.circuit_timeout_seconds = static_cast<std::uint32_t>(config.timeout_seconds);
  thresholds.circuit_error_rate_threshold = config.error_rate_threshold;
  thresholds.circuit_min_requests = config.min_requests;
  const auto apps = takeover_apps();
  TRY(as_text(save_circuit_breaker_settings(state.db, {apps.begin(), apps.end()}, thresholds)));
  state.proxy.update_breaker_configs("", config);
  return {};
}

/// The breaker the running proxy holds for the provider, so that the window tells what the proxy does rather
/// than guess it from the stored health; null while the proxy is stopped or has not sent to the provider.
Outcome<std::optional<proxy::CircuitBreakerStats>> get_circuit_breaker_stats(AppState& state,
                                                                             std::string provider_id,
                                                                             std::string app_text) {
  const AppType app = TRY(parse_proxy_app_type(app_text));
  return state.proxy.breaker_stats(app_id(app), provider_id);
}

Outcome<ProviderHealth> read_provider_health(AppState& state, std::string provider_id, std::string app_text) {
  const AppType app = TRY(parse_proxy_app_type(app_text));
  if (auto stored = TRY(as_text(quilvane::get_provider_health(state.db, provider_id, app)))) return *stored;
  return ProviderHealth{provider_id,  std::string(app_id(app)), true, 0, std::nullopt, std::nullopt,
                        std::nullopt, format_rfc3339(now())};
}

Text reset_circuit_breaker(AppHandle& handle, AppState& state, Files& files, LeftUndone& undone,
                           std::string provider_id, std::string app_text) {
  const AppType app = TRY(parse_proxy_app_type(app_text));
  const std::string id(app_id(app));
  TRY(as_text(update_provider_health(state.db, provider_id, app, true, std::nullopt, 5)));
  // False only when no breaker runs for the provider yet, which then starts closed.
  (void)state.proxy.reset_breaker(id, provider_id);
  const auto row = load_app_proxy_config(state.db, app);
  if (!row) log::error("[{}] Failed to read proxy_config: {}, defaulting to disabled", id, row.error());
  if (!row || !row->enabled || !row->auto_failover_enabled || !state.proxy.is_running()) return {};
  // The database's flag, as the failover switch sets it, not the device's own choice.
  const auto current_id = TRY(as_text(get_current_provider_id(state.db, app)));
  if (!current_id || *current_id == provider_id) return {};
  const auto queue = TRY(as_text(get_failover_queue_entries(state.db, app)));
  const auto priority = [&](std::string_view who) -> std::optional<std::uint64_t> {
    for (const FailoverQueueItem& item : queue) {
      if (item.provider_id == who) return item.sort_index;
    }
    return std::nullopt;
  };
  const auto restored = priority(provider_id);
  const auto ours = priority(*current_id);
  if (!restored || !ours || *restored >= *ours) return {};
  log::info("[Recovery] 供应商 {} 已恢复且优先级更高 (P{} vs P{})，自动切换", provider_id, *restored, *ours);
  const auto switched = state.takeover.automatic_switch(files, id, provider_id, undone);
  if (!switched) {
    log::error("[Recovery] 自动切换失败: {}", switched.error());
  } else if (*switched) {
    if (handle.refresh_tray_menu) handle.refresh_tray_menu();
    handle.emit(kProviderSwitched, {std::string(id), std::string(provider_id), std::string("failover")});
  }
  return {};
}

// ---- Pricing

// Only the apps the proxy prices, by their canonical id: "Claude" or "grok" would reach no row.

Outcome<std::string> get_default_cost_multiplier(AppState& state, std::string app_text) {
  const AppType app = TRY(parse_proxy_app_type(app_text));
  return as_text(load_default_cost_multiplier(state.db, app));
}

Text set_default_cost_multiplier(AppState& state, std::string app_text, std::string value) {
  TRY(as_text(parse_cost_multiplier(value)));
  const AppType app = TRY(parse_proxy_app_type(app_text));
  TRY(as_text(ensure_proxy_config_row(state.db, app)));
  return as_text(save_default_cost_multiplier(state.db, app, trim(value)));
}

Outcome<std::string> get_pricing_model_source(AppState& state, std::string app_text) {
  const AppType app = TRY(parse_proxy_app_type(app_text));
  return as_text(load_pricing_model_source(state.db, app));
}

Text set_pricing_model_source(AppState& state, std::string app_text, std::string value) {
  const std::string source = TRY(as_text(parse_pricing_model_source(value)));
  const AppType app = TRY(parse_proxy_app_type(app_text));
  TRY(as_text(ensure_proxy_config_row(state.db, app)));
  return as_text(save_pricing_model_source(state.db, app, source));
}

}  // namespace

void register_proxy_commands(CommandTable& table) {
  table.async("start_proxy_server", &start_proxy_server);
  table.async("stop_proxy_server", &stop_proxy_server);
  table.async("stop_proxy_with_restore", &stop_proxy_with_restore);
  table.async("get_proxy_takeover_status", &get_proxy_takeover_status);
  table.async("set_proxy_takeover_for_app", &set_proxy_takeover_for_app, "appType", "enabled");
  table.async("get_proxy_status", &get_proxy_status);
  table.async("get_proxy_config", &get_proxy_config);
  table.async("update_proxy_config", &update_proxy_config, "config");
  table.async("get_global_proxy_config", &get_global_proxy_config);
  table.async("update_global_proxy_config", &update_global_proxy_config, "config");
  table.async("get_proxy_config_for_app", &get_proxy_config_for_app, "appType");
  table.async("update_proxy_config_for_app", &update_proxy_config_for_app, "config");
  table.async("get_default_cost_multiplier", &get_default_cost_multiplier, "appType");
  table.async("set_default_cost_multiplier", &set_default_cost_multiplier, "appType", "value");
  table.async("get_pricing_model_source", &get_pricing_model_source, "appType");
  table.async("set_pricing_model_source", &set_pricing_model_source, "appType", "value");
  table.async("is_proxy_running", &is_proxy_running);
  table.async("is_live_takeover_active", &is_live_takeover_active);
  table.async("switch_proxy_provider", &switch_proxy_provider, "appType", "providerId");
  table.async("get_provider_health", &read_provider_health, "providerId", "appType");
  table.async("reset_circuit_breaker", &reset_circuit_breaker, "providerId", "appType");
  table.async("get_circuit_breaker_config", &get_circuit_breaker_config);
  table.async("update_circuit_breaker_config", &update_circuit_breaker_config, "config");
  table.async("get_circuit_breaker_stats", &get_circuit_breaker_stats, "providerId", "appType");
  table.async("get_failover_queue", &get_failover_queue, "appType");
  table.async("get_available_providers_for_failover", &get_available_providers_for_failover, "appType");
  table.async("add_to_failover_queue", &add_to_failover_queue, "appType", "providerId");
  table.async("remove_from_failover_queue", &remove_from_failover_queue, "appType", "providerId");
  table.async("get_auto_failover_enabled", &get_auto_failover_enabled, "appType");
  table.async("set_auto_failover_enabled", &set_auto_failover_enabled, "appType", "enabled");
}

}  // namespace quilvane
