// A home with the database, the live files of the four tools, and a proxy whose listener is a real loopback
// socket, so that a port another program holds is refused as it would be.
#pragma once

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/time.h"
#include "platform/thread_files.h"
#include "projection/live_projector.h"
#include "settings/settings_store.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "takeover/proxy_service.h"
#include "takeover/takeover_service.h"
#include "tools/tool_registry.h"

namespace quilvane::test {

/// Binds and listens; answers nothing, which no test here needs.
class LoopbackListener final : public RunningProxy {
 public:
  explicit LoopbackListener(ProxyConfig config) : config_(std::move(config)) {}
  ~LoopbackListener() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<ProxyServerInfo> start() override {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(config_.listen_port);
    if (::inet_pton(AF_INET, config_.listen_address.c_str(), &address.sin_addr) != 1) {
      return fail_message("无效的地址: {}:{}", bracket_ipv6(config_.listen_address), config_.listen_port);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
      const std::string error = std::strerror(errno);
      ::close(std::exchange(fd_, -1));
      return fail(AppError::message(error));
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    return ProxyServerInfo{config_.listen_address, port_, format_rfc3339(now())};
  }
  Outcome<> stop() override {
    if (fd_ < 0) return fail(AppError::message("服务器未运行"));
    ::close(std::exchange(fd_, -1));
    return {};
  }
  proxy::ProxyStatus status() const override {
    proxy::ProxyStatus status;
    status.running = fd_ >= 0;
    status.address = config_.listen_address;
    status.port = port_;
    status.active_targets = targets_;
    return status;
  }
  void set_active_target(std::string_view app, std::string_view id, std::string_view name) override {
    std::erase_if(targets_, [&](const proxy::ActiveTarget& target) { return target.app_type == app; });
    targets_.push_back({std::string(app), std::string(name), std::string(id)});
  }
  void replace_config(const ProxyConfig& config) override { config_ = config; }
  void update_breaker_configs(std::string_view, const proxy::CircuitBreakerConfig&) override {}
  bool reset_breaker(std::string_view, std::string_view) override { return false; }

 private:
  ProxyConfig config_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<proxy::ActiveTarget> targets_;
};

/// One process's services over the home; a second one over the same home is the next start.
struct Services {
  explicit Services(const Path& config_dir)
      : db(must(Database::open(config_dir))),
        projectors(make_live_projectors(*db)),
        proxy(*db, locks),
        takeover(Projection{*db, projectors, nullptr}, settings_store(), proxy),
        mcp(*db, &make_mcp_projection, &locks) {
    proxy.set_server_factory(
        [](const ProxyConfig& config) { return std::make_unique<LoopbackListener>(config); });
    takeover.set_mcp(&mcp);
    mcp.set_kept_copies(&takeover);
  }

  std::unique_ptr<Database> db;
  LiveProjectors projectors;
  AppSwitchLocks locks;
  ProxyService proxy;
  TakeoverService takeover;
  McpService mcp;
};

class TakeoverTest : public testing::Test {
 protected:
  TakeoverTest() {
    services_ = std::make_unique<Services>(config_dir());
    // Port 0: the system picks a free one, which the service then keeps.
    ProxyConfig config = must(load_proxy_config(db()));
    config.listen_port = 0;
    must(save_proxy_listener(db(), config));
  }

  Path config_dir() const { return home_ / ".quilvane"; }
  Database& db() { return *services_->db; }
  TakeoverService& takeover() { return services_->takeover; }
  ProxyService& proxy() { return services_->proxy; }

  /// The process ends without any clean-up, as after SIGKILL, and the next one starts on the same home.
  void restart_after_kill() {
    services_.reset();
    settings_store().reload_settings();
    services_ = std::make_unique<Services>(config_dir());
  }

  void add_provider(AppType app, std::string id, Json settings, bool current) {
    Provider provider;
    provider.id = id;
    provider.name = id;
    provider.settings_config = std::move(settings);
    must(save_provider(db(), app, provider));
    if (current) {
      must(set_current_provider(db(), app, id));
      must(with_thread_files(
          [&](Files& files) { return settings_store().set_local_current_provider_id(files, app, id); }));
    }
  }

  /// Gemini CLI's files as the user wrote them for the provider "a", which is current.
  void gemini_at_a() {
    home_.write(".gemini/.env", "GEMINI_API_KEY=key-a\nGOOGLE_GEMINI_BASE_URL=https://a.example\n");
    add_provider(AppType::Gemini, "a",
                 Json(JsonObject{{"env", JsonObject{{"GEMINI_API_KEY", "key-a"},
                                                    {"GOOGLE_GEMINI_BASE_URL", "https://a.example"}}}}),
                 true);
  }

  TempHome home_;
  std::unique_ptr<Services> services_;
};

}  // namespace quilvane::test
