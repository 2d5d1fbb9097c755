#include "net/listen_point.h"

#include <algorithm>
#include <vector>

#include <arpa/inet.h>
#include <boost/asio/ip/address.hpp>
#include <netdb.h>
#include <netinet/in.h>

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

namespace {

using Address = boost::asio::ip::address;

/// Where a connection to the address goes: the unspecified address of a family is this machine's loopback
/// one there, and an IPv4 address mapped into IPv6 is that IPv4 address.
Address destination(Address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) address = address.to_v6().to_v4();
  if (address.is_unspecified())
    return address.is_v4() ? Address(boost::asio::ip::address_v4::loopback())
                           : Address(boost::asio::ip::address_v6::loopback());
  return address;
}

/// The addresses a host is reached at: a literal's own, or every one the system resolves a name to (its
/// hosts file too); none for a name it cannot resolve, which nothing reaches.
std::vector<Address> addresses_of(std::string_view host) {
  if (const auto literal = address_of(host)) return {*literal};
  std::string name(host);
  while (name.ends_with('.')) name.pop_back();
  if (name.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<Address> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      addresses.emplace_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      addresses.emplace_back(boost::asio::ip::address_v6(bytes));
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

/// Whether a connection to `to` is taken by a listener bound to `bound`: one bound to every address takes
/// them all (this machine's own addresses are many), one bound to an address only those sent there.
bool taken_by(const Address& to, const Address& bound) {
  if (bound.is_unspecified()) return true;
  return destination(to) == destination(bound);
}

}  // namespace

bool url_reaches(std::string_view url, const ListenPoint& listen) {
  const auto parsed = Url::parse(trim(url));
  if (!parsed || parsed->host.empty()) return false;
  if (parsed->port_or_default() != listen.port) return false;
  const std::vector<Address> bound = addresses_of(listen.address);
  for (const Address& to : addresses_of(parsed->bare_host())) {
    if (std::ranges::any_of(bound, [&](const Address& at) { return taken_by(to, at); })) return true;
  }
  return false;
}

}  // namespace quilvane::net
