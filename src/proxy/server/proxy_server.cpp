#include "proxy/server/proxy_server.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <list>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "net/global_client.h"
#include "net/socket_read.h"
#include "platform/process.h"
#include "proxy/handlers/error_reply.h"
#include "proxy/server/peer_owner.h"
#include "proxy/server/request_guard.h"
#include "proxy/server/request_reader.h"
#include "proxy/server/router.h"

namespace quilvane::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

/// The most one read of a request takes, when that much has come. The reader moves the body out of the input
/// as it comes, so an input that grew by itself would stay small and a 200 KB body would take four hundred
/// reads.
constexpr std::size_t kReadRoom = 64 * 1024;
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

/// How an answer's body is framed: by its length, in chunks, or not at all when it has none.
enum class Framing { Length, Chunked, None };

/// An answer of this status has no body, whatever its upstream sent: a 1xx, a 204 or a 304.
bool status_has_no_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

std::string response_head(const ProxyResponse& response, bool keep_alive, Framing framing, std::size_t length,
                          bool withhold_cors) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                  std::string_view(http::obsolete_reason(static_cast<http::status>(response.status))));
  for (const auto& header : response.headers) {
    if (is_one_of(ascii_lower(header.name),
                  {"content-length", "transfer-encoding", "connection", "keep-alive"})) {
      continue;
    }
    if (withhold_cors && is_withheld_response_header(header.name)) continue;
    head += fmt::format("{}: {}\r\n", header.name, header.value);
  }
  if (framing == Framing::Chunked) head += "transfer-encoding: chunked\r\n";
  if (framing == Framing::Length) head += fmt::format("content-length: {}\r\n", length);
  if (!keep_alive) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

Task<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  const auto [error, written] = co_await await_callback<std::pair<error_code, std::size_t>>(
      [&](auto done) { asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), done); });
  (void)written;
  co_return !error;
}

/// The pieces in order, in one gathering write.
Task<bool> write_all(tcp::socket& socket, std::string_view first, std::string_view second,
                     std::string_view third = {}) {
  const std::array<asio::const_buffer, 3> pieces{asio::buffer(first.data(), first.size()),
                                                 asio::buffer(second.data(), second.size()),
                                                 asio::buffer(third.data(), third.size())};
  const auto [error, written] = co_await await_callback<std::pair<error_code, std::size_t>>(
      [&](auto done) { asio::async_write(socket, pieces, done); });
  (void)written;
  co_return !error;
}

/// Writes the answer. A stream goes out chunk by chunk, each pulled only after the last is on the wire, so
/// a slow reader slows the upstream instead of filling memory. False when the connection can't go on.
Task<bool> write_response(tcp::socket& socket, ProxyResponse response, bool head_only, bool keep_alive,
                          bool withhold_cors = true) {
  // An answer with no body (a 204's, a 304's, a HEAD's of a stream) goes out as its head alone, saying no
  // length and no chunks: any byte after it would be read as the next answer. A 204's or 304's stream is
  // read to its end and let go, so that its request is recorded as it ended; a HEAD's is dropped, which
  // cancels its upstream. A HEAD's of a whole body says the length a GET would have, where that is known.
  // A HEAD's answer with no length of its upstream's (a chunked resource) says none either.
  const bool head_of_unknown_length =
      head_only && !response.stream && response.body.empty() && !response.head_length;
  if (status_has_no_body(response.status) || (head_only && response.stream) || head_of_unknown_length) {
    if (!co_await write_all(socket, response_head(response, keep_alive, Framing::None, 0, withhold_cors)))
      co_return false;
    if (response.stream && !head_only) {
      for (;;) {
        auto chunk = co_await response.stream->next();
        if (!chunk || !*chunk) break;
      }
    }
    co_return keep_alive;
  }
  if (!response.stream) {
    const std::size_t length =
        head_only && response.head_length ? *response.head_length : response.body.size();
    const std::string head = response_head(response, keep_alive, Framing::Length, length, withhold_cors);
    if (!co_await write_all(socket, head, head_only ? std::string_view() : response.body)) co_return false;
    co_return keep_alive;
  }
  if (!co_await write_all(socket, response_head(response, keep_alive, Framing::Chunked, 0, withhold_cors)))
    co_return false;
  for (;;) {
    auto chunk = co_await response.stream->next();
    if (!chunk) {
      // The head is out, so the status can't change: cut the connection so the client sees a broken
      // stream rather than a complete one.
      log::warn("[ProxyServer] 上游流中断: {}", chunk.error());
      co_return false;
    }
    if (!*chunk) break;
    if ((*chunk)->empty()) continue;
    const std::string size_line = fmt::format("{:x}\r\n", (*chunk)->size());
    if (!co_await write_all(socket, size_line, **chunk, "\r\n"))
      co_return false;  // The client left; dropping the stream cancels.
  }
  co_return co_await write_all(socket, "0\r\n\r\n") && keep_alive;
}

