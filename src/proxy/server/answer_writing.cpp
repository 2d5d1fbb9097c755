#include "proxy/server/answer_writing.h"

#include <algorithm>
#include <array>

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "base/log.h"
#include "base/text.h"
#include "proxy/server/request_guard.h"

namespace quilvane::proxy {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

/// The headers the server writes itself, whatever the answer carried.
constexpr std::array<std::string_view, 4> kServerFramingHeaders{"content-length", "transfer-encoding",
                                                                "connection", "keep-alive"};

}  // namespace

bool status_has_no_body(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

std::string response_head(const ProxyResponse& response, bool keep_alive, Framing framing, std::size_t length,
                          bool withhold_cors) {
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(response.status));
  std::size_t size = 64 + reason.size();
  for (const auto& header : response.headers) size += header.name.size() + header.value.size() + 4;
  std::string head;
  head.reserve(size);
  const auto append_number = [&head](std::uint64_t number) {
    const fmt::format_int digits(number);
    head.append(digits.data(), digits.size());
  };
  head.append("HTTP/1.1 ");
  append_number(response.status);
  head.append(" ").append(reason).append("\r\n");
  for (const auto& header : response.headers) {
    if (std::ranges::any_of(kServerFramingHeaders, [&](std::string_view framing_header) {
          return equals_ignore_case(header.name, framing_header);
        }))
      continue;
    if (withhold_cors && is_withheld_response_header(header.name)) continue;
    head.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  if (framing == Framing::Chunked) head.append("transfer-encoding: chunked\r\n");
  if (framing == Framing::Length) {
    head.append("content-length: ");
    append_number(length);
    head.append("\r\n");
  }
  if (!keep_alive) head.append("connection: close\r\n");
  head.append("\r\n");
  return head;
}

Task<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  const auto [error, written] = co_await await_callback<std::pair<error_code, std::size_t>>(
      [&](auto done) { asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), done); });
  (void)written;
  co_return !error;
}

Task<bool> write_all(tcp::socket& socket, std::string_view first, std::string_view second,
                     std::string_view third) {
  const std::array<asio::const_buffer, 3> pieces{asio::buffer(first.data(), first.size()),
                                                 asio::buffer(second.data(), second.size()),
                                                 asio::buffer(third.data(), third.size())};
  const auto [error, written] = co_await await_callback<std::pair<error_code, std::size_t>>(
      [&](auto done) { asio::async_write(socket, pieces, done); });
  (void)written;
  co_return !error;
}

Task<bool> write_response(tcp::socket& socket, ProxyResponse response, bool head_only, bool keep_alive,
                          bool withhold_cors) {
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

Task<> watch_for_hang_up(tcp::socket& socket, std::shared_ptr<std::stop_source> gone,
                         std::shared_ptr<bool> answered) {
  char byte = 0;
  const auto [error, peeked] = co_await await_callback<std::pair<error_code, std::size_t>>(
      [&](auto done) { socket.async_receive(asio::buffer(&byte, 1), tcp::socket::message_peek, done); });
  (void)peeked;
  if (*answered || error == asio::error::operation_aborted) co_return;
  if (error) gone->request_stop();
}

}  // namespace quilvane::proxy
