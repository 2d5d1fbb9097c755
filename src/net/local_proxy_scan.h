// Finding proxy programs that already listen on this machine, so that the user can pick one as the
// outbound proxy.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/record.h"

namespace quilvane::net {

struct DetectedProxy {
  std::string url;  ///< "{scheme}://127.0.0.1:{port}"
  std::string proxy_type;
  std::uint16_t port = 0;

  static constexpr auto fields =
      record("DetectedProxy", required("url", &DetectedProxy::url),
             required("proxyType", &DetectedProxy::proxy_type), required("port", &DetectedProxy::port));
};

struct ProxyCandidate {
  const char* scheme;
  std::uint16_t port;
  /// Offer the port with the other scheme too.
  bool both = false;
};

/// The ports local proxy programs commonly use, in the order they are probed.
std::span<const ProxyCandidate> local_proxy_candidates();

/// Probes each candidate on 127.0.0.1 in turn (100 ms each) and lists those that accept a connection. Sends
/// nothing; blocks, so it belongs on a worker.
std::vector<DetectedProxy> scan_local_proxy_ports(
    std::span<const ProxyCandidate> candidates = local_proxy_candidates());

}  // namespace quilvane::net
