#include "proxy/routing/failover_switch.h"

#include "base/log.h"
#include "model/core_events.h"
#include "store/proxy_store.h"

namespace quilvane::proxy {

FailoverSwitchManager::FailoverSwitchManager(Database& database, std::shared_ptr<FailoverHost> host)
    : database_(database), host_(std::move(host)) {}

Task<Result<bool>> FailoverSwitchManager::switch_provider_after_failover(AppType app, std::string provider_id,
                                                                         std::string provider_name) {
  const auto key = fmt::format("{}:{}", app, provider_id);
  {
    const std::scoped_lock lock(mutex_);
    if (!in_progress_.insert(key).second) {
      log::debug("[Failover] 切换已在进行中，跳过: {} -> {}", app, provider_id);
      co_return false;
    }
  }
  auto result = co_await run_blocking([&] { return switch_blocking(app, provider_id, provider_name); });
  {
    const std::scoped_lock lock(mutex_);
    in_progress_.erase(key);
  }
  co_return result;
}

Result<bool> FailoverSwitchManager::switch_blocking(AppType app, const std::string& provider_id,
                                                    const std::string& provider_name) {
  const auto config = load_app_proxy_config(database_, app);
  if (!config) {
    log::warn("[FO-002] 无法读取 {} 配置: {}，跳过切换", app, config.error());
    return false;
  }
  if (!config->enabled) {
    log::debug("[Failover] {} 未启用代理，跳过切换", app);
    return false;
  }
  log::info("[FO-001] 切换: {} → {}", app, provider_name);
  if (!host_) return false;
  bool switched = false;
  if (host_->has_state()) {
    switched = TRY(host_->hot_switch(app, provider_id));
    if (!switched) return false;
    if (auto tray = host_->refresh_tray(); !tray) log::error("[Failover] 更新托盘菜单失败: {}", tray.error());
  }
  const Json payload = event_payload(
      kProviderSwitched, {std::string(app_id(app)), std::string(provider_id), std::string("failover")});
  if (auto sent = host_->emit_event(kProviderSwitched.name, payload); !sent)
    log::error("[Failover] 发射事件失败: {}", sent.error());
  return switched;
}

void FailoverSwitchManager::tell_saved(AppType app, std::string_view failed_id,
                                       std::string_view provider_id) {
  if (!host_) return;
  const Json payload = event_payload(
      kFailoverSaved, {std::string(app_id(app)), std::string(provider_id), std::string(failed_id)});
  if (auto sent = host_->emit_event(kFailoverSaved.name, payload); !sent)
    log::error("[Failover] 发射事件失败: {}", sent.error());
}

}  // namespace quilvane::proxy
