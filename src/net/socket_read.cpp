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

/// The room a wait lands its first bytes in, in the waiting frame: a reactor read ends the wait, where a
/// wait for readiness alone re-arms the socket's registration (an `epoll_ctl`) each time it begins. A read
/// that takes less than this leaves the reactor knowing the socket is empty, so the next one waits without
/// a system call.
constexpr std::size_t kLandingSize = 2048;

Task<std::pair<error_code, std::size_t>> receive_when_it_comes(asio::ip::tcp::socket& socket,
                                                               std::string& input, std::size_t most) {
  char landing[kLandingSize];
  const std::size_t room = std::clamp<std::size_t>(most, 1, kLandingSize);
  const auto [error, read] = co_await await_callback<std::pair<error_code, std::size_t>>(
      [&](auto done) { socket.async_receive(asio::buffer(landing, room), done); });
  input.append(landing, read);
  co_return std::pair{error, read};
}

}  // namespace

Task<std::pair<error_code, std::size_t>> read_what_came(asio::ip::tcp::socket& socket, std::string& input,
                                                        std::size_t most, bool& ready) {
  error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  while (!error) {
    if (!ready) {
      // A read that filled the landing may have left more behind.
      const auto [landed_error, landed] = co_await receive_when_it_comes(socket, input, most);
      ready = !landed_error && landed == std::clamp<std::size_t>(most, 1, kLandingSize);
      co_return std::pair{landed_error, landed};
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
