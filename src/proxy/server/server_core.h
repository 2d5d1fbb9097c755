// The listener's state, shared by the files that accept connections, read requests and answer them: the
// connections waiting for their next request, the budget of request bodies held at once, and the refusals
// of clients turned away.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "base/async.h"
#include "base/log.h"
#include "proxy/handlers/error_reply.h"
#include "proxy/server/answer_writing.h"
#include "proxy/server/peer_owner.h"
#include "proxy/server/proxy_server.h"
#include "proxy/server/request_reader.h"

namespace quilvane::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

/// The most one read of a request takes, when that much has come. The reader moves the body out of the input
/// as it comes, so an input that grew by itself would stay small and a 200 KB body would take four hundred
/// reads.
constexpr std::size_t kReadRoom = 64 * 1024;
/// The most a read of a request's head takes: the head and, for most requests, the whole body. What it takes
/// of a body is copied into it; the rest of a larger one is read straight into its place.
constexpr std::size_t kHeadRoom = 16 * 1024;
/// How long the proxy has no request in progress before its free heap goes back to the kernel.
constexpr std::chrono::seconds kTrimAfterQuiet{2};
/// A chunked body takes its room from the budget this much at a time.
constexpr std::size_t kChunkedBudgetStep = 4 << 20;
/// A body that may pass those waiting for room, as long as it fits.
constexpr std::size_t kSmallBody = 1 << 20;
/// How long a refused client has to read its answer, and how much of what it sent is read meanwhile, so
/// that a reset does not overtake the answer.
constexpr std::chrono::seconds kRefusalLinger{1};
constexpr std::size_t kRefusalDrain = 256 * 1024;
constexpr std::size_t kMaxStrangersLingering = 256;
/// How often at most the accept loop logs that it can't accept, or that it refused another account.
constexpr std::chrono::seconds kAcceptLogInterval{60};

struct ProxyServer::Core : std::enable_shared_from_this<ProxyServer::Core> {
  struct Connection {
    explicit Connection(tcp::socket opened) : socket(std::move(opened)) {}
    tcp::socket socket;
    /// Its place among the connections that wait for their next request after a complete exchange, while
    /// they do.
    std::optional<std::list<Connection*>::iterator> waiting;
    /// Part of an answer is out, so a failure can only cut the connection.
    bool answering = false;
    /// The socket has bytes to read without a wait (see `net::read_what_came`).
    bool readable = false;
    /// No byte of its next request has come: a stop closes it rather than wait for one.
    bool idle = true;
    /// Its place among the open connections.
    std::list<Connection*>::iterator open_at;
  };

  /// A read that the time limit or an eviction may end.
  enum class ReadEnd { Data, Closed, TimedOut, Failed };

  ProxyConfig config;
  ProxyContext context;
  ProxyLimits limits;
  ListenPoint listen;
  std::size_t max_connections = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
  bool accepting = false;
  bool loop_running = false;
  /// Resumes a stop that waits for the accept loop to end.
  std::function<void()> on_loop_end;

  std::size_t open_connections = 0;
  /// Every connection being served. A listener that stops serves none of them past the answer in flight.
  std::list<Connection*> open;
  /// Closes the connections that wait for a request with nothing of it come; the others end after their
  /// answer, since the listener no longer serves them.
  void close_idle_connections() {
    for (Connection* connection : open) {
      error_code error;
      if (!connection->idle || (connection->socket.available(error) > 0 && !error)) continue;
      connection->socket.close(error);
    }
  }
  /// Requests being served, and the timer that gives memory back once there are none for a while: idle
  /// keep-alive connections hold none of it.
  std::size_t requests = 0;
  std::optional<asio::steady_timer> trim_timer;
  void request_ended() {
    if (--requests > 0) return;
    if (!trim_timer) trim_timer.emplace(io_context());
    trim_timer->expires_after(kTrimAfterQuiet);
    trim_timer->async_wait([weak = weak_from_this()](error_code error) {
      const auto self = weak.lock();
      if (error || !self || self->requests > 0) return;
      // What a burst freed is kept for the next one (see below) until the burst is over.
      post_blocking([] { malloc_trim(0); });
    });
  }
  /// Those idle after a complete exchange, with no byte of their next request come, longest first: the only
  /// ones a new client may displace. A connection that has not yet sent its first request is never among
  /// them: in a burst, the proxy accepts it a moment before its request arrives.
  std::list<Connection*> waiting;
  /// Bytes of request bodies held, and the requests that wait for room.
  std::size_t body_bytes = 0;
  struct BodyWaiter {
    std::size_t bytes;
    std::function<void()> resume;
  };
  std::list<BodyWaiter> body_waiters;

