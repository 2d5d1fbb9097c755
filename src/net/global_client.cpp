/*
 * Keeps one shared HTTP client for the process and decides whether it uses a given proxy, the
 * system's proxy or none. Setting a proxy normalises the URL, builds and checks a client, and only
 * then stores the client and the URL in separately locked slots. Readers take copies out of those
 * slots under shared locks. The recorded local port feeds the check that stops a client from
 * following a system proxy back into this process, so it should be recorded before a client is
 * built without an explicit URL. Proxy URLs are masked before they are logged or put into an
 * error.
 */
#include "net/global_client.h"

#include <mutex>
#include <shared_mutex>

#include <boost/asio/ip/address.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/system_proxy.h"

namespace quilvane::net {
namespace {

constexpr std::size_t kUnparsedShown = 20;

/// Each slot has its own lock, and no two are held together.
struct Slots {
  std::shared_mutex client_mutex;
  std::optional<HttpClient> client;
  std::shared_mutex url_mutex;
  // Two levels: the outer one is empty until a setting has been installed, the inner one when that
  // setting names no proxy.
  std::optional<std::optional<std::string>> url;
  std::shared_mutex port_mutex;
  std::optional<std::uint16_t> port;
};

Slots& slots() {
  // Created on first use and never deleted, so the locks stay usable while other static objects
  // are destroyed at exit.
  static Slots* const instance = new Slots;
  return *instance;
}

/// The URL without blanks around it, or nothing when it is blank.
std::optional<std::string> normalised(std::optional<std::string_view> url) { return owned(non_blank(url)); }

std::string described(const std::optional<std::string>& url) {
  return url ? mask_proxy_url_for_log(*url) : "direct connection";
}

// Declared early because the public functions call it; the definition follows `build_http_client`,
// which it needs.
Result<void, std::string> install(std::optional<std::string> url, bool at_start);

}  // namespace

std::string mask_proxy_url_for_log(std::string_view text) {
  if (const auto url = Url::parse(text)) {
    const std::string host = url->host.empty() ? "?" : url->host;
    return url->port ? fmt::format("{}://{}:{}", url->scheme, host, *url->port)
                     : fmt::format("{}://{}", url->scheme, host);
  }
  // Whatever stands before an "@" may be a password, even when the rest does not parse.
  const std::size_t at = text.rfind('@');
  // Cuts at the last "@", since a password may contain one itself: "a:b@c@host" leaves "host".
  if (at != std::string_view::npos) text.remove_prefix(at + 1);
  if (text.size() <= kUnparsedShown) return std::string(text);
  return fmt::format("{}...", take_bytes(text, kUnparsedShown));
}

bool is_loopback_host(std::string_view host) {
  if (equals_ignore_case(host, "localhost")) return true;
  boost::system::error_code error;
  // Takes a bare address, so an IPv6 host must come without its brackets; a name that is no
  // address sets `error` and counts as not loopback.
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  if (error) return false;
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

void record_local_proxy_port(std::uint16_t port) {
  Slots& all = slots();
  const std::unique_lock lock(all.port_mutex);
  if (all.port) {
    log::debug("[GlobalProxy] Updated Quilvane proxy port to {}", port);
  } else {
    log::debug("[GlobalProxy] Initialized Quilvane proxy port to {}", port);
  }
  all.port = port;
}

bool is_local_proxy_port(std::optional<std::uint16_t> port) {
  Slots& all = slots();
  const std::shared_lock lock(all.port_mutex);
  // Before the server has recorded its port the default, 15721, is assumed. A URL that names no
  // port never matches.
  return port && *port == all.port.value_or(kDefaultLocalProxyPort);
}

bool system_proxy_points_to_local_proxy() {
  for (const SystemProxyVariable& variable : system_proxy_variables()) {
    auto url = Url::parse(variable.value);
    // Proxy variables may hold just a host and port, so a value that does not parse is tried again
    // with a scheme in front.
    if (!url) url = Url::parse("http://" + variable.value);
    if (!url || url->host.empty()) continue;
    // Both must hold: another port on this machine may be a different proxy, and the same port on
    // another host is not this process.
    if (is_loopback_host(url->bare_host()) && is_local_proxy_port(url->port)) return true;
  }
  return false;
}

// Chooses between three modes: an explicit URL, a direct connection when the system proxy leads
// back here, or the configuration's default. The choice is made once, so a client built earlier
// does not notice a port recorded later.
Result<HttpClient, std::string> build_http_client(std::optional<std::string_view> proxy_url) {
  ClientConfig config;
  if (const std::optional<std::string> url = normalised(proxy_url)) {
    const auto parsed = Url::parse(*url);
    if (!parsed || parsed->host.empty()) {
      return fail(fmt::format("Invalid proxy URL '{}': {}", mask_proxy_url_for_log(*url),
                              parsed ? "empty host" : parsed.error()));
    }
    if (!is_one_of(parsed->scheme, {"http", "https", "socks5", "socks5h"})) {
      return fail(
          fmt::format("Invalid proxy scheme '{}' in URL '{}'. Supported: http, https, socks5, socks5h",
                      parsed->scheme, mask_proxy_url_for_log(*url)));
    }
    config.proxy_mode = ClientConfig::ProxyMode::Explicit;
    config.proxy_url = *url;
    log::debug("[GlobalProxy] Proxy configured: {}", mask_proxy_url_for_log(*url));
  } else if (system_proxy_points_to_local_proxy()) {
    config.proxy_mode = ClientConfig::ProxyMode::Direct;
    log::warn("[GlobalProxy] System proxy points to localhost, bypassing to avoid recursion");
  } else {
    log::debug("[GlobalProxy] Following system proxy (no explicit proxy configured)");
  }
  return HttpClient(std::move(config));
}

namespace {

Result<void, std::string> install(std::optional<std::string> url, bool at_start) {
  // Built before any slot is touched and outside the locks, so a bad URL returns here with the old
  // client and URL still in place.
  HttpClient client = TRY(build_http_client(url));
  Slots& all = slots();
  bool existed = false;
  {
    const std::unique_lock lock(all.client_mutex);
    // Read under the same lock as the replacement, so that of two concurrent calls only one can
    // see itself as the first.
    existed = all.client.has_value();
    all.client = std::move(client);
  }
  if (existed && at_start)
    log::warn("[GlobalProxy] [GP-003] Already initialized, updating instead: {}", described(url));
  {
    const std::unique_lock lock(all.url_mutex);
    // Callers pass a normalised URL, so a blank setting is recorded as no proxy and not as an
    // empty string.
    all.url = url;
  }
  if (existed) {
    log::info("[GlobalProxy] Applied: {}", described(url));
  } else {
    log::info("[GlobalProxy] Initialized: {}", described(url));
  }
  return {};
}

}  // namespace

Result<void, std::string> init_global_http_client(std::optional<std::string_view> proxy_url) {
  return install(normalised(proxy_url), true);
}

Result<void, std::string> apply_global_proxy(std::optional<std::string_view> proxy_url) {
  return install(normalised(proxy_url), false);
}

HttpClient get_global_http_client() {
  Slots& all = slots();
  {
    const std::shared_lock lock(all.client_mutex);
    if (all.client) return *all.client;
  }
  log::warn("[GlobalProxy] [GP-004] Client not initialized, using fallback");
  // The fallback is not stored, so each call before start-up builds a fresh client and
  // `init_global_http_client` still counts as the first.
  if (auto built = build_http_client(std::nullopt)) return std::move(*built);
  return HttpClient(ClientConfig{});
}

std::optional<std::string> get_upstream_proxy_status() {
  Slots& all = slots();
  const std::shared_lock lock(all.url_mutex);
  // Joins both levels into one answer: nothing recorded yet and recorded without a proxy look the
  // same to the caller.
  return all.url ? *all.url : std::nullopt;
}

void reset_global_http_client() {
  Slots& all = slots();
  {
    const std::unique_lock lock(all.client_mutex);
    all.client.reset();
  }
  {
    const std::unique_lock lock(all.url_mutex);
    all.url.reset();
  }
  // The earlier locks end with their blocks, so this one is taken alone and held until the
  // function returns.
  const std::unique_lock lock(all.port_mutex);
  all.port.reset();
}

}  // namespace quilvane::net
