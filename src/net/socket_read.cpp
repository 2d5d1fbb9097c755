#include "net/socket_read.h"

#include <algorithm>
#include <memory>

#include <boost/asio/error.hpp>

namespace quilvane::net {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

constexpr std::size_t kScratchSize = 64 * 1024;

/// The room a read lands in when `input` has none to spare, one for each thread: it is used only between a
/// read and the copy after it, with no wait between, so that no two reads share it.
char* scratch() {
  thread_local const std::unique_ptr<char[]> room = std::make_unique_for_overwrite<char[]>(kScratchSize);
  return room.get();
}

}  // namespace

Task<std::pair<error_code, std::size_t>> read_what_came(asio::ip::tcp::socket& socket, std::string& input,
                                                        std::size_t most, bool& ready) {
  error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  while (!error) {
    if (!ready) {
      error = co_await await_callback<error_code>(
          [&](auto done) { socket.async_wait(asio::ip::tcp::socket::wait_read, done); });
      if (error) break;
      ready = true;
    }
    // Read where the input has room reserved for it (the rest of a body of known length), else into the
    // thread's room and copied: an input that grows by what came holds no room it does not fill.
    const std::size_t had = input.size();
    const bool in_place = input.capacity() - had >= std::min(most, kScratchSize);
    const std::size_t room = std::clamp<std::size_t>(in_place ? input.capacity() - had : kScratchSize, 1,
                                                     std::max<std::size_t>(most, 1));
    char* into = scratch();
    if (in_place) {
      // Left as it is rather than zeroed: the socket writes what is kept of it.
      input.resize_and_overwrite(had + room, [](char*, std::size_t size) { return size; });
      into = input.data() + had;
    }
    const std::size_t read = socket.read_some(asio::buffer(into, room), error);
    if (in_place) {
      input.resize(had + read);
    } else {
      input.append(into, read);
    }
    if (error == asio::error::would_block || error == asio::error::try_again) {
      // Woken with nothing to read: wait again.
      error = {};
      ready = false;
      continue;
    }
    // A read that filled its room may have left more behind; one that did not took all there was.
    ready = !error && read == room;
    co_return std::pair{error, read};
  }
  co_return std::pair{error, std::size_t{0}};
}

}  // namespace quilvane::net
