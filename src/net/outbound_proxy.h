// The user's outbound proxy setting: checking a URL, applying it, and trying one out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/record.h"
#include "base/result.h"

namespace quilvane::net {

struct UpstreamProxyStatus {
  bool enabled = false;
  std::optional<std::string> proxy_url;

  static constexpr auto fields =
      record("UpstreamProxyStatus", required("enabled", &UpstreamProxyStatus::enabled),
             optional("proxyUrl", &UpstreamProxyStatus::proxy_url));
};

struct ProxyTestResult {
  bool success = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;

  static constexpr auto fields =
      record("ProxyTestResult", required("success", &ProxyTestResult::success),
             required("latencyMs", &ProxyTestResult::latency_ms), optional("error", &ProxyTestResult::error));
};

/// Stores the trimmed URL, or removes the setting for nothing.
using StoreProxyUrl = std::function<Result<>(std::optional<std::string_view>)>;

/// The URL is trimmed once, first; blank means none. Then: checked by building a client (nothing is stored
/// on error), stored, and applied to the shared client. An error is told in both languages.
Result<> set_outbound_proxy(std::string_view url, const StoreProxyUrl& store);

/// Start-up: the shared client from the stored URL. One that cannot be used is removed through `clear`, and
/// the client then follows the system proxy. Failures are logged, never fatal.
void start_global_http_client(std::optional<std::string_view> stored, const std::function<Result<>()>& clear);

/// What the shared client uses now.
UpstreamProxyStatus upstream_proxy_status();

/// The addresses `test_proxy_url` tries in turn: a request-echo service, a search engine, an API origin.
std::span<const std::string_view> proxy_test_targets();

/// Sends HEAD to each target through the proxy (10 s each) until one answers with any status. Fails only
/// for a blank or unusable URL; an unreachable proxy is a result with `success` false.
Task<Result<ProxyTestResult>> test_proxy_url(
    std::string url, std::span<const std::string_view> targets = proxy_test_targets());

}  // namespace quilvane::net
