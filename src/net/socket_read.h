// Reading a plain socket without holding a buffer while nothing comes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/async.h"

namespace quilvane::net {

/// Appends what has arrived on `socket` to `input`, at most `most` bytes, waiting while nothing has. It waits
/// without room of its own and then reads what came, so that a connection that is silent for a long time (a
/// slow stream, a client whose request is on its way) holds no read buffer. `ready` says that the socket
/// has bytes to read (a wait for it just ended, or the read before filled its room), so that it is read
/// without a wait, and is left saying so for the next read: a socket is read only once it is known to have
/// bytes, and never asked first how many. Nothing read and no error at the end; the end of the stream is
/// `eof`. The socket is made non-blocking.
Task<std::pair<boost::system::error_code, std::size_t>> read_what_came(boost::asio::ip::tcp::socket& socket,
                                                                       std::string& input, std::size_t most,
                                                                       bool& ready);

}  // namespace quilvane::net
