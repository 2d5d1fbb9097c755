#include "net/raw_client.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <openssl/ssl.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/url.h"
#include "net/global_client.h"
#include "net/trust_roots.h"

namespace quilvane::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Kind = HttpError::Kind;

constexpr std::size_t kConnectHeadLimit = 8192;
constexpr std::size_t kReadSize = 16 * 1024;
/// A body this large is written on its own after the head, not copied in behind it.
constexpr std::size_t kSeparateBodySize = 1 << 20;

HttpError failure(Kind kind, std::string text) { return {kind, std::move(text)}; }

/// The TLS settings of every raw connection, made once for each set of trust roots.
std::shared_ptr<ssl::context> tls_context() {
  static std::mutex mutex;
  static std::map<std::optional<Path>, std::shared_ptr<ssl::context>> contexts;
  const std::optional<Path> roots = trust_roots_file();
  const std::lock_guard lock(mutex);
  auto& context = contexts[roots];
  if (!context) {
    context = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code error;
    if (roots) {
      context->load_verify_file(roots->string(), error);
    } else {
      context->set_default_verify_paths(error);
    }
    if (error) log::warn("[HyperClient] trust roots not loaded: {}", error.message());
    context->set_verify_mode(ssl::verify_peer);
    log::debug("[HyperClient] TLS roots: {}", roots ? roots->string() : "the system's");
  }
  return context;
}

/// A connection of any layering: TCP, TLS over TCP, or TLS over TLS over TCP.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Task<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) = 0;
  virtual Task<error_code> write_all(asio::const_buffer bytes) = 0;
  virtual void close() = 0;
};

template <class Stream>
class StreamOf final : public ByteStream {
 public:
  template <class... Args>
  explicit StreamOf(Args&&... args) : stream(std::forward<Args>(args)...) {}

  Task<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) override {
    co_return co_await await_callback<std::pair<error_code, std::size_t>>(
        [&](auto done) { stream.async_read_some(buffer, done); });
  }

  Task<error_code> write_all(asio::const_buffer bytes) override {
    const auto [error, written] = co_await await_callback<std::pair<error_code, std::size_t>>(
        [&](auto done) { asio::async_write(stream, bytes, done); });
    (void)written;
    co_return error;
  }

  void close() override {
    error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  Stream stream;
};

bool is_ip_address(std::string_view host) {
  error_code error;
  asio::ip::make_address(std::string(host), error);
  return !error;
}

/// What a stop or the time limit closes: the socket of the step in progress.
using AbortHook = std::function<void()>;

/// Clears the hook when the step ends, since it points into the step's own locals.
struct ClearOnExit {
  AbortHook& hook;
  ~ClearOnExit() { hook = nullptr; }
};

/// Wraps `next` in TLS towards `host`, checking the certificate against the name.
template <class Next>
Task<Result<std::unique_ptr<ByteStream>, HttpError>> wrap_tls(Next next, const std::string& host,
                                                              std::string_view name_error,
                                                              std::string_view handshake_error,
                                                              AbortHook& abort) {
  const std::shared_ptr<ssl::context> context = tls_context();
  auto wrapped = std::make_unique<StreamOf<ssl::stream<Next>>>(std::move(next), *context);
  auto& stream = wrapped->stream;
  abort = [raw = wrapped.get()] { raw->close(); };
  const ClearOnExit clear{abort};
  if (!is_ip_address(host) && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return fail(failure(Kind::Tls, fmt::format("{}: {}", name_error, host)));
  }
  stream.set_verify_callback(ssl::host_name_verification(host));
  const auto error = co_await await_callback<error_code>(
      [&](auto done) { stream.async_handshake(ssl::stream_base::client, done); });
  if (error) co_return fail(failure(Kind::Tls, fmt::format("{}: {}", handshake_error, error.message())));
  co_return std::unique_ptr<ByteStream>(std::move(wrapped));
}

Task<Result<tcp::socket, HttpError>> connect_tcp(const std::string& host, std::uint16_t port,
                                                 std::string_view context, AbortHook& abort) {
  tcp::resolver resolver(io_context());
  tcp::socket socket(io_context());
  abort = [&] {
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  };
  const ClearOnExit clear{abort};
  const auto [resolve_error, endpoints] =
      co_await await_callback<std::pair<error_code, tcp::resolver::results_type>>(
          [&](auto done) { resolver.async_resolve(host, std::to_string(port), done); });
  if (resolve_error)
    co_return fail(failure(Kind::Connect, fmt::format("{}: {}", context, resolve_error.message())));
  const auto [error, endpoint] = co_await await_callback<std::pair<error_code, tcp::endpoint>>(
      [&](auto done) { asio::async_connect(socket, endpoints, done); });
  (void)endpoint;
  if (error == asio::error::operation_aborted) co_return fail(failure(Kind::Cancelled, "request cancelled"));
  if (error) co_return fail(failure(Kind::Connect, fmt::format("{}: {}", context, error.message())));
  co_return std::move(socket);
}

