#include "net/outbound_proxy.h"

#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "net/global_client.h"

namespace quilvane::net {
namespace {

constexpr std::string_view kTargets[] = {
    "https://httpbin.org/get",
    "https://www.google.com",
    "https://api.anthropic.com",
};

constexpr std::chrono::seconds kTestLimit{10};

/// A proxy URL the client can use, or why not, in both languages: the English is the client's own words.
Result<> check_proxy_url(std::string_view url) {
  const auto parsed = Url::parse(url);
  const std::string masked = mask_proxy_url_for_log(url);
  if (!parsed || parsed->host.empty()) {
    return fail(AppError::localized(
        "global_proxy.url_unreadable",
        fmt::format("代理地址 {} 无法识别：请填写形如 http://主机:端口 的地址", masked),
        fmt::format("Invalid proxy URL '{}': {}", masked, parsed ? "empty host" : parsed.error())));
  }
  if (!is_one_of(parsed->scheme, {"http", "https", "socks5", "socks5h"})) {
    return fail(AppError::localized(
        "global_proxy.scheme_unsupported",
        fmt::format("代理地址 {} 的协议 {} 不受支持：可用 http、https、socks5、socks5h", masked,
                    parsed->scheme),
        fmt::format("Invalid proxy scheme '{}' in URL '{}'. Supported: http, https, socks5, socks5h",
                    parsed->scheme, masked)));
  }
  return {};
}

/// A failure of the client's set-up, which the check above leaves only for what it cannot foresee: the
/// client's own words.
AppError client_failure(std::string_view text) {
  return AppError::localized("global_proxy.client_failed", fmt::format("无法使用该代理: {}", text),
                             std::string(text));
}

}  // namespace

Result<> set_outbound_proxy(std::string_view url, const StoreProxyUrl& store) {
  const std::optional<std::string_view> requested = non_blank(url);
  if (log::enabled(log::Level::Debug)) {
    const bool has_auth = url.contains('@') && (url.starts_with("http://") || url.starts_with("socks"));
    log::debug("[GlobalProxy] [GP-011] Received URL: length={}, has_auth={}", url.size(), has_auth);
  }
  if (requested) TRY(check_proxy_url(*requested));
  if (auto built = build_http_client(requested); !built) return fail(client_failure(built.error()));
  TRY(store(requested));
  if (auto applied = apply_global_proxy(requested); !applied) return fail(client_failure(applied.error()));
  log::info("[GlobalProxy] [GP-009] Configuration updated: {}",
            requested ? mask_proxy_url_for_log(*requested) : "direct connection");
  return {};
}

void start_global_http_client(std::optional<std::string_view> stored,
                              const std::function<Result<>()>& clear) {
  const auto started = init_global_http_client(stored);
  if (started) return;
  log::error("[GlobalProxy] [GP-005] Failed to initialize with saved config: {}", started.error());
  if (non_blank(stored)) {
    log::warn("[GlobalProxy] [GP-006] Clearing invalid proxy config from database");
    if (auto cleared = clear(); !cleared) {
      log::error("[GlobalProxy] [GP-007] Failed to clear invalid config: {}", cleared.error());
    }
  }
  if (auto direct = init_global_http_client(std::nullopt); !direct) {
    log::error("[GlobalProxy] [GP-008] Failed to initialize direct connection: {}", direct.error());
  }
}

UpstreamProxyStatus upstream_proxy_status() {
  std::optional<std::string> url = get_upstream_proxy_status();
  return {url.has_value(), std::move(url)};
}

std::span<const std::string_view> proxy_test_targets() { return kTargets; }

Task<Result<ProxyTestResult>> test_proxy_url(std::string url, std::span<const std::string_view> targets) {
  const std::optional<std::string_view> proxy = non_blank(url);
  if (!proxy)
    co_return fail(AppError::localized("global_proxy.url_empty", "代理地址为空", "Proxy URL is empty"));
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
  };
  CO_TRY(check_proxy_url(*proxy));
  ClientConfig config;
  config.proxy_mode = ClientConfig::ProxyMode::Explicit;
  config.proxy_url = std::string(*proxy);
  config.timeout = kTestLimit;
  config.connect_timeout = kTestLimit;
  const HttpClient client(std::move(config));

  const std::string masked = mask_proxy_url_for_log(*proxy);
  std::string last_error;
  for (const std::string_view target : targets) {
    HttpRequest request;
    request.method = "HEAD";
    request.url = target;
    auto response = co_await client.send(std::move(request));
    if (response) {
      const std::uint64_t ms = elapsed_ms();
      log::debug("[GlobalProxy] Test successful: {} -> {} via {} {} ({}ms)", masked, target, response->status,
                 response->reason, ms);
      co_return ProxyTestResult{true, ms, std::nullopt};
    }
    log::debug("[GlobalProxy] Test to {} failed: {}", target, response.error());
    last_error = response.error().text;
  }
  const std::uint64_t ms = elapsed_ms();
  log::debug("[GlobalProxy] Test failed: {} -> {} ({}ms)", masked, last_error, ms);
  co_return ProxyTestResult{false, ms, last_error};
}

}  // namespace quilvane::net
