// The process's one outbound client and its outbound proxy setting. Every outbound call but the raw path
// takes its client here; a new setting replaces the client while requests on the old one finish.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/http_client.h"

namespace quilvane::net {

inline constexpr std::uint16_t kDefaultLocalProxyPort = 15721;

/// A client for the proxy URL (trimmed; blank or nothing follows the system proxy, unless that points back
/// at the local proxy). Errors: "Invalid proxy URL '{}': {}", "Invalid proxy scheme '{}' in URL '{}'.
/// Supported: http, https, socks5, socks5h".
Result<HttpClient, std::string> build_http_client(std::optional<std::string_view> proxy_url);

/// Start-up: builds the shared client and records the URL; a second call acts as `apply_global_proxy`.
Result<void, std::string> init_global_http_client(std::optional<std::string_view> proxy_url);
/// Replaces the shared client and the recorded URL; on error nothing changes.
Result<void, std::string> apply_global_proxy(std::optional<std::string_view> proxy_url);
/// Cheap: a copy of the shared handle (a fresh system-proxy client before start-up).
HttpClient get_global_http_client();
/// The recorded outbound proxy URL (trimmed), or nothing for none.
std::optional<std::string> get_upstream_proxy_status();

/// The proxy server tells the port it has bound, so that a system proxy pointing there is not followed.
void record_local_proxy_port(std::uint16_t port);
bool is_local_proxy_port(std::optional<std::uint16_t> port);
/// "localhost" in any case, 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);
/// Whether one of the proxy variables names the local proxy on a loopback host.
bool system_proxy_points_to_local_proxy();

/// Scheme, host and explicit port only. A text that is no URL loses everything up to its last "@" and is cut
/// to 20 bytes.
std::string mask_proxy_url_for_log(std::string_view url);

/// Forgets the shared client, the recorded URL and the port, for tests.
void reset_global_http_client();

}  // namespace quilvane::net
