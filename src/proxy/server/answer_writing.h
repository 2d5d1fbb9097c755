// Writing the proxy's answer to its client: the head, a body whole or a stream chunk by chunk, and the watch
// for a client that hangs up while its request is served. A stream's next chunk is asked of the upstream
// only once the last is on the wire, by the connection's task, which holds no thread while it waits.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/async.h"
#include "proxy/server/http_exchange.h"

namespace quilvane::proxy {

/// How an answer's body is framed: by its length, in chunks, or not at all when it has none.
enum class Framing { Length, Chunked, None };

/// An answer of this status has no body, whatever its upstream sent: a 1xx, a 204 or a 304.
bool status_has_no_body(unsigned status);

std::string response_head(const ProxyResponse& response, bool keep_alive, Framing framing, std::size_t length,
                          bool withhold_cors);

Task<bool> write_all(boost::asio::ip::tcp::socket& socket, std::string_view bytes);
/// The pieces in order, in one gathering write.
Task<bool> write_all(boost::asio::ip::tcp::socket& socket, std::string_view first, std::string_view second,
                     std::string_view third = {});

/// Writes the answer. A stream goes out chunk by chunk, each pulled only after the last is on the wire, so
/// a slow reader slows the upstream instead of filling memory. False when the connection can't go on.
Task<bool> write_response(boost::asio::ip::tcp::socket& socket, ProxyResponse response, bool head_only,
                          bool keep_alive, bool withhold_cors = true);

/// Watches for the client hanging up while its request is served, and then cancels the request's upstream.
/// A peek leaves the bytes of a pipelined next request for the next read.
Task<> watch_for_hang_up(boost::asio::ip::tcp::socket& socket, std::shared_ptr<std::stop_source> gone,
                         std::shared_ptr<bool> answered);

}  // namespace quilvane::proxy
