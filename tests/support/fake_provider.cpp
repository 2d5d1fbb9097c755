/*
 * Runs a small HTTP/1.1 server on the loopback interface that records each request and plays back
 * the reply its handler chooses, including stalls, slow chunks and a body cut short. One thread
 * accepts connections and starts a thread for each, which serves requests until the peer leaves,
 * the reply ends the connection or the server stops. These threads share one State, kept alive by
 * shared pointers. Destruction raises the stop flag, wakes stalled replies and joins the threads
 * before it closes the sockets.
 */
#include "support/fake_provider.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilvane::test {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has left
    // into an error; otherwise SIGPIPE could end the test process.
    const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

int listen_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The port stays 0, so the system picks a free one, which getsockname then reads back for the
  // caller. The caller owns the returned descriptor.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0)
    throw std::runtime_error("the fake provider cannot listen");
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

std::optional<std::string> ProviderRequest::header(std::string_view name) const {
  // When a name occurs more than once, the first value wins.
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

ProviderReply ProviderReply::json(unsigned status, std::string body) {
  ProviderReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

ProviderReply ProviderReply::sse(std::vector<std::string> events) {
  ProviderReply reply;
  reply.headers = {{"content-type", "text/event-stream"}};
  // A blank line ends an event. As each event becomes a chunk of its own, it is also sent on its
  // own.
  for (auto& event : events) reply.chunks.push_back(std::move(event) + "\n\n");
  return reply;
}

struct FakeProvider::State {
  Handler handler;
  int listener = -1;
  std::atomic<bool> stopping{false};
  // Guards requests, connections and sockets. The stop flag is atomic because the polling loops
  // read it without this lock.
  mutable std::mutex mutex;
  std::condition_variable stopped;
  std::vector<ProviderRequest> requests;
  std::vector<std::thread> connections;
  std::vector<int> sockets;

  void wait_for_stop() {
    std::unique_lock lock(mutex);
    // The predicate covers a stop that came before the wait, as well as spurious wake-ups.
    stopped.wait(lock, [&] { return stopping.load(); });
  }

  /// Reads until `buffer` holds `size` bytes; false when the peer left or the server stops.
  bool fill(int fd, std::string& buffer, std::size_t size) {
    char chunk[16384];
    while (buffer.size() < size) {
      pollfd watch{fd, POLLIN, 0};
      // The timeout lets an idle connection notice the stop flag within about 100 ms.
      if (::poll(&watch, 1, 100) == 0) {
        if (stopping) return false;
        continue;
      }
      const auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      // May bring in more than was asked for; the surplus stays in the buffer for the body or the
      // next request.
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  void serve(int fd) {
    std::string buffer;
    for (;;) {
      std::size_t end;
      // Asking for one byte more than is held makes fill wait for new data, after which the search
      // is repeated.
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
        if (!fill(fd, buffer, buffer.size() + 1)) return;
      ProviderRequest request;
      const std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const auto first = request_line.find(' ');
      const auto second = request_line.find(' ', first + 1);
      request.method = request_line.substr(0, first);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 6 - 3 - 1 = 2
      // characters from position 4.
      request.target = request_line.substr(first + 1, second - first - 1);
      std::size_t length = 0;
      while (line_end != std::string::npos && line_end < head.size()) {
        const auto start = line_end + 2;
        line_end = head.find("\r\n", start);
        const auto line =
            head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        request.headers.emplace_back(line.substr(0, colon), value);
        if (same_name(line.substr(0, colon), "content-length")) length = std::stoul(value);
      }
      if (!fill(fd, buffer, length)) return;
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        // Recorded before the handler runs, so a test can see a request whose reply stalls. The
        // handler is called without the lock and possibly from several connections at once, so it
        // must guard what it shares.
        const std::scoped_lock lock(mutex);
        requests.push_back(request);
      }
      const ProviderReply reply = handler(request);
      if (reply.stall) {
        wait_for_stop();
        return;
      }
      std::string out = fmt::format("HTTP/1.1 {} Fake\r\n", reply.status);
      for (const auto& [name, value] : reply.headers) out += fmt::format("{}: {}\r\n", name, value);
      // A head that promises a body and then stalls promises one of no known length.
      if (reply.chunks.empty() && !reply.stall_after_head) {
        out += fmt::format("content-length: {}\r\n\r\n", reply.body.size());
      } else {
        out += "transfer-encoding: chunked\r\n\r\n";
      }
      if (reply.stall_after_head) {
        write_all(fd, out);
        wait_for_stop();
        return;
      }
      if (reply.chunks.empty()) {
        out += reply.body;
        if (!write_all(fd, out)) return;
        // The connection stays open, and the loop waits for the next request on it.
        continue;
      }
      if (!write_all(fd, out)) return;
      for (const auto& chunk : reply.chunks) {
        // Comparing addresses finds the first chunk, so the gap falls between chunks and not
        // before them.
        if (reply.chunk_gap.count() > 0 && &chunk != &reply.chunks.front())
          std::this_thread::sleep_for(reply.chunk_gap);
        // The size is written in hex, so ten bytes get "a". A chunk must not be empty, since size
        // 0 would end the body.
        if (!write_all(fd, fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk))) return;
      }
      if (reply.stall_after_chunks) {
        wait_for_stop();
        return;
      }
      // Leaving without the closing zero chunk lets the client see the connection end in the
      // middle of a body.
      if (reply.cut_after_chunks) return;
      if (!write_all(fd, "0\r\n\r\n")) return;
    }
  }
};

FakeProvider::FakeProvider(ProviderReply reply)
    : FakeProvider([reply = std::move(reply)](const ProviderRequest&) { return reply; }) {}

FakeProvider::FakeProvider(Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  // Listening starts before the constructor returns, so a client can connect right away, even
  // before the thread first polls.
  state_->listener = listen_socket(port_);
  acceptor_ = std::thread([state = state_] {
    for (;;) {
      pollfd watch{state->listener, POLLIN, 0};
      if (::poll(&watch, 1, 50) == 0) {
        if (state->stopping) return;
        continue;
      }
      const int fd = ::accept(state->listener, nullptr, nullptr);
      if (fd < 0) return;
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      const std::scoped_lock lock(state->mutex);
      state->sockets.push_back(fd);
      state->connections.emplace_back([state, fd] {
        // The socket is shut down but not closed here. Its number stays taken until the destructor
        // closes it, so it cannot be reused and then closed by mistake.
        state->serve(fd);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  });
}

FakeProvider::~FakeProvider() {
  {
    const std::scoped_lock lock(state_->mutex);
    // Set under the mutex so that a stalled reply cannot check the flag, miss the notification and
    // then wait for good.
    state_->stopping = true;
  }
  state_->stopped.notify_all();
  // Joined first, so that no connection is added after the list is taken below.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    const std::scoped_lock lock(state_->mutex);
    // The threads are joined outside the lock, because one of them may still need it to record a
    // request.
    connections.swap(state_->connections);
  }
  for (auto& connection : connections) connection.join();
  for (const int fd : state_->sockets) ::close(fd);
  ::close(state_->listener);
}

std::string FakeProvider::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<ProviderRequest> FakeProvider::requests() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->requests;
}

std::size_t FakeProvider::request_count() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->requests.size();
}

std::uint16_t FakeProvider::refused_port() {
  std::uint16_t port = 0;
  // Binds a port and gives it up at once, so connecting to it is refused as long as nothing else
  // takes it.
  const int fd = listen_socket(port);
  ::close(fd);
  return port;
}

}  // namespace quilvane::test
