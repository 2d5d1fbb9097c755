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
/// with 2 KB of room in its frame alone, so that a connection that is silent for a long time (a slow
/// stream, a client whose request is on its way) holds no read buffer. `ready` says that the socket has
/// bytes to read (the read before filled its room), so that it is read at once, and is left saying so for
/// the next read: a socket is never asked first how many bytes came. Nothing read and no error at the end;
/// the end of the stream is `eof`. The socket is made non-blocking.
Task<std::pair<boost::system::error_code, std::size_t>> read_what_came(boost::asio::ip::tcp::socket& socket,
                                                                       std::string& input, std::size_t most,
                                                                       bool& ready);

}  // namespace quilvane::net
