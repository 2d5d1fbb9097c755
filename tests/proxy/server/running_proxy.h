// A proxy server started on 127.0.0.1, port 0, over a database in a temporary home, and a plain client that
// speaks HTTP/1.1 to it over a socket, so that tests see exactly what a tool would.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/provider.h"
#include "proxy/routing/failover_switch.h"
#include "proxy/routing/provider_router.h"
#include "proxy/server/proxy_server.h"
#include "store/database.h"
#include "support/temp_home.h"
#include "usage/request_log.h"

namespace quilvane::proxy {
class ManagedAccounts;
class FailoverHost;
}  // namespace quilvane::proxy

namespace quilvane::proxy::test {

struct ClientReply {
  unsigned status = 0;
  /// Names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  /// De-chunked.
  std::string body;
  bool chunked = false;
  /// For a chunked body: whether its last chunk came, rather than the connection closing first.
  bool complete = false;

  std::optional<std::string> header(std::string_view name) const;
  Json json() const;
};

/// A Claude provider with the key "sk-real" whose address is `url`.
Provider claude_provider(const std::string& url);
/// The smallest request a Claude client sends.
inline constexpr std::string_view kClaudeBody =
    R"({"model":"claude-sonnet-4-5-20250929","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";

/// The window's `language` setting, whose words the proxy's error answers use.
void set_window_language(std::string language);

/// The JSON data of each event of an event-stream body, in order; data that is not JSON is passed over.
std::vector<Json> event_data(std::string_view body);

/// Sends `bytes` on a fresh connection and reads until the server closes it.
std::string send_raw(std::uint16_t port, std::string_view bytes);
ClientReply parse_reply(std::string_view raw);

class RunningProxy {
 public:
  /// `accounts` answers for the account-bound providers; without it they fail as unavailable.
  /// With `current`, the router asks it and the local settings for the current provider, as the program's
  /// does.
  /// With `failover`, the switch after a failover reaches it, as the program's reaches its takeover.
  explicit RunningProxy(std::shared_ptr<ManagedAccounts> accounts = nullptr, ProxyLimits limits = {},
                        ProviderRouter::EffectiveCurrent current = {},
                        std::shared_ptr<FailoverHost> failover = nullptr);
  ~RunningProxy();

  Database& database() { return *database_; }
  UsageLog& usage_log() { return *usage_log_; }
  ProxyServer& server() { return *server_; }
  ProviderRouter& router() { return *router_; }
  std::uint16_t port() const { return port_; }

  /// Stores the provider and makes it the app's current one.
  void add_current_provider(AppType app, const Provider& provider);

  /// One request on its own connection ("Connection: close" is added, and Host unless it is given).
  ClientReply request(std::string_view method, std::string_view target, std::string_view body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {});
  ClientReply post(std::string_view target, std::string_view body,
                   std::vector<std::pair<std::string, std::string>> headers = {});

  /// The request log after every submitted row is written.
  std::vector<Json> rows();

 private:
  quilvane::test::TempHome home_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<UsageLog> usage_log_;
  std::shared_ptr<ProviderRouter> router_;
  std::shared_ptr<FailoverSwitchManager> failover_;
  std::unique_ptr<ProxyServer> server_;
  std::uint16_t port_ = 0;
};

}  // namespace quilvane::proxy::test
