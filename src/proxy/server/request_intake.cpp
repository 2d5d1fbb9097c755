// Reading a request from its connection: waiting for its first byte, its head within the time it may take,
// and its body within the budget of bodies held at once, the rest of a long one read straight into its place.
#include "net/socket_read.h"
#include "proxy/server/request_guard.h"
#include "proxy/server/server_core.h"

namespace quilvane::proxy {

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
  // A listener that stopped serves no further request on a connection it kept.
  if (!accepting) co_return false;
  connection.idle = !begun;
  if (!first && !begun) start_waiting(connection);
  auto deadline = std::chrono::steady_clock::now() + (begun ? limits.head_timeout : limits.idle_timeout);
  while (!reader.head_done() && !reader.refusal()) {
    if (!input.empty()) {
      input.erase(0, reader.put(input));
      if (reader.head_done() || reader.refusal()) break;
      // A head that did not come whole gives back the room below: a client whose head comes slowly holds
      // only what came.
      if (input.capacity() >= kHeadRoom) input.shrink_to_fit();
    } else if (begun) {
      // Bytes have come: they are read into room of the input's own rather than copied there.
      input.reserve(kHeadRoom);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const ReadEnd end = co_await read_more(connection, input, std::max(left, std::chrono::milliseconds(1)),
                                           !begun, kHeadRoom);
    if (end == ReadEnd::TimedOut && begun) {
      co_await refuse(connection.socket, {408, "The request head did not arrive in time"});
      co_return false;
    }
    if (end != ReadEnd::Data) co_return false;
    if (!begun) {
      stop_waiting(connection);
      connection.idle = false;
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
    // The rest of a body of announced length is read into the body itself, not copied there from the input,
    // as much of it as has come at each read.
    std::size_t body_left = 0;
    std::string* const room = input.empty() ? reader.body_room(body_left) : nullptr;
    const std::size_t had = room ? room->size() : 0;
    const ReadEnd end =
        co_await read_more(connection, room ? *room : input, std::max(left, std::chrono::milliseconds(1)),
                           false, room ? body_left : kReadRoom);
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

}  // namespace quilvane::proxy
