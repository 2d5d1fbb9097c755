// The real proxy server behind the proxy service's start and stop: one server per start, sharing the usage
// log, and a failover switch that reaches the takeover, the tray and the front end.
#pragma once

#include <memory>

#include "commands/app_state.h"
#include "commands/command_table.h"

namespace quilvane {

class UsageLog;
namespace proxy {
class ManagedAccounts;
}

/// What every server of the process shares. Lives as long as the application.
class ProxyServerHost {
 public:
  /// `accounts` serves the account-bound providers of every server started.
  ProxyServerHost(AppHandle& app, AppState& state, std::shared_ptr<proxy::ManagedAccounts> accounts);
  ~ProxyServerHost();

  /// For `ProxyService::set_server_factory`.
  ProxyServerFactory factory();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quilvane
