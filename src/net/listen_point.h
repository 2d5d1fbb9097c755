// Where the proxy listens, and whether an address names it: the one reading the server's Host check and
// the providers' refusal of an address that would send the proxy's requests back to itself share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilvane::net {

/// Where the proxy listens: the configured address and the port it is bound to.
struct ListenPoint {
  std::string address;
  std::uint16_t port = 0;
};

/// Whether the proxy can listen on the address: an IPv4 or IPv6 literal as written, without brackets.
bool is_listen_address(std::string_view address);

/// A Host the proxy answers to: the listen address, "localhost" or a loopback literal, with the listen
/// port. Listening on all addresses, any address literal with the port; a name only when it is localhost.
bool is_own_host(std::string_view host, const ListenPoint& listen);

/// Whether a connection to a URL (`http://host:port/...`, the port its scheme's when it names none) reaches
/// the listen point: the address it is sent to, the unspecified one as the loopback one of its family and a
/// name as the system resolves it (at the listen port only), is the one listened on, or any when listening
/// on all. Another loopback address than the one listened on is another listener's.
bool url_reaches(std::string_view url, const ListenPoint& listen);

}  // namespace quilvane::net
