#include "net/raw_client.h"

#include <memory>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/url.h"
#include "net/connection_pool.h"
#include "net/global_client.h"
#include "net/raw_connect.h"
#include "net/raw_stream.h"
#include "net/response_reader.h"

namespace quilvane::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using Kind = HttpError::Kind;
using raw::AbortHook;
using raw::ByteStream;
using raw::Clock;
using raw::ConnectionPool;
using raw::KeepAlive;
using raw::kIdleLimit;
using raw::kReadSize;
using raw::pool;

HttpError failure(Kind kind, std::string text) { return {kind, std::move(text)}; }

/// A connection with its parser; reads only as far as the caller asks.
struct RawConnection {
  std::unique_ptr<ByteStream> stream;
  /// Made when the request is out.
  std::unique_ptr<ResponseReader> reader;
  std::string input;
  /// Bytes read from the upstream for this request.
  std::size_t received = 0;
  bool closed = false;
  /// Where the connection goes back when its answer is read, and what the upstream said of its life.
  std::string key;
  std::optional<unsigned> uses_left;
  KeepAlive keep_alive;
  AbortHook abort;
  /// The caller's stop, and the time limit of `send_upstream_request`.
  std::optional<std::stop_callback<Job>> on_stop;
  std::optional<std::stop_callback<Job>> on_deadline;

  ~RawConnection() {
    if (stream) stream->close();
  }

  void stop() {
    if (abort) abort();
    if (stream) stream->close();
  }

  /// Gives the connection to the pool once its answer is read to the end, if the upstream keeps it open.
  void release() {
    if (!stream || closed || !input.empty() || !reader || !reader->done() || !reader->keep_alive()) return;
    std::optional<unsigned> left = uses_left ? std::optional(*uses_left - 1) : std::nullopt;
    if (keep_alive.max) left = std::min(left.value_or(*keep_alive.max), *keep_alive.max);
    const std::chrono::seconds idle = std::min(kIdleLimit, keep_alive.timeout.value_or(kIdleLimit));
    if (left == 0U || idle.count() == 0) return;
    pool().put(key, {std::move(stream), left, Clock::now() + idle});
  }

  /// Parses until the head is complete (`head_only`) or some body has arrived, or the end.
  Task<Result<void, HttpError>> advance(bool head_only) {
    while (true) {
      if (!input.empty()) {
        const auto used = reader->put(input);
        if (!used) co_return fail(used.error());
        input.erase(0, *used);
        if (reader->done() || (head_only ? reader->head_done() : !reader->body().empty())) co_return {};
        if (!reader->needs_more() && *used > 0) continue;
      } else if (reader->done() || (head_only && reader->head_done())) {
        co_return {};
      }
      // What is left ends at the close: a body without length, or a cut-off answer.
      if (closed) co_return reader->put_eof();
      const auto [error, read] = co_await stream->read_onto(input, kReadSize);
      received += read;
      if (error == asio::error::eof || error == ssl::error::stream_truncated) {
        closed = true;
      } else if (error == asio::error::operation_aborted) {
        co_return fail(failure(Kind::Cancelled, "request cancelled"));
      } else if (error) {
        co_return fail(failure(Kind::Protocol, fmt::format("Response parse failed: {}", error.message())));
      }
    }
  }
};

class RawBody final : public BodyReader {
 public:
  explicit RawBody(std::shared_ptr<RawConnection> connection) : connection_(std::move(connection)) {}

