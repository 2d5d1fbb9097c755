// What a request must show before the proxy spends the user's keys on it: that it was sent to the proxy
// by name (no page's own name pointed at the loopback, "DNS rebinding"), and that no browser marked it as
// sent by a page of another origin. Tools on the machine send neither `Origin` nor `Sec-Fetch-*`.
//
// Every request the proxy sends upstream carries `x-quilvane-hop` with a name the process made at random,
// after the names of the hops it came through; a request that comes back with the proxy's own name (a port
// shared by accident) is refused at its head with a 508, which writes no row, and the attempt that sent it
// fails over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/listen_point.h"
#include "proxy/server/request_reader.h"

namespace quilvane::proxy {

using net::is_own_host;
using net::ListenPoint;

/// The header the proxy names itself by on every request it sends upstream: the hops it passed, this
/// process's own among them. A request that comes back with it is one the proxy sent to itself.
inline constexpr std::string_view kHopHeader = "x-quilvane-hop";
/// This process's name in that header, made once at random.
std::string_view own_hop_token();
/// The header's value for a request that came with `incoming` (empty when it came without one).
std::string hop_header_value(std::string_view incoming);

/// The Claude Desktop routes check a gateway token of their own and keep their browser-facing behaviour.
bool is_token_checked_path(std::string_view path);

/// The refusal of a request by its head, before a byte of its body is read: 403 for another site's
/// request or a Host that is not ours, 413 for more content codings than a client stacks, 508 for a request
/// this proxy sent itself (a provider at its own address).
std::optional<RequestRefusal> check_request_head(std::string_view path, const net::HttpHeaders& headers,
                                                 const ListenPoint& listen);

/// A response header the proxy never hands back: the upstream's `Access-Control-*`, which would let a page
/// read what it must not.
bool is_withheld_response_header(std::string_view name);

}  // namespace quilvane::proxy
