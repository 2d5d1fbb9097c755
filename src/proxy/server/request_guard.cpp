#include "proxy/server/request_guard.h"

#include <boost/asio/ip/address.hpp>

#include "base/text.h"
#include "base/url.h"

namespace quilvane::proxy {
namespace {

/// At most this many codings may be stacked on a request body: real clients send one, a few two.
constexpr std::size_t kMaxContentCodings = 2;

std::optional<boost::asio::ip::address> address_of(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  if (error) return std::nullopt;
  return address;
}

/// "name:port" or "[v6]:port" to its two parts; a missing port is 80.
std::optional<std::pair<std::string_view, std::uint16_t>> split_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (name.empty()) return std::nullopt;
  if (port.empty()) return std::pair{name, std::uint16_t{80}};
  const auto number = parse_number<std::uint16_t>(port);
  if (!number) return std::nullopt;
  return std::pair{name, *number};
}

/// How many codings a Content-Encoding list names, "identity" and empty pieces not counted.
std::size_t coding_count(const net::HttpHeaders& headers) {
  std::size_t count = 0;
  for (const auto& header : headers) {
    if (header.name != "content-encoding") continue;
    for (std::string_view token : split(header.value, ",")) {
      token = trim(token);
      if (!token.empty() && !equals_ignore_case(token, "identity")) ++count;
    }
  }
  return count;
}

}  // namespace

bool is_own_host(std::string_view host, const ListenPoint& listen) {
  const auto parts = split_host(trim(host));
  if (!parts || parts->second != listen.port) return false;
  const std::string_view name = parts->first;
  const auto listen_address = address_of(listen.address);
  if (equals_ignore_case(name, "localhost")) return true;
  const auto address = address_of(name);
  if (!address) return false;
  if (address->is_loopback()) return true;
  if (address->is_v6() && address->to_v6().is_v4_mapped() && address->to_v6().to_v4().is_loopback()) {
    return true;
  }
  if (!listen_address) return false;
  // Listening everywhere, the machine's own addresses are many; an address literal can't be a page's name.
  if (listen_address->is_unspecified()) return true;
  return *address == *listen_address;
}

bool is_token_checked_path(std::string_view path) { return path.starts_with("/claude-desktop/"); }

std::optional<RequestRefusal> check_request_head(std::string_view path, const net::HttpHeaders& headers,
                                                 const ListenPoint& listen) {
  std::size_t hosts = 0;
  for (const auto& header : headers) {
    if (header.name != "host") continue;
    if (++hosts > 1 || !is_own_host(header.value, listen)) {
      return RequestRefusal{
          403, fmt::format("Refused: the request was not addressed to this proxy (Host {})", header.value)};
    }
  }
  if (!is_token_checked_path(path)) {
    for (const auto& header : headers) {
      if (header.name == "origin") {
        // Only a page of the proxy's own origin may call it; no page of it exists, so in practice none.
        const auto url = Url::parse(header.value);
        const bool ours = url && url->scheme == "http" && url->target() == "/" &&
                          is_own_host(fmt::format("{}:{}", url->host, url->port.value_or(80)), listen);
        if (!ours) {
          return RequestRefusal{
              403, fmt::format("Refused: a request from another site's page (Origin {})", header.value)};
        }
      }
      if (header.name == "sec-fetch-site") {
        const std::string_view site = trim(header.value);
        if (!equals_ignore_case(site, "same-origin") && !equals_ignore_case(site, "none")) {
          return RequestRefusal{
              403, fmt::format("Refused: a request from another site's page (Sec-Fetch-Site {})", site)};
        }
      }
    }
  }
  if (coding_count(headers) > kMaxContentCodings) {
    return RequestRefusal{
        413, fmt::format("Request content-encoding stacks more than {} codings", kMaxContentCodings)};
  }
  return std::nullopt;
}

bool is_withheld_response_header(std::string_view name) {
  return starts_with_ignore_case(name, "access-control-");
}

}  // namespace quilvane::proxy
