#include "net/raw_stream.h"

#include <algorithm>
#include <vector>

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace quilvane::net::raw {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

Task<error_code> write_gathered(tcp::socket& socket, std::span<const asio::const_buffer> bytes) {
  error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (error) co_return error;
  std::vector<iovec> pieces;
  pieces.reserve(bytes.size());
  for (const auto& piece : bytes)
    if (piece.size() > 0) pieces.push_back({const_cast<void*>(piece.data()), piece.size()});
  std::size_t next = 0;
  while (next < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + next;
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - next, IOV_MAX);
    const ssize_t sent = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        co_return error_code(errno, boost::system::system_category());
      error = co_await await_callback<error_code>(
          [&](auto done) { socket.async_wait(tcp::socket::wait_write, done); });
      if (error) co_return error;
      continue;
    }
    for (auto left = static_cast<std::size_t>(sent); left > 0;) {
      iovec& piece = pieces[next];
      if (left < piece.iov_len) {
        piece.iov_base = static_cast<char*>(piece.iov_base) + left;
        piece.iov_len -= left;
        break;
      }
      left -= piece.iov_len;
      ++next;
    }
  }
  co_return error_code();
}

}  // namespace quilvane::net::raw