/// "HTTP/1.x NNN ..." to NNN.
std::optional<unsigned> status_code_of(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const auto halves = split_once(line, " ");
  if (!halves) return std::nullopt;
  return parse_number<unsigned>(trim(halves->second).substr(0, 3));
}

struct Proxy {
  Url url;
  std::uint16_t port;
};

/// Sends CONNECT over `stream` and reads the answer's head.
Task<Result<void, HttpError>> open_tunnel(ByteStream& stream, const Proxy& proxy, const std::string& host,
                                          std::uint16_t port) {
  std::string connect = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", host, port);
  if (!proxy.url.user.empty()) {
    // The URL holds them percent-encoded; the proxy expects them as the user typed them.
    const std::string credentials =
        fmt::format("{}:{}", percent_decode(proxy.url.user), percent_decode(proxy.url.password));
    connect += fmt::format("Proxy-Authorization: Basic {}\r\n", base64_encode(credentials));
  }
  connect += "\r\n";
  if (const auto error = co_await stream.write_all(asio::buffer(connect))) {
    co_return fail(failure(Kind::Proxy, fmt::format("CONNECT write failed: {}", error.message())));
  }

  std::string head;
  char buffer[1024];
  // Read byte-exact up to the blank line, so that nothing of the tunnel's own traffic is swallowed.
  while (!head.ends_with("\r\n\r\n") && !(head.ends_with("\n\n"))) {
    if (head.size() >= kConnectHeadLimit)
      co_return fail(failure(Kind::Proxy, "CONNECT header read: too long"));
    const auto [error, read] = co_await stream.read_some(asio::buffer(buffer, 1));
    if (error && head.empty()) {
      co_return fail(failure(Kind::Proxy, fmt::format("CONNECT read failed: {}", error.message())));
    }
    if (error) co_return fail(failure(Kind::Proxy, fmt::format("CONNECT header read: {}", error.message())));
    head.append(buffer, read);
  }
  const std::string_view status_line = trim(std::string_view(head).substr(0, head.find('\n')));
  const std::optional<unsigned> status = status_code_of(status_line);
  if (status && *status / 100 == 2) {
    log::debug("[HyperClient] CONNECT tunnel established via {}:{} -> {}:{}", proxy.url.bare_host(),
               proxy.port, host, port);
    co_return Result<void, HttpError>();
  }
  if (status == 407) {
    co_return fail(
        failure(Kind::ProxyAuth, fmt::format("Proxy authentication required (407): {}", status_line)));
  }
  co_return fail(failure(Kind::Proxy, fmt::format("Proxy CONNECT rejected: {}", status_line)));
}

/// Beast's parser, handing the head and each piece of the body to us.
class ResponseParser final : public http::basic_parser<false> {
 public:
  HttpResponse head;
  std::string body;

 private:
  using string_view = boost::beast::string_view;
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view reason, int, error_code&) override {
    head.status = static_cast<unsigned>(code);
    head.reason = std::string(reason);
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    head.headers.push_back({std::string(name), std::string(value)});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view bytes, error_code&) override {
    body.append(bytes);
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) override {
    body.append(bytes);
    return bytes.size();
  }
  void on_finish_impl(error_code&) override {}
};

/// A connection with its parser; reads only as far as the caller asks.
struct RawConnection {
  std::unique_ptr<ByteStream> stream;
  ResponseParser parser;
  std::string input;
  bool closed = false;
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

