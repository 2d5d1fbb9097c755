// What a request must show before the proxy spends the user's keys on it: that it was sent to the proxy
// by name (no page's own name pointed at the loopback, "DNS rebinding"), and that no browser marked it as
// sent by a page of another origin. Tools on the machine send neither `Origin` nor `Sec-Fetch-*`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"
#include "proxy/server/request_reader.h"

namespace quilvane::proxy {

/// Where the proxy listens: the configured address and the port it is bound to.
struct ListenPoint {
  std::string address;
  std::uint16_t port = 0;
};

/// A Host the proxy answers to: the listen address, "localhost" or a loopback literal, with the listen
/// port. Listening on all addresses, any address literal with the port; a name only when it is localhost.
bool is_own_host(std::string_view host, const ListenPoint& listen);

/// The Claude Desktop routes check a gateway token of their own and keep their browser-facing behaviour.
bool is_token_checked_path(std::string_view path);

/// The refusal of a request by its head, before a byte of its body is read: 403 for another site's
/// request or a Host that is not ours, 413 for more content codings than a client stacks.
std::optional<RequestRefusal> check_request_head(std::string_view path, const net::HttpHeaders& headers,
                                                 const ListenPoint& listen);

/// A response header the proxy never hands back: the upstream's `Access-Control-*`, which would let a page
/// read what it must not.
bool is_withheld_response_header(std::string_view name);

}  // namespace quilvane::proxy