/// Watches for the client hanging up while its request is served, and then cancels the request's upstream.
/// A peek leaves the bytes of a pipelined next request for the next read.
Task<> watch_for_hang_up(tcp::socket& socket, std::shared_ptr<std::stop_source> gone,
                         std::shared_ptr<bool> answered) {
  char byte = 0;
  const auto [error, peeked] = co_await await_callback<std::pair<error_code, std::size_t>>(
      [&](auto done) { socket.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek, done); });
  (void)peeked;
  if (*answered || error == asio::error::operation_aborted) co_return;
  if (error) gone->request_stop();
}

}  // namespace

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

Task<> ProxyServer::Core::accept_loop() {
  auto self = shared_from_this();
  while (accepting) {
    auto [error, socket] = co_await await_callback<std::pair<error_code, tcp::socket>>(
        [&](auto done) { acceptor->async_accept(done); });
    if (!accepting) break;
    if (error) {
      note_accept_error(error.message());
      const bool out_of_descriptors = error == asio::error::no_descriptors || error.value() == ENFILE;
      // Out of descriptors: an idle connection gives its own back; else the reserve takes the client in to
      // tell it so; else wait for one to end.
      if (out_of_descriptors && evict_oldest_waiting()) continue;
      if (out_of_descriptors && reserve_fd >= 0) {
        give_up_reserve();
        auto [again, refused] = co_await await_callback<std::pair<error_code, tcp::socket>>(
            [&](auto done) { acceptor->async_accept(done); });
        if (!again) {
          spawn(refuse_busy(std::move(refused), true));
          continue;
        }
        hold_reserve();
      }
      co_await sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Another account's connection neither counts nor displaces one of ours.
    if (!caller_is_ours(socket)) {
      spawn(refuse_stranger(std::move(socket)));
      continue;
    }
    if (open_connections >= max_connections && !evict_oldest_waiting()) {
      note_accept_error(fmt::format("{} connections open, every one busy", open_connections));
      spawn(refuse_busy(std::move(socket)));
      continue;
    }
    ++open_connections;
    spawn(serve_connection(std::move(socket)));
  }
  error_code ignored;
  acceptor->close(ignored);
  loop_running = false;
  context.services.status->mark_stopped();
  if (auto resume = std::exchange(on_loop_end, nullptr)) resume();
}

Task<ProxyServer::Core::ReadEnd> ProxyServer::Core::read_more(Connection& connection, std::string& input,
                                                              std::chrono::milliseconds limit, bool wait_only,
                                                              std::size_t most) {
  struct Watch {
    bool finished = false;
    bool expired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(io_context());
  timer.expires_after(limit);
  timer.async_wait([watch, socket = &connection.socket](error_code error) {
    if (error || watch->finished) return;
    watch->expired = true;
    error_code ignored;
    socket->cancel(ignored);
  });
  error_code error;
  std::size_t read = 0;
  if (wait_only) {
    // Waiting for a client's next request holds no buffer.
    error = co_await await_callback<error_code>(
        [&](auto done) { connection.socket.async_wait(tcp::socket::wait_read, done); });
    connection.readable = !error;
  } else {
    // A crowd of clients whose requests are on their way holds no read room each.
    std::tie(error, read) = co_await net::read_what_came(connection.socket, input, most, connection.readable);
  }
  watch->finished = true;
  timer.cancel();
  if (watch->expired) co_return ReadEnd::TimedOut;
  if (read > 0 || (wait_only && !error)) co_return ReadEnd::Data;
  if (error == asio::error::eof || error == asio::error::connection_reset ||
      error == asio::error::operation_aborted || error == asio::error::bad_descriptor) {
    co_return ReadEnd::Closed;
  }
  log::debug("[{}] connection error: {}", "SRV-006", error.message());
  co_return ReadEnd::Failed;
}

Task<> ProxyServer::Core::serve_connection(tcp::socket socket) {
  auto self = shared_from_this();
  Connection connection(std::move(socket));
  error_code ignored;
  connection.socket.set_option(tcp::no_delay(true), ignored);
  bool failed = false;
  try {
    co_await serve(connection);
  } catch (const std::exception& error) {
    log::error("[ProxyServer] request failed: {}", error.what());
    failed = true;
  } catch (...) {
    log::error("[ProxyServer] request failed");
    failed = true;
  }
  stop_waiting(connection);
  // Out of memory in the middle of a request, say: that request fails, the proxy goes on.
  if (failed && !connection.answering && connection.socket.is_open()) {
    co_await write_response(connection.socket, refusal_reply({500, "The proxy could not serve this request"}),
                            false, false);
  }
  connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection.socket.close(ignored);
  --open_connections;
}

Task<> ProxyServer::Core::serve(Connection& connection) {
  std::string input;
  net::OriginalHeaderCases cases;
  bool first = true;
  for (;;) {
    RequestReader reader;
    BodyHold hold(*this);
    if (!co_await read_head(connection, reader, input, first)) co_return;
    if (!co_await read_body(connection, reader, hold, input)) co_return;
    if (first) {
      cases = reader.header_cases();
      first = false;
    }
    const bool keep_alive = reader.keep_alive();
    ProxyRequest request = reader.take();
    // The read room goes while the request is answered, which for a stream may be minutes.
    if (input.empty()) input.shrink_to_fit();
    request.header_cases = cases;
    if (!co_await answer(connection, std::move(request), hold, keep_alive)) co_return;
  }
}

Task<> ProxyServer::Core::refuse(tcp::socket& socket, const RequestRefusal& refusal) {
  log::debug("[{}] request refused ({}): {}", "SRV-006", refusal.status, refusal.message);
  co_await write_response(socket, refusal_reply(refusal), false, false);
}

Task<bool> ProxyServer::Core::read_head(Connection& connection, RequestReader& reader, std::string& input,
                                        bool first) {
  // A connection idle after an exchange may be displaced by a newer client while the proxy is full, until the
  // first byte of its next request comes. While it waits it holds no buffer.
  if (input.empty()) input.shrink_to_fit();
  bool begun = !input.empty();
  if (!first && !begun) start_waiting(connection);
  auto deadline = std::chrono::steady_clock::now() + (begun ? limits.head_timeout : limits.idle_timeout);
  while (!reader.head_done() && !reader.refusal()) {
    if (!input.empty()) {
      input.erase(0, reader.put(input));
      if (reader.head_done() || reader.refusal()) break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const ReadEnd end =
        co_await read_more(connection, input, std::max(left, std::chrono::milliseconds(1)), !begun);
    if (end == ReadEnd::TimedOut && begun) {
      co_await refuse(connection.socket, {408, "The request head did not arrive in time"});
      co_return false;
    }
    if (end != ReadEnd::Data) co_return false;
    if (!begun) {
      stop_waiting(connection);
      begun = true;
      deadline = std::chrono::steady_clock::now() + limits.head_timeout;
    }
  }
  if (const auto& refusal = reader.refusal()) {
    co_await refuse(connection.socket, *refusal);
    co_return false;
  }
  if (const auto refusal = check_request_head(reader.request().path(), reader.request().headers, listen)) {
    co_await refuse(connection.socket, *refusal);
    co_return false;
  }
  co_return true;
}

Task<bool> ProxyServer::Core::read_body(Connection& connection, RequestReader& reader, BodyHold& hold,
                                        std::string& input) {
  tcp::socket& socket = connection.socket;
  if (const auto length = reader.content_length(); length && *length > 0 && !reader.done()) {
    const std::size_t bytes = std::min<std::size_t>(*length, limits.body_budget);
    co_await reserve_body(bytes);
    hold.add(bytes);
  }
  if (reader.expects_continue() && !reader.done() &&
      !co_await write_all(socket, "HTTP/1.1 100 Continue\r\n\r\n"))
    co_return false;
  auto pause_end = std::chrono::steady_clock::now() + limits.body_pause;
  while (!reader.done() && !reader.refusal()) {
    if (!input.empty()) {
      input.erase(0, reader.put(input));
      if (reader.chunked() && reader.request().body.size() > hold.bytes()) {
        const std::size_t step = std::min(kChunkedBudgetStep, limits.body_budget / 4);
        if (!try_reserve_body(step)) {
          co_await refuse(socket, {503, "The proxy holds too many request bodies; try again shortly"});
          co_return false;
        }
        hold.add(step);
      }
      if (reader.done() || reader.refusal()) break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(pause_end - std::chrono::steady_clock::now());
    // The rest of a body of announced length is read into the body itself, not copied there from the input.
    std::size_t body_left = 0;
    std::string* const room = input.empty() ? reader.body_room(body_left) : nullptr;
    const std::size_t had = room ? room->size() : 0;
    const ReadEnd end =
        co_await read_more(connection, room ? *room : input, std::max(left, std::chrono::milliseconds(1)),
                           false, room ? std::min(body_left, kReadRoom) : kReadRoom);
    if (room && room->size() > had) reader.body_arrived(room->size() - had);
    if (end == ReadEnd::TimedOut) {
      co_await refuse(socket, {408, "The request body stopped arriving"});
      co_return false;
    }
    pause_end = std::chrono::steady_clock::now() + limits.body_pause;
    if (end == ReadEnd::Closed) reader.put_eof();
    if (end != ReadEnd::Data && !reader.refusal()) co_return false;
  }
  if (const auto& refusal = reader.refusal()) {
    co_await refuse(socket, *refusal);
    co_return false;
  }
  co_return true;
}

Task<bool> ProxyServer::Core::answer(Connection& connection, ProxyRequest request, BodyHold& hold,
                                     bool keep_alive) {
  tcp::socket& socket = connection.socket;
  const bool head_only = request.method == "HEAD";
  const bool withhold_cors = !is_token_checked_path(request.path());
  auto gone = std::make_shared<std::stop_source>();
  auto answered = std::make_shared<bool>(false);
  request.client_gone = gone->get_token();
  spawn(watch_for_hang_up(socket, gone, answered));
  struct InFlight {
    Core& core;
    explicit InFlight(Core& of) : core(of) { ++core.requests; }
    ~InFlight() { core.request_ended(); }
  };
  std::optional<InFlight> in_flight(std::in_place, *this);
  ProxyResponse response = co_await dispatch_request(context, std::move(request));
  hold.release();
  connection.answering = true;
  const bool go_on =
      co_await write_response(socket, std::move(response), head_only, keep_alive, withhold_cors);
  in_flight.reset();
  connection.answering = false;
  *answered = true;
  error_code ignored;
  socket.cancel(ignored);
  co_return go_on && !gone->stop_requested();
}

namespace {

/// A request allocates and frees buffers of its own size, a few hundred kilobytes and up. Left to itself,
/// the allocator gives such memory back to the kernel at once (by unmapping it, or trimming the arena) and
/// faults it in page by page for the next request: a third of a 200 KB request's time. Blocks under 4 MiB
/// now come from the heap, and up to 16 MiB of free heap is kept for what comes next.
void keep_request_memory_for_the_next_request() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
  });
}

}  // namespace

ProxyServer::ProxyServer(ProxyConfig config, ProxyContext context, ProxyLimits limits)
    : core_(std::make_shared<Core>()) {
  keep_request_memory_for_the_next_request();
  if (!context.services.status) context.services.status = std::make_shared<StatusBoard>();
  core_->config = std::move(config);
  core_->context = std::move(context);
  core_->limits = limits;
}

ProxyServer::~ProxyServer() {
  // The accept loop holds the core; closing the acceptor lets it end on its own.
  post_io([core = core_] {
    core->accepting = false;
    if (core->acceptor) {
      error_code ignored;
      core->acceptor->close(ignored);
    }
  });
}

Task<Result<ProxyServerInfo, ProxyError>> ProxyServer::start() {
  Core& core = *core_;
  if (core.accepting || core.loop_running) co_return fail(ProxyError::make(ProxyError::Kind::AlreadyRunning));
  error_code error;
  const auto address = asio::ip::make_address(core.config.listen_address, error);
  if (error) {
    co_return fail(
        ProxyError::make(ProxyError::Kind::BindFailed, fmt::format("无效的地址: {}", error.message())));
  }
  auto acceptor = std::make_unique<tcp::acceptor>(io_context());
  const tcp::endpoint endpoint(address, core.config.listen_port);
  if (acceptor->open(endpoint.protocol(), error); !error) {
    acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    acceptor->bind(endpoint, error);
  }
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    ProxyError failed = ProxyError::make(ProxyError::Kind::BindFailed, error.message());
    failed.port_in_use = error == asio::error::address_in_use;
    co_return fail(std::move(failed));
  }
  const auto bound = acceptor->local_endpoint(error);
  if (error) co_return fail(ProxyError::make(ProxyError::Kind::BindFailed, error.message()));

  log::info("[{}] 代理服务器启动于 {}:{}", "SRV-001", bound.address().to_string(), bound.port());
  net::record_local_proxy_port(bound.port());
  core.acceptor = std::move(acceptor);
  core.listen = ListenPoint{core.config.listen_address, bound.port()};
  // The descriptors are raised to the hard limit whatever the bound.
  const std::size_t descriptors = raise_open_file_limit();
  core.max_connections = core.limits.max_connections ? core.limits.max_connections
                                                     : std::clamp<std::size_t>(descriptors / 4, 64, 4096);
  core.hold_reserve();
  core.accepting = true;
  core.loop_running = true;
  core.context.services.status->mark_running(core.config.listen_address, bound.port());
  spawn(core.accept_loop());
  co_return ProxyServerInfo{core.config.listen_address, bound.port(), format_rfc3339(now())};
}