  /// Parses until the head is complete (`head_only`) or some body has arrived, or the end.
  Task<Result<void, HttpError>> advance(bool head_only) {
    while (true) {
      if (!input.empty()) {
        error_code error;
        const std::size_t used = parser.put(asio::buffer(input), error);
        input.erase(0, used);
        if (error && error != http::error::need_more) {
          co_return fail(failure(Kind::Protocol, fmt::format("Response parse failed: {}", error.message())));
        }
        if (parser.is_done() || (head_only ? parser.is_header_done() : !parser.body.empty())) co_return {};
        if (!error && used > 0) continue;
      } else if (parser.is_done() || (head_only && parser.is_header_done())) {
        co_return {};
      }
      if (closed) {
        // What is left ends at the close: a body without length, or a cut-off answer.
        error_code eof_error;
        parser.put_eof(eof_error);
        if (eof_error || !parser.is_done()) {
          co_return fail(
              failure(Kind::Protocol, fmt::format("Response parse failed: {}",
                                                  eof_error ? eof_error.message() : "connection closed")));
        }
        co_return {};
      }
      std::string buffer(kReadSize, '\0');
      const auto [error, read] = co_await stream->read_some(asio::buffer(buffer));
      input.append(buffer.data(), read);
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
    if (connection_->parser.body.empty() && !connection_->parser.is_done()) {
      const auto advanced = co_await connection_->advance(false);
      if (!advanced) {
        log::debug("[HyperClient] raw conn driver error: {}", advanced.error());
        error_ = advanced.error();
        co_return fail(*error_);
      }
    }
    if (!connection_->parser.body.empty()) co_return std::exchange(connection_->parser.body, {});
    connection_->stream->close();
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<RawConnection> connection_;
  std::optional<HttpError> error_;
};

Result<Proxy, HttpError> parse_proxy(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return fail(failure(Kind::Invalid, fmt::format("Invalid proxy URL: {}", url.error())));
  if (url->host.empty()) return fail(failure(Kind::Invalid, "Proxy URL has no host"));
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(failure(Kind::Invalid, fmt::format("Proxy URL needs http or https, not {}", url->scheme)));
  }
  const std::uint16_t port = url->port.value_or(url->scheme == "https" ? 443 : 80);
  return Proxy{std::move(*url), port};
}

/// Opens the connection to the upstream: TCP, the proxy's TLS and tunnel, the upstream's TLS.
Task<Result<std::unique_ptr<ByteStream>, HttpError>> open_connection(
    const Url& target, std::uint16_t port, const std::optional<std::string>& proxy_url,
    RawConnection& owner) {
  const std::string host(target.bare_host());
  const bool tls = target.scheme == "https";
  if (!proxy_url) {
    tcp::socket socket = CO_TRY(co_await connect_tcp(host, port, "TCP connect failed", owner.abort));
    if (!tls)
      co_return std::unique_ptr<ByteStream>(std::make_unique<StreamOf<tcp::socket>>(std::move(socket)));
    co_return co_await wrap_tls(std::move(socket), host, "Invalid server name", "TLS handshake failed",
                                owner.abort);
  }

  const Proxy proxy = CO_TRY(parse_proxy(*proxy_url));
  const std::string proxy_host(proxy.url.bare_host());
  tcp::socket socket =
      CO_TRY(co_await connect_tcp(proxy_host, proxy.port, "Proxy TCP connect failed", owner.abort));
  if (proxy.url.scheme == "http") {
    auto plain = std::make_unique<StreamOf<tcp::socket>>(std::move(socket));
    owner.stream = std::move(plain);
    CO_TRY(co_await open_tunnel(*owner.stream, proxy, host, port));
    if (!tls) co_return std::move(owner.stream);
    auto& tunnel = static_cast<StreamOf<tcp::socket>&>(*owner.stream);
    tcp::socket through = std::move(tunnel.stream);
    owner.stream.reset();
    co_return co_await wrap_tls(std::move(through), host, "Invalid server name", "TLS handshake failed",
                                owner.abort);
  }

  // A TLS connection to the proxy itself, and the upstream's TLS inside it.
  const std::shared_ptr<ssl::context> context = tls_context();
  auto to_proxy = std::make_unique<StreamOf<ssl::stream<tcp::socket>>>(std::move(socket), *context);
  auto& proxy_stream = to_proxy->stream;
  if (!is_ip_address(proxy_host) &&
      !SSL_set_tlsext_host_name(proxy_stream.native_handle(), proxy_host.c_str())) {
    co_return fail(failure(Kind::Tls, fmt::format("Invalid proxy server name: {}", proxy_host)));
  }
  proxy_stream.set_verify_callback(ssl::host_name_verification(proxy_host));
  owner.abort = [raw = to_proxy.get()] { raw->close(); };
  const auto shake = co_await await_callback<error_code>(
      [&](auto done) { proxy_stream.async_handshake(ssl::stream_base::client, done); });
  if (shake)
    co_return fail(failure(Kind::Tls, fmt::format("Proxy TLS handshake failed: {}", shake.message())));
  owner.stream = std::move(to_proxy);
  CO_TRY(co_await open_tunnel(*owner.stream, proxy, host, port));
  if (!tls) co_return std::move(owner.stream);
  auto& tunnel = static_cast<StreamOf<ssl::stream<tcp::socket>>&>(*owner.stream);
  ssl::stream<tcp::socket> through = std::move(tunnel.stream);
  owner.stream.reset();
  co_return co_await wrap_tls(std::move(through), host, "Invalid server name", "TLS handshake failed",
                              owner.abort);
}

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
  pooled.body = std::move(request.body);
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

Task<Result<HttpResponse, HttpError>> send_raw(const RawRequest& request, std::stop_token deadline);

}  // namespace

