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

Task<error_code> write_gathered(tcp::socket& socket, std::span<const iovec> bytes) {
  error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (error) co_return error;
  // What is left to send: the caller's pieces, until a write ends inside one; then a copy of the rest, its
  // first piece cut to what is left of it.
  std::span<const iovec> left = bytes;
  std::vector<iovec> rest;
  bool copied = false;
  while (!left.empty()) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(left.data());
    message.msg_iovlen = std::min<std::size_t>(left.size(), IOV_MAX);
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
    std::size_t whole = 0;
    auto part = static_cast<std::size_t>(sent);
    while (whole < left.size() && part >= left[whole].iov_len) part -= left[whole++].iov_len;
    if (part == 0) {
      left = left.subspan(whole);
      continue;
    }
    if (copied) {
      // A later write ended inside a piece of the copy: what went is dropped from it in place.
      rest.erase(rest.begin(),
                 rest.begin() + (left.data() - rest.data()) + static_cast<std::ptrdiff_t>(whole));
    } else {
      rest.assign(left.begin() + static_cast<std::ptrdiff_t>(whole), left.end());
      copied = true;
    }
    rest.front().iov_base = static_cast<char*>(rest.front().iov_base) + part;
    rest.front().iov_len -= part;
    left = rest;
  }
  co_return error_code();
}

}  // namespace quilvane::net::raw