Task<Result<void, ProxyError>> ProxyServer::stop() {
  Core& core = *core_;
  if (!core.accepting) co_return fail(ProxyError::make(ProxyError::Kind::NotRunning));
  core.accepting = false;
  error_code ignored;
  core.acceptor->cancel(ignored);
  if (core.loop_running) {
    bool ended = false;
    co_await await_callback([&](auto done) {
      // Whichever comes first, the loop's end or the time limit, resumes the stop; the other finds nothing.
      auto resume = std::make_shared<std::function<void()>>(done);
      core.on_loop_end = [resume, &ended] {
        ended = true;
        if (*resume) std::exchange(*resume, nullptr)();
      };
      spawn([](std::shared_ptr<std::function<void()>> resume) -> Task<> {
        co_await sleep_for(std::chrono::seconds(5));
        if (*resume) std::exchange(*resume, nullptr)();
      }(resume));
    });
    if (!ended) {
      core.on_loop_end = nullptr;
      log::warn("[{}] 代理服务器停止超时（5秒），强制继续", "SRV-003");
      co_return fail(ProxyError::make(ProxyError::Kind::StopTimeout));
    }
  }
  log::info("[{}] 代理服务器已完全停止", "SRV-002");
  co_return Result<void, ProxyError>{};
}

ProxyStatus ProxyServer::status() const { return core_->context.services.status->snapshot(); }

bool ProxyServer::running() const { return core_->accepting; }

const std::shared_ptr<StatusBoard>& ProxyServer::status_board() const {
  return core_->context.services.status;
}

}  // namespace quilvane::proxy
