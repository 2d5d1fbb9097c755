// The pooled outbound HTTP client: HTTP/1.1 and 2 over TLS, through an HTTP, HTTPS or SOCKS5 proxy.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/http.h"

namespace quilvane::net {

struct ClientConfig {
  enum class ProxyMode {
    System,    ///< The proxy variables of the session (platform/system_proxy.h).
    Explicit,  ///< `proxy_url` for every request, whatever the target.
    Direct,    ///< No proxy at all.
  };

  ProxyMode proxy_mode = ProxyMode::System;
  /// http, https, socks5 or socks5h, with optional percent-encoded credentials.
  std::string proxy_url;
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  bool http1_only = false;
  /// Sends header names with capitals at the start and after each "-".
  bool title_case_headers = false;
};

/// Copies share the connection pool. A request keeps what it was started on alive, so a client may be
/// replaced while its requests run. Requests are made from tasks on the I/O thread.
class HttpClient {
 public:
  explicit HttpClient(ClientConfig config);

  /// Resolves once the head of the response is in; the body follows through its reader. Nothing is
  /// decompressed.
  Task<Result<HttpResponse, HttpError>> send(HttpRequest request) const;

  const ClientConfig& config() const;

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;
};

}  // namespace quilvane::net
