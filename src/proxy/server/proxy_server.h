// The local proxy's listener: one accept loop on the I/O thread, one task per connection, keep-alive, and
// every request handed to the routes. The proxy service builds one per start and drops it after a stop.
//
// Each connection has `TCP_NODELAY`. The descriptors are raised to the hard limit at start, and one is kept
// in reserve, so that a client that comes when none is left is accepted on it and answered 503 rather than
// left unaccepted. While a request is served, a peek on its socket watches for the client hanging up
// (`answer_writing.h`), and then stops the upstream. A listener that stops or moves closes the connections it
// kept, each after the answer in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/record.h"
#include "base/result.h"
#include "model/proxy_config.h"
#include "proxy/handlers/proxy_context.h"
#include "proxy/proxy_error.h"
#include "proxy/proxy_status.h"

namespace quilvane::proxy {

struct ProxyServerInfo {
  std::string address;
  std::uint16_t port = 0;
  std::string started_at;

  static constexpr auto fields =
      record("ProxyServerInfo", required("address", &ProxyServerInfo::address),
             required("port", &ProxyServerInfo::port), required("started_at", &ProxyServerInfo::started_at));
};

/// What the listener grants each client, so that no number of clients, idle or slow, can stop it serving.
struct ProxyLimits {
  /// Open connections at most; 0 for a quarter of the descriptors the process may open (raised to the hard
  /// limit at start), within 64..4096. A connection past it closes the one that has been idle longest after
  /// a complete exchange, with nothing unread in its socket; when none is so idle it is answered 503 with
  /// `retry-after`. A connection that has sent no request yet, or part of one, is never closed to make room.
  std::size_t max_connections = 0;
  /// How long a connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  /// How long a request's head may take once it has begun.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  /// The longest pause in a request body, answered 408. Writing an answer has no limit: a slow reader of a
  /// stream is not idle.
  std::chrono::milliseconds body_pause{std::chrono::seconds(10)};
  /// The request bodies held at once. A body announced past what is left waits for room before it is
  /// read; a chunked one that outgrows it is answered 503.
  std::size_t body_budget = std::size_t{512} << 20;
};

class ProxyServer {
 public:
  /// No I/O happens here. `context.services.status` is created when null.
  ProxyServer(ProxyConfig config, ProxyContext context, ProxyLimits limits = {});
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  /// Binds `listen_address:listen_port` (a literal IP address; port 0 picks a free one) and starts
  /// accepting. `AlreadyRunning` while running, `BindFailed` when the address is not usable.
  Task<Result<ProxyServerInfo, ProxyError>> start();
  /// Stops accepting and waits up to 5 s for the accept loop to end; connections already open finish their
  /// requests. `NotRunning` when not started, `StopTimeout` after the wait.
  Task<Result<void, ProxyError>> stop();

  /// The counters, uptime and active targets of the moment; the same snapshot `/status` answers.
  ProxyStatus status() const;
  bool running() const;
  const std::shared_ptr<StatusBoard>& status_board() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace quilvane::proxy