std::string write_raw_request(std::string_view method, std::string_view target, const HttpHeaders& headers,
                              const OriginalHeaderCases& cases, std::string_view body,
                              std::optional<std::size_t> length) {
  std::string out;
  out.reserve(body.size() + 4096);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");

  // Each name's values in order, gathered in one pass, so that many headers cost no more than their bytes.
  struct Values {
    std::vector<std::string_view> values;
    std::size_t written = 0;
  };
  std::unordered_map<std::string, Values> by_name;
  std::vector<const std::string*> order;
  by_name.reserve(headers.size());
  for (const HttpHeader& header : headers) {
    auto [found, fresh] = by_name.try_emplace(ascii_lower(header.name));
    if (fresh) order.push_back(&found->first);
    found->second.values.push_back(header.value);
  }
  for (const HeaderCase& entry : cases) {
    const bool valid = !entry.lower.empty() && std::ranges::all_of(entry.lower, [](unsigned char c) {
      return c > ' ' && c < 0x7F && !std::string_view("\"(),/:;<=>?@[\\]{}").contains(static_cast<char>(c));
    });
    if (!valid) continue;
    const auto found = by_name.find(entry.lower);
    if (found == by_name.end() || found->second.values.size() <= found->second.written) continue;
    out.append(entry.received)
        .append(": ")
        .append(found->second.values[found->second.written++])
        .append("\r\n");
  }
  for (const std::string* name : order) {
    const Values& entry = by_name.at(*name);
    for (std::size_t i = entry.written; i < entry.values.size(); ++i)
      out.append(*name).append(": ").append(entry.values[i]).append("\r\n");
  }
  if (!find_header(headers, "content-length"))
    out.append(fmt::format("Content-Length: {}\r\n", length.value_or(body.size())));
  out.append("\r\n").append(body);
  return out;
}

Task<Result<HttpResponse, HttpError>> send_raw_http1_request(const RawRequest& request) {
  return send_raw(request, {});
}

namespace {

Task<Result<HttpResponse, HttpError>> send_raw(const RawRequest& request, std::stop_token deadline) {
  const bool has_scheme = request.url.find("://") != std::string::npos;
  const auto target = Url::parse(has_scheme ? request.url : "https://" + request.url);
  if (!target || target->host.empty()) co_return fail(failure(Kind::Invalid, "URI has no host"));
  const std::uint16_t port = target->port.value_or(target->scheme == "https" ? 443 : 80);
  // A large body goes out after the head rather than copied into one buffer with it; a small one goes with
  // it, so that one write carries the whole request.
  const bool apart = request.body.size() >= kSeparateBodySize;
  const std::string bytes =
      write_raw_request(request.method, target->target(), request.headers, request.cases,
                        apart ? std::string_view() : std::string_view(request.body), request.body.size());

  const auto connection = std::make_shared<RawConnection>();
  // A stop closes whatever the connection is at that moment.
  const auto closer = [weak = std::weak_ptr(connection)] {
    post_io([weak] {
      if (const auto alive = weak.lock()) alive->stop();
    });
  };
  if (request.stop.stop_possible()) connection->on_stop.emplace(request.stop, closer);
  if (deadline.stop_possible()) connection->on_deadline.emplace(deadline, closer);
  if (request.stop.stop_requested()) co_return fail(failure(Kind::Cancelled, "request cancelled"));
  auto opened = co_await open_connection(*target, port, request.proxy_url, *connection);
  if (!opened) {
    if (request.stop.stop_requested()) co_return fail(failure(Kind::Cancelled, "request cancelled"));
    co_return fail(opened.error());
  }
  connection->abort = nullptr;
  connection->stream = std::move(*opened);
  if (const auto error = co_await connection->stream->write_all(asio::buffer(bytes))) {
    co_return fail(failure(Kind::Protocol, fmt::format("Write failed: {}", error.message())));
  }
  if (apart) {
    if (const auto error = co_await connection->stream->write_all(asio::buffer(request.body))) {
      co_return fail(failure(Kind::Protocol, fmt::format("Write failed: {}", error.message())));
    }
  }

  connection->parser.eager(true);
  connection->parser.body_limit(boost::none);
  connection->parser.header_limit(64 * 1024);
  if (request.method == "HEAD") connection->parser.skip(true);
  const auto head = co_await connection->advance(true);
  if (!head) {
    if (request.stop.stop_requested()) co_return fail(failure(Kind::Cancelled, "request cancelled"));
    co_return fail(head.error());
  }
  HttpResponse response = std::move(connection->parser.head);
  // The time limit covers the head only; the caller's stop still ends the body.
  connection->on_deadline.reset();
  response.body = std::make_unique<RawBody>(connection);
  co_return response;
}

}  // namespace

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
