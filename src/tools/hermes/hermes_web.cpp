#include "tools/hermes/hermes_web.h"

#include <charconv>

#include "base/text.h"
#include "base/told_kinds.h"
#include "net/http_client.h"
#include "platform/environment.h"

namespace quilvane {

std::uint16_t parse_hermes_web_port(std::optional<std::string_view> text) {
  if (!text) return kDefaultHermesWebPort;
  std::string_view digits = trim(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return kDefaultHermesWebPort;
  return port;
}

std::uint16_t hermes_web_port() {
  const std::optional<std::string> value = get_env("HERMES_WEB_PORT");
  return parse_hermes_web_port(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

std::string hermes_web_base(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

std::string hermes_web_address(std::uint16_t port, std::optional<std::string_view> path) {
  const std::string base = hermes_web_base(port);
  if (!path || path->empty()) return base + "/";
  if (path->starts_with('/')) return base + std::string(*path);
  return fmt::format("{}/{}", base, *path);
}

Task<Result<>> probe_hermes_web(std::uint16_t port) {
  constexpr std::chrono::milliseconds kLimit(1200);
  const net::HttpClient client(net::ClientConfig{.proxy_mode = net::ClientConfig::ProxyMode::Direct,
                                                 .timeout = kLimit,
                                                 .connect_timeout = kLimit,
                                                 .http1_only = true});
  net::HttpRequest request;
  const std::string base = hermes_web_base(port);
  request.url = base + "/api/status";
  request.timeout = kLimit;
  request.head_timeout = kLimit;
  request.max_redirects = 0;
  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    co_return fail_told(Told::HermesWebOffline, {base}, "Hermes Web UI is not running at {}: {}", base,
                        answer.error().text);
  }
  co_return Result<>();
}

}  // namespace quilvane