  std::chrono::steady_clock::time_point last_accept_log{};
  std::size_t unlogged_accept_errors = 0;

  /// A descriptor held back for the moment the process has no other: it is given up to accept the client
  /// that finds none, so that the client is answered 503 rather than left unaccepted, and taken again once
  /// that answer is done.
  int reserve_fd = -1;
  void hold_reserve() {
    if (reserve_fd < 0) reserve_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  void give_up_reserve() {
    if (reserve_fd >= 0) ::close(std::exchange(reserve_fd, -1));
  }
  ~Core() { give_up_reserve(); }

  Task<> accept_loop();
  Task<> serve_connection(tcp::socket socket);
  Task<> serve(Connection& connection);
  /// Waits for the socket, or reads at most `most` bytes onto `input`, within `limit`.
  Task<ReadEnd> read_more(Connection& connection, std::string& input, std::chrono::milliseconds limit,
                          bool wait_only, std::size_t most = kReadRoom);

  void start_waiting(Connection& connection) {
    if (!connection.waiting) connection.waiting = waiting.insert(waiting.end(), &connection);
  }
  void stop_waiting(Connection& connection) {
    if (connection.waiting) waiting.erase(*std::exchange(connection.waiting, std::nullopt));
  }
  /// Closes the connection that has been idle longest after an exchange and has no request on its way; false
  /// when none is so idle. One whose next request sits unread in its socket is about to be served: it leaves
  /// the list, and is never closed without an answer.
  bool evict_oldest_waiting() {
    while (!waiting.empty()) {
      Connection* oldest = waiting.front();
      stop_waiting(*oldest);
      error_code error;
      if (oldest->socket.available(error) > 0 && !error) continue;
      oldest->socket.close(error);
      return true;
    }
    return false;
  }

  /// Answers a client that is turned away, and closes once it has had a moment to read that. Each one holds
  /// its descriptor and a small buffer for a second at most, so every client past the bound is told.
  Task<> refuse_connection(tcp::socket& socket, const ProxyResponse& reply, bool linger = true) {
    if (co_await write_all(
            socket, response_head(reply, false, Framing::Length, reply.body.size(), true) + reply.body) &&
        linger) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      // Reading what the client sent, until it closes, keeps a reset from overtaking the answer.
      asio::steady_timer timer(io_context());
      timer.expires_after(kRefusalLinger);
      auto finished = std::make_shared<bool>(false);
      timer.async_wait([finished, socket = &socket](error_code error) {
        error_code ignored;
        if (!error && !*finished) socket->cancel(ignored);
      });
      std::array<char, 4096> sink;
      for (std::size_t drained = 0; drained < kRefusalDrain;) {
        const auto [error, read] = co_await await_callback<std::pair<error_code, std::size_t>>(
            [&](auto done) { socket.async_read_some(asio::buffer(sink), done); });
        if (error) break;
        drained += read;
      }
      *finished = true;
      timer.cancel();
    } else {
      // What came already is read, so that closing does not reset the connection under the answer.
      error_code error;
      std::array<char, 4096> sink;
      for (std::size_t drained = 0; drained < kRefusalDrain && socket.available(error) > 0 && !error;)
        drained += socket.read_some(asio::buffer(sink), error);
    }
    error_code ignored;
    socket.close(ignored);
  }

  Task<> refuse_busy(tcp::socket socket, bool on_reserve = false) {
    auto self = shared_from_this();
    ProxyResponse reply = refusal_reply({503, "Too many connections to the proxy; try again shortly"});
    reply.headers.push_back({"retry-after", "1"});
    // On the reserve descriptor there is no moment to linger: the next client may need it.
    co_await refuse_connection(socket, reply, !on_reserve);
    if (on_reserve) {
      error_code ignored;
      socket.close(ignored);
      hold_reserve();
    }
  }

  /// Another account's connections wait for their client to read the refusal only so many at once: a
  /// flood of them must not take the descriptors the user's own connections need.
  std::size_t strangers_lingering = 0;
  Task<> refuse_stranger(tcp::socket socket) {
    auto self = shared_from_this();
    const bool linger = strangers_lingering < kMaxStrangersLingering;
    strangers_lingering += linger;
    co_await refuse_connection(
        socket, refusal_reply({403, "Refused: the connection comes from another user of this machine"}),
        linger);
    strangers_lingering -= linger;
  }

