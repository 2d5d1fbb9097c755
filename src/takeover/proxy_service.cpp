#include "takeover/proxy_service.h"

#include "base/left_undone.h"
#include "base/log.h"
#include "base/time.h"
#include "model/tool_traits.h"
#include "net/listen_point.h"
#include "settings/settings_store.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "tools/takeover_live.h"
#include "tools/upstream_target.h"

namespace quilvane {

void ProxyService::set_server_factory(ProxyServerFactory factory) {
  const std::lock_guard lock(factory_mutex_);
  factory_ = std::move(factory);
}

Result<ProxyServerInfo> ProxyService::start() {
  GlobalProxyConfig global = TRY(with_context(load_global_proxy_config(db_), "获取全局代理配置失败"));
  if (!global.proxy_enabled) {
    global.proxy_enabled = true;
    TRY(with_context(save_global_proxy_config(db_, global), "更新代理总开关失败"));
  }
  const ProxyConfig config = TRY(with_context(load_proxy_config(db_), "获取代理配置失败"));
  // One start at a time: the slot stays locked from the check to the stored server.
  const std::unique_lock slot(slot_mutex_);
  if (server_) {
    const proxy::ProxyStatus status = server_->status();
    return ProxyServerInfo{status.address, status.port, format_rfc3339(now())};
  }
  return start_locked(config, "启动代理服务器失败");
}

Result<ProxyServerInfo> ProxyService::start_locked(const ProxyConfig& config, std::string_view failure) {
  std::unique_ptr<RunningProxy> server;
  {
    const std::lock_guard lock(factory_mutex_);
    if (factory_) server = factory_(config);
  }
  if (!server) return fail_message("{}: this build has no proxy server", failure);
  auto started = server->start();
  // What the window is told of the failure (a port in use) goes on with it.
  if (!started) return fail_after(started.error(), "{}: {}", failure, started.error());
  const ProxyServerInfo info = *started;
  if (auto saved = persist_bound_port(config, info.port); !saved) {
    // The save's failure is the answer; the server goes with its owner here either way.
    (void)server->stop();
    return fail(saved.error());
  }
  server_ = std::move(server);
  log::info("代理服务器已启动: {}:{}", bracket_ipv6(info.address), info.port);
  return info;
}

Outcome<> ProxyService::persist_bound_port(const ProxyConfig& config, std::uint16_t port) {
  if (config.listen_port != 0) return {};
  ProxyConfig bound = config;
  bound.listen_port = port;
  // Only the listener: every app keeps its own retries and time-outs.
  return with_text(save_proxy_listener(db_, bound), "保存动态代理端口失败: {}");
}

Outcome<> ProxyService::stop(LeftUndone& undone) {
  const std::unique_lock slot(slot_mutex_);
  std::unique_ptr<RunningProxy> server = std::move(server_);
  if (!server) return fail_told(Told::ProxyNotRunning, {}, "代理服务器未运行");
  TRY(with_text(server->stop(), "停止代理服务器失败: {}"));
  GlobalProxyConfig global = TRY(with_text(load_global_proxy_config(db_), "获取全局代理配置失败: {}"));
  if (global.proxy_enabled) {
    global.proxy_enabled = false;
    // The server has stopped; a switch left on says it runs, which it does not.
    if (auto saved = save_global_proxy_config(db_, global); !saved) {
      log::warn("更新代理总开关失败: {}", saved.error());
      undone.name(warning(Told::ProxySwitchLeftOn, {}, saved.error()));
    }
  }
  log::info("代理服务器已停止");
  return {};
}

bool ProxyService::is_running() {
  const std::shared_lock slot(slot_mutex_);
  return server_ != nullptr;
}

proxy::ProxyStatus ProxyService::status() {
  const std::shared_lock slot(slot_mutex_);
  return server_ ? server_->status() : proxy::ProxyStatus();
}

Outcome<std::pair<std::string, std::string>> ProxyService::takeover_urls() {
  const ProxyConfig config = TRY(with_text(load_proxy_config(db_), "获取代理配置失败: {}"));
  // While the proxy runs, the tools are pointed where it listens now, whatever address is saved.
  std::string address = config.listen_address;
  std::uint16_t port = config.listen_port;
  {
    const std::shared_lock slot(slot_mutex_);
    if (server_) {
      proxy::ProxyStatus status = server_->status();
      if (status.running) {
        port = status.port;
        if (!status.address.empty()) address = std::move(status.address);
      }
    }
  }
  if (port == 0)
    return fail_told(Told::ProxyNotRunning, {}, "代理监听端口为 0，但代理服务器尚未运行，无法生成接管地址");
  std::string origin = fmt::format("http://{}:{}", listener_host(address), port);
  std::string_view trimmed = origin;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string v1 = fmt::format("{}/v1", trimmed);
  return std::pair{std::move(origin), std::move(v1)};
}

ProxyTakeoverStatus ProxyService::takeover_status() {
  const auto flag = [this](AppType app) {
    const auto row = load_app_proxy_config(db_, app);
    return row && row->enabled;
  };
  ProxyTakeoverStatus status;
  for (const AppType app : takeover_apps()) status.set(app, flag(app));
  return status;
}

void ProxyTakeoverStatus::set(AppType app, bool taken_over) {
  std::apply(
      [&](const auto&... field) {
        ((field.shape.key == app_id(app) ? void(this->*field.member = taken_over) : void()), ...);
      },
      fields.members);
}

namespace {

/// A listen point that a provider the proxy asks (a tool's current one, or one in its failover queue) is at
/// would have the proxy call itself: the move is refused, naming the provider and its address.
Result<> refuse_listen_point_of_provider(Files& files, Database& db, const net::ListenPoint& listen) {
  for (const ToolTraits& tool : all_tool_traits()) {
    if (!tool.client_format || !tool.proxy_routes) continue;
    std::vector<Provider> asked;
    if (auto current = TRY(find_current_provider(files, db, settings_store(), tool.app)))
      asked.push_back(*current);
    for (const FailoverQueueItem& item : TRY(get_failover_queue_entries(db, tool.app))) {
      if (auto queued = TRY(get_provider_by_id(db, item.provider_id, tool.app))) asked.push_back(*queued);
    }
    for (const Provider& provider : asked)
      TRY(refuse_proxy_own_address(tool.app, provider, listen, tool.display_name));
  }
  return {};
}

/// An address the proxy cannot listen on is refused when it is saved, rather than at the next start.
Result<> check_listen_address(std::string_view address) {
  if (net::is_listen_address(address)) return {};
  return fail(AppError::localized(
      "proxy_listen_address",
      fmt::format("监听地址 “{}” 不是 IP 地址：请填写 127.0.0.1、0.0.0.0 或 ::1 这样的地址。", address),
      fmt::format("The listen address “{}” is not an IP address: give one such as 127.0.0.1, 0.0.0.0 or ::1.",
                  address)));
}

}  // namespace

Outcome<> ProxyService::apply_config_change(Files& files, ProxyConfig config,
                                            const std::function<Outcome<>()>& after_restart) {
  const ProxyConfig previous = TRY(with_text(load_proxy_config(db_), "获取代理配置失败: {}"));
  config.live_takeover_active = previous.live_takeover_active;
  TRY(check_listen_address(config.listen_address));
  if (config.listen_address != previous.listen_address || config.listen_port != previous.listen_port)
    TRY(refuse_listen_point_of_provider(files, db_, {config.listen_address, config.listen_port}));
  TRY(with_text(save_proxy_config(db_, config), "保存代理配置失败: {}"));
  {
    const std::unique_lock slot(slot_mutex_);
    if (!server_) return {};
    if (config.listen_address == previous.listen_address && config.listen_port == previous.listen_port) {
      server_->replace_config(config);
      log::info("代理配置已实时应用，无需重启代理服务器");
      return {};
    }
    std::unique_ptr<RunningProxy> old = std::move(server_);
    TRY(with_text(old->stop(), "重启前停止代理服务器失败: {}"));
    auto started = start_locked(config, "重启代理服务器失败");
    if (!started) {
      // The tools point at the old address: put the old settings and listener back rather than leave them
      // without a proxy, now and at the next start.
      const AppError error = started.error();
      if (auto restored = save_proxy_config(db_, previous); !restored) {
        log::error("恢复原代理配置失败: {}", restored.error());
      }
      if (auto back = start_locked(previous, "启动代理服务器失败"); !back)
        log::error("恢复原代理监听失败: {}", back.error());
      return fail(error);
    }
    log::info("代理配置已更新，服务器已自动重启应用最新配置");
  }
  return after_restart();
}

Outcome<> ProxyService::save_global_config(Files& files, const GlobalProxyConfig& config,
                                           const std::function<Outcome<>()>& after_move) {
  TRY(check_listen_address(config.listen_address));
  const GlobalProxyConfig previous = TRY(as_text(load_global_proxy_config(db_)));
  const bool changed =
      config.listen_address != previous.listen_address || config.listen_port != previous.listen_port;
  if (changed) TRY(refuse_listen_point_of_provider(files, db_, {config.listen_address, config.listen_port}));
  TRY(as_text(save_global_proxy_config(db_, config)));
  {
    const std::unique_lock slot(slot_mutex_);
    if (!server_) return {};
    const ProxyConfig saved = TRY(with_text(load_proxy_config(db_), "获取代理配置失败: {}"));
    // The tools are pointed where the proxy listens: an address or port it does not have moves it there.
    const proxy::ProxyStatus running = server_->status();
    if (!changed && running.address == config.listen_address) {
      server_->replace_config(saved);
      return {};
    }
    std::unique_ptr<RunningProxy> old = std::move(server_);
    TRY(with_text(old->stop(), "重启前停止代理服务器失败: {}"));
    if (auto started = start_locked(saved, "重启代理服务器失败"); !started) {
      // The tools point at the old listener: put it back, and the settings that made it.
      const AppError error = started.error();
      if (auto restored = save_global_proxy_config(db_, previous); !restored)
        log::error("恢复原代理配置失败: {}", restored.error());
      ProxyConfig back = saved;
      back.listen_address = running.address;
      back.listen_port = running.port;
      if (auto again = start_locked(back, "启动代理服务器失败"); !again)
        log::error("恢复原代理监听失败: {}", again.error());
      return fail(error);
    }
    log::info("代理监听地址已更新，服务器已自动重启");
  }
  return after_move();
}

void ProxyService::set_active_target(std::string_view app, std::string_view provider_id,
                                     std::string_view provider_name) {
  const std::shared_lock slot(slot_mutex_);
  if (server_) server_->set_active_target(app, provider_id, provider_name);
}

void ProxyService::update_breaker_configs(std::string_view app, const proxy::CircuitBreakerConfig& config) {
  const std::shared_lock slot(slot_mutex_);
  if (!server_) {
    if (app.empty()) {
      log::debug("代理服务器未运行，熔断器配置将在下次启动时生效");
    } else {
      log::debug("{} 熔断器配置将在下次代理启动时生效", app);
    }
    return;
  }
  server_->update_breaker_configs(app, config);
  if (app.empty()) {
    log::info("已热更新运行中的熔断器配置");
  } else {
    log::info("已热更新 {} 运行中的熔断器配置", app);
  }
}

bool ProxyService::reset_breaker(std::string_view app, std::string_view provider_id) {
  const std::shared_lock slot(slot_mutex_);
  if (!server_) return false;
  const bool found = server_->reset_breaker(app, provider_id);
  log::info("已重置 Provider {} (app: {}) 的熔断器", provider_id, app);
  return found;
}

std::optional<proxy::CircuitBreakerStats> ProxyService::breaker_stats(std::string_view app,
                                                                      std::string_view provider_id) {
  const std::shared_lock slot(slot_mutex_);
  return server_ ? server_->breaker_stats(app, provider_id) : std::nullopt;
}

}  // namespace quilvane
