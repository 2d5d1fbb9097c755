#include "net/listen_point.h"

#include <boost/asio/ip/address.hpp>

#include "base/text.h"
#include "base/url.h"

namespace quilvane::net {
namespace {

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

}  // namespace

bool is_listen_address(std::string_view address) {
  boost::system::error_code error;
  boost::asio::ip::make_address(std::string(address), error);
  return !error;
}

bool is_own_host(std::string_view host, const ListenPoint& listen) {
  const auto parts = split_host(trim(host));
  if (!parts || parts->second != listen.port) return false;
  const std::string_view name = parts->first;
  if (equals_ignore_case(name, "localhost")) return true;
  const auto address = address_of(name);
  if (!address) return false;
  if (address->is_loopback()) return true;
  if (address->is_v6() && address->to_v6().is_v4_mapped() && address->to_v6().to_v4().is_loopback()) {
    return true;
  }
  const auto listen_address = address_of(listen.address);
  if (!listen_address) return false;
  // Listening everywhere, the machine's own addresses are many; an address literal can't be a page's name.
  if (listen_address->is_unspecified()) return true;
  return *address == *listen_address;
}

bool url_reaches(std::string_view url, const ListenPoint& listen) {
  const auto parsed = Url::parse(trim(url));
  if (!parsed || parsed->host.empty()) return false;
  const auto port = parsed->port_or_default();
  return port && is_own_host(fmt::format("{}:{}", parsed->host, *port), listen);
}

}  // namespace quilvane::net
