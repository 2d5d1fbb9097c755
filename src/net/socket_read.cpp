#include "net/socket_read.h"

#include <algorithm>

#include <boost/asio/error.hpp>

namespace quilvane::net {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

Task<std::pair<error_code, std::size_t>> read_what_came(asio::ip::tcp::socket& socket, std::string& input,
                                                        std::size_t most) {
  error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  bool waited = false;
  while (!error) {
    const std::size_t ready = socket.available(error);
    if (error) break;
    if (ready == 0 && !waited) {
      error = co_await await_callback<error_code>(
          [&](auto done) { socket.async_wait(asio::ip::tcp::socket::wait_read, done); });
      waited = true;
      continue;
    }
    // Nothing waiting on a readable socket is its end, which a read of one byte reports.
    const std::size_t room = std::clamp<std::size_t>(ready, 1, most);
    const std::size_t had = input.size();
    // Left as it is rather than zeroed: the socket writes what is kept of it.
    input.resize_and_overwrite(had + room, [](char*, std::size_t size) { return size; });
    const std::size_t read = socket.read_some(asio::buffer(input.data() + had, room), error);
    input.resize(had + read);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      error = {};
      waited = false;
      continue;
    }
    co_return std::pair{error, read};
  }
  co_return std::pair{error, std::size_t{0}};
}

}  // namespace quilvane::net