  Task<Result<std::optional<std::string>, HttpError>> next() override {
    if (error_) co_return fail(*error_);
    if (connection_->reader->body().empty() && !connection_->reader->done()) {
      const auto advanced = co_await connection_->advance(false);
      if (!advanced) {
        log::debug("[HyperClient] raw conn driver error: {}", advanced.error());
        error_ = advanced.error();
        co_return fail(*error_);
      }
    }
    if (!connection_->reader->body().empty()) {
      std::string piece = std::exchange(connection_->reader->body(), {});
      if (connection_->reader->done()) connection_->release();
      co_return piece;
    }
    connection_->release();
    if (connection_->stream) connection_->stream->close();
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<RawConnection> connection_;
  std::optional<HttpError> error_;
};

bool is_socks(std::string_view proxy_url) { return starts_with_ignore_case(trim(proxy_url), "socks"); }

/// The pooled HTTP/1.1 client for requests the raw path does not take, kept for the last proxy asked for.
HttpClient fallback_client(const std::optional<std::string>& proxy_url) {
  static std::mutex mutex;
  static std::optional<std::pair<std::optional<std::string>, HttpClient>> cached;
  const std::lock_guard lock(mutex);
  if (!cached || cached->first != proxy_url) {
    ClientConfig config;
    config.proxy_mode = proxy_url ? ClientConfig::ProxyMode::Explicit : ClientConfig::ProxyMode::Direct;
    config.proxy_url = proxy_url.value_or("");
    config.http1_only = true;
    config.title_case_headers = true;
    // Its limit is the caller's, on the head; a streamed body may take as long as it takes.
    config.timeout = std::chrono::milliseconds(0);
    cached.emplace(proxy_url, HttpClient(std::move(config)));
  }
  return cached->second;
}

Task<Result<HttpResponse, HttpError>> send_fallback(RawRequest request, std::chrono::seconds limit) {
  const HttpClient client = fallback_client(request.proxy_url);
  HttpRequest pooled;
  pooled.method = std::move(request.method);
  pooled.url =
      request.url.find("://") == std::string::npos ? "https://" + request.url : std::move(request.url);
  pooled.headers = std::move(request.headers);
  pooled.body = request.body_pieces.empty() ? std::move(request.body) : join(request.body_pieces, "");
  pooled.stop = request.stop;
  pooled.head_timeout = limit;
  pooled.max_redirects = 0;
  auto response = co_await client.send(std::move(pooled));
  if (!response && response.error().kind == Kind::Timeout) {
    co_return fail(failure(Kind::Timeout, fmt::format("请求超时: {}s", limit.count())));
  }
  if (!response) {
    co_return fail(failure(response.error().kind, fmt::format("上游请求失败: {}", response.error().text)));
  }
  co_return response;
}

Task<Result<HttpResponse, HttpError>> send_raw(const RawRequest& request, std::stop_token deadline) {
  const bool has_scheme = request.url.find("://") != std::string::npos;
  const auto target = request.target && has_scheme
                          ? Result<Url, std::string>(*request.target)
                          : Url::parse(has_scheme ? request.url : "https://" + request.url);
  if (!target || target->host.empty()) co_return fail(failure(Kind::Invalid, "URI has no host"));
  const std::uint16_t port = target->port.value_or(target->scheme == "https" ? 443 : 80);
  std::size_t body_size = request.body.size();
  for (const std::string_view piece : request.body_pieces) body_size += piece.size();
  const std::string head =
      write_raw_head(request.method, target->target(), request.headers, request.cases, body_size);
  // The head and the body go out in one gathering write, however many pieces the body is in.
  std::vector<iovec> bytes;
  bytes.reserve(2 + request.body_pieces.size());
  const auto add = [&](std::string_view piece) {
    if (!piece.empty()) bytes.push_back({const_cast<char*>(piece.data()), piece.size()});
  };
  add(head);
  add(request.body);
  for (const std::string_view piece : request.body_pieces) add(piece);
  const std::string key = raw::pool_key(*target, port, request.proxy_url);

  // A kept connection the upstream closed meanwhile fails before a byte of the answer: the request then goes
  // once more, on a fresh connection.
  std::optional<ConnectionPool::Kept> kept = pool().take(key);
  while (true) {
    const bool reused = kept.has_value();
    const auto connection = std::make_shared<RawConnection>();
    connection->key = key;
    // A stop closes whatever the connection is at that moment.
    const auto closer = [weak = std::weak_ptr(connection)] {
      post_io([weak] {
        if (const auto alive = weak.lock()) alive->stop();
      });
    };
    if (request.stop.stop_possible()) connection->on_stop.emplace(request.stop, closer);
    if (deadline.stop_possible()) connection->on_deadline.emplace(deadline, closer);
    if (request.stop.stop_requested()) co_return fail(failure(Kind::Cancelled, "request cancelled"));
    if (kept) {
      connection->stream = std::move(kept->stream);
      connection->uses_left = kept->uses_left;
      kept.reset();
    } else {
      auto opened = co_await raw::open_connection(*target, port, request.proxy_url, connection->abort,
                                                  connection->stream);
      if (!opened) {
        if (request.stop.stop_requested()) co_return fail(failure(Kind::Cancelled, "request cancelled"));
        co_return fail(opened.error());
      }
      connection->abort = nullptr;
      connection->stream = std::move(*opened);
    }
    const auto stopped = [&] { return request.stop.stop_requested() || deadline.stop_requested(); };
    if (const auto error = co_await connection->stream->write_all(bytes)) {
      if (reused && !stopped()) continue;
      co_return fail(failure(Kind::Protocol, fmt::format("Write failed: {}", error.message())));
    }

    connection->reader = std::make_unique<ResponseReader>(request.method == "HEAD");
    const auto answer = co_await connection->advance(true);
    if (!answer) {
      if (request.stop.stop_requested()) co_return fail(failure(Kind::Cancelled, "request cancelled"));
      if (reused && connection->received == 0 && !stopped()) {
        log::debug("[HyperClient] a kept connection was closed by the upstream, sending on a fresh one");
        continue;
      }
      co_return fail(answer.error());
    }
    HttpResponse response = std::move(connection->reader->head());
    connection->keep_alive = raw::keep_alive_of(response.headers);
    // The time limit covers the head only; the caller's stop still ends the body.
    connection->on_deadline.reset();
    response.body = std::make_unique<RawBody>(connection);
    co_return response;
  }
}

}  // namespace

Task<Result<HttpResponse, HttpError>> send_raw_http1_request(const RawRequest& request) {
  return send_raw(request, {});
}

Task<Result<HttpResponse, HttpError>> send_upstream_request(RawRequest request,
                                                            std::chrono::seconds time_limit) {
  if (log::enabled(log::Level::Debug)) {
    log::debug(
        "[HyperClient] Sending request: target={}, header_count={}, has_host={}, has_original_cases={}, "
        "proxy={}",
        redact_url_for_log(request.url), request.headers.size(),
        find_header(request.headers, "host").has_value(), !request.cases.empty(),
        request.proxy_url ? mask_proxy_url_for_log(*request.proxy_url) : "None");
  }
  const bool raw_path = !request.cases.empty() && !(request.proxy_url && is_socks(*request.proxy_url));
  if (raw_path) {
    std::stop_source deadline;
    const auto timer = std::make_shared<asio::steady_timer>(io_context());
    if (time_limit.count() > 0) {
      timer->expires_after(time_limit);
      timer->async_wait([timer, deadline](error_code error) mutable {
        if (!error) deadline.request_stop();
      });
    }
    auto response = co_await send_raw(request, deadline.get_token());
    timer->cancel();
    if (deadline.stop_requested()) {
      co_return fail(failure(Kind::Timeout, fmt::format("请求超时: {}s", time_limit.count())));
    }
    if (response || request.proxy_url || response.error().kind == Kind::Cancelled) co_return response;
    log::warn("[HyperClient] raw write failed, the pooled client takes over: {}", response.error());
  }
  co_return co_await send_fallback(std::move(request), time_limit);
}

}  // namespace quilvane::net