  /// Refusals of other accounts are logged once a minute at most, so that none can fill the log.
  std::chrono::steady_clock::time_point last_stranger_log{};
  std::size_t unlogged_strangers = 0;
  void note_stranger(uid_t uid) {
    const auto now = std::chrono::steady_clock::now();
    if (last_stranger_log != std::chrono::steady_clock::time_point{} &&
        now - last_stranger_log < kAcceptLogInterval) {
      ++unlogged_strangers;
      return;
    }
    log::warn(
        "[{}] refused a connection from user {} of this machine ({} more refused since the last report)",
        "SRV-007", uid, std::exchange(unlogged_strangers, 0));
    last_stranger_log = now;
  }

  /// Whether the account that opened the connection is the one the proxy runs as. Asked once, when the
  /// connection is accepted; a client on another host (the proxy listening beyond the loopback) has no
  /// socket here and is let through as before.
  bool unknown_owner_logged = false;
  bool caller_is_ours(const tcp::socket& socket) {
    error_code error;
    const auto local = socket.local_endpoint(error);
    if (error) return false;
    const auto remote = socket.remote_endpoint(error);
    if (error) return false;
    const PeerOwner owner = owner_of_peer(local, remote);
    switch (owner.kind) {
      case PeerOwner::Kind::Found:
        if (owner.uid == ::geteuid()) return true;
        note_stranger(owner.uid);
        return false;
      case PeerOwner::Kind::NotHere:
        // From this machine, yet no socket has that end: gone already, or hidden from us.
        return !is_from_this_machine(local, remote);
      case PeerOwner::Kind::Unknown:
        if (!std::exchange(unknown_owner_logged, true)) {
          log::error(
              "[{}] the kernel's socket diagnostics do not answer: the proxy cannot tell which user "
              "connects to it, and serves every local connection",
              "SRV-007");
        }
        return true;
    }
    return false;
  }

  void note_accept_error(std::string_view reason) {
    const auto now = std::chrono::steady_clock::now();
    if (last_accept_log != std::chrono::steady_clock::time_point{} &&
        now - last_accept_log < kAcceptLogInterval) {
      ++unlogged_accept_errors;
      return;
    }
    log::error("[{}] accept 失败: {} ({} more since the last report)", "SRV-005", reason,
               std::exchange(unlogged_accept_errors, 0));
    last_accept_log = now;
  }

  bool body_fits(std::size_t bytes) const {
    return body_bytes <= limits.body_budget && bytes <= limits.body_budget - body_bytes;
  }

  /// Takes room for a body of `bytes`, waiting while other bodies hold it. A waiter is handed its room
  /// as it is woken, so nobody who comes meanwhile can take it; only an ordinary request's small body may
  /// pass the queue while it fits.
  Task<> reserve_body(std::size_t bytes) {
    if ((body_waiters.empty() || bytes <= kSmallBody) && body_fits(bytes)) {
      body_bytes += bytes;
      co_return;
    }
    co_await await_callback([&](auto done) { body_waiters.push_back({bytes, done}); });
  }

  bool try_reserve_body(std::size_t bytes) {
    if (!body_fits(bytes)) return false;
    body_bytes += bytes;
    return true;
  }

  void release_body(std::size_t bytes) {
    body_bytes -= bytes;
    // Those that now fit, first come first, are handed their room and woken.
    while (!body_waiters.empty() && body_fits(body_waiters.front().bytes)) {
      body_bytes += body_waiters.front().bytes;
      post_io(std::move(body_waiters.front().resume));
      body_waiters.pop_front();
    }
  }

  class BodyHold {
   public:
    explicit BodyHold(Core& core) : core_(core) {}
    ~BodyHold() { release(); }
    BodyHold(const BodyHold&) = delete;
    void add(std::size_t bytes) { bytes_ += bytes; }
    std::size_t bytes() const { return bytes_; }
    void release() { core_.release_body(std::exchange(bytes_, 0)); }

   private:
    Core& core_;
    std::size_t bytes_ = 0;
  };

  // One exchange of `serve`, each false where the connection ends: the head read and checked, the body read
  // within the budget of bodies held at once, and the request answered.
  Task<bool> read_head(Connection& connection, RequestReader& reader, std::string& input, bool first);
  Task<bool> read_body(Connection& connection, RequestReader& reader, BodyHold& hold, std::string& input);
  Task<bool> answer(Connection& connection, ProxyRequest request, BodyHold& hold, bool keep_alive);
  Task<> refuse(tcp::socket& socket, const RequestRefusal& refusal);
};

}  // namespace quilvane::proxy
