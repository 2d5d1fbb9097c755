#include "net/raw_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <type_traits>
#include <unordered_map>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <limits.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/url.h"
#include "net/global_client.h"
#include "net/response_reader.h"
#include "net/socket_read.h"
#include "net/trust_roots.h"

namespace quilvane::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Kind = HttpError::Kind;

constexpr std::size_t kConnectHeadLimit = 8192;
constexpr std::size_t kReadSize = 16 * 1024;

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
/// Writes every buffer, as many to one system call as it takes (the socket's buffers allowing), waiting while
/// the socket is full.
Task<error_code> write_gathered(tcp::socket& socket, std::span<const asio::const_buffer> bytes) {
  error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (error) co_return error;
  std::vector<iovec> pieces;
  pieces.reserve(bytes.size());
  for (const auto& piece : bytes)
    if (piece.size() > 0) pieces.push_back({const_cast<void*>(piece.data()), piece.size()});
  std::size_t next = 0;
  while (next < pieces.size()) {
    msghdr message{};
    message.msg_iov = pieces.data() + next;
    message.msg_iovlen = std::min<std::size_t>(pieces.size() - next, IOV_MAX);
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
    for (auto left = static_cast<std::size_t>(sent); left > 0;) {
      iovec& piece = pieces[next];
      if (left < piece.iov_len) {
        piece.iov_base = static_cast<char*>(piece.iov_base) + left;
        piece.iov_len -= left;
        break;
      }
      left -= piece.iov_len;
      ++next;
    }
  }
  co_return error_code();
}

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Task<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buffer) = 0;
  /// Appends what has arrived to `input`, at most `most` bytes, waiting while nothing has.
  virtual Task<std::pair<error_code, std::size_t>> read_onto(std::string& input, std::size_t most) = 0;
  virtual Task<error_code> write_all(std::span<const asio::const_buffer> bytes) = 0;
  virtual void close() = 0;
  /// The TCP socket underneath every layer.
  virtual int native_socket() = 0;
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

  Task<std::pair<error_code, std::size_t>> read_onto(std::string& input, std::size_t most) override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // An upstream that streams slowly holds no read buffer while it is silent.
      co_return co_await read_what_came(stream, input, most, readable_);
    } else {
      // Bytes may wait inside TLS with nothing on the socket: the record layer is read into a buffer.
      if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kReadSize);
      const auto [error, read] = co_await read_some(asio::buffer(buffer_.get(), std::min(most, kReadSize)));
      input.append(buffer_.get(), read);
      co_return std::pair{error, read};
    }
  }

  Task<error_code> write_all(std::span<const asio::const_buffer> bytes) override {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      co_return co_await write_gathered(stream, bytes);
    } else {
      // TLS makes a record of each buffer it is given: many pieces go as one.
      std::string joined;
      if (bytes.size() > 2) {
        for (const auto& piece : bytes) joined.append(static_cast<const char*>(piece.data()), piece.size());
        bytes = {};
      }
      const asio::const_buffer one = asio::buffer(joined);
      const std::span<const asio::const_buffer> sent = bytes.empty() ? std::span(&one, 1) : bytes;
      const auto [error, written] = co_await await_callback<std::pair<error_code, std::size_t>>(
          [&](auto done) { asio::async_write(stream, sent, done); });
      (void)written;
      co_return error;
    }
  }

  void close() override {
    error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  int native_socket() override { return stream.lowest_layer().native_handle(); }

  Stream stream;

 private:
  std::unique_ptr<char[]> buffer_;
  /// A plain socket with bytes to read without a wait.
  bool readable_ = false;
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
  error_code literal_error;
  const asio::ip::address literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    // A literal address needs no resolver, and no wake-up of its thread.
    const auto error = co_await await_callback<error_code>(
        [&](auto done) { socket.async_connect(tcp::endpoint(literal, port), done); });
    if (error == asio::error::operation_aborted)
      co_return fail(failure(Kind::Cancelled, "request cancelled"));
    if (error) co_return fail(failure(Kind::Connect, fmt::format("{}: {}", context, error.message())));
    co_return std::move(socket);
  }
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
  const asio::const_buffer bytes = asio::buffer(connect);
  if (const auto error = co_await stream.write_all(std::span(&bytes, 1))) {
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

/// What a response says of its connection's life in its `Keep-Alive` header.
struct KeepAlive {
  std::optional<std::chrono::seconds> timeout;
  std::optional<unsigned> max;
};

KeepAlive keep_alive_of(const HttpHeaders& headers) {
  KeepAlive said;
  const std::optional<std::string_view> value = find_header(headers, "keep-alive");
  if (!value) return said;
  for (const std::string_view part : split(*value, ",")) {
    const auto pair = split_once(trim(part), "=");
    if (!pair) continue;
    const std::string name = ascii_lower(trim(pair->first));
    const std::optional<unsigned> number = parse_number<unsigned>(trim(pair->second));
    if (!number) continue;
    if (name == "timeout") said.timeout = std::chrono::seconds(*number);
    if (name == "max") said.max = *number;
  }
  return said;
}

/// How long a connection is kept idle when the upstream names no shorter time.
constexpr std::chrono::seconds kIdleLimit{15};
/// Room for each request of a busy client's at once: where the pool kept fewer than the requests that came
/// together, each round of them opened the rest anew and dropped as many again.
constexpr std::size_t kIdlePerUpstream = 128;
using Clock = std::chrono::steady_clock;

/// Whether an idle connection is still open with nothing on it: an upstream that closed it, or wrote
/// something nobody asked for, has ended its use.
bool still_open(ByteStream& stream) {
  char byte = 0;
  const ssize_t got = ::recv(stream.native_socket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

/// The connections kept open after an answer, by where they lead, the most recently used last. Only the
/// I/O thread touches it; a timer closes each one when its idle time is up.
class ConnectionPool {
 public:
  struct Kept {
    std::unique_ptr<ByteStream> stream;
    /// Requests the upstream still takes on it; nothing when it named no limit.
    std::optional<unsigned> uses_left;
    Clock::time_point expires;
  };

  std::optional<Kept> take(const std::string& key) {
    const auto found = idle_.find(key);
    if (found == idle_.end()) return std::nullopt;
    std::deque<Kept>& kept = found->second;
    const Clock::time_point now = Clock::now();
    while (!kept.empty()) {
      Kept last = std::move(kept.back());
      kept.pop_back();
      if (last.expires > now && still_open(*last.stream)) return last;
    }
    idle_.erase(found);
    return std::nullopt;
  }

  void put(const std::string& key, Kept connection) {
    std::deque<Kept>& kept = idle_[key];
    if (kept.size() >= kIdlePerUpstream) kept.pop_front();
    arm(connection.expires);
    kept.push_back(std::move(connection));
  }

 private:
  void arm(Clock::time_point at) {
    if (armed_ && at >= armed_at_) return;
    armed_ = true;
    armed_at_ = at;
    timer_.expires_at(at);
    timer_.async_wait([this](error_code error) {
      if (error) return;
      armed_ = false;
      sweep();
    });
  }

  void sweep() {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto entry = idle_.begin(); entry != idle_.end();) {
      std::erase_if(entry->second, [&](const Kept& kept) { return kept.expires <= now; });
      for (const Kept& kept : entry->second) next = std::min(next.value_or(kept.expires), kept.expires);
      entry = entry->second.empty() ? idle_.erase(entry) : std::next(entry);
    }
    if (next) arm(*next);
  }

  std::map<std::string, std::deque<Kept>, std::less<>> idle_;
  asio::steady_timer timer_{io_context()};
  bool armed_ = false;
  Clock::time_point armed_at_;
};

ConnectionPool& pool() {
  // Never destroyed: its timer belongs to the I/O thread, which runs until the process ends.
  static auto* const made = new ConnectionPool;
  return *made;
}

/// Where a kept connection leads, and what its certificate was checked against.
std::string pool_key(const Url& target, std::uint16_t port, const std::optional<std::string>& proxy_url) {
  std::string key =
      fmt::format("{}://{}:{} {}", target.scheme, target.bare_host(), port, proxy_url.value_or(""));
  if (target.scheme == "https" || (proxy_url && proxy_url->starts_with("https"))) {
    if (const std::optional<Path> roots = trust_roots_file()) key += " " + roots->string();
  }
  return key;
}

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

Task<Result<HttpResponse, HttpError>> send_raw(const RawRequest& request, std::stop_token deadline);

}  // namespace

namespace {

bool is_valid_case_entry(const HeaderCase& entry) {
  return !entry.lower.empty() && std::ranges::all_of(entry.lower, [](unsigned char c) {
    return c > ' ' && c < 0x7F && !std::string_view("\"(),/:;<=>?@[\\]{}").contains(static_cast<char>(c));
  });
}

char lower_letter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

/// Whether `name` in lower case is `lower`.
bool lowers_to(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() &&
         std::ranges::equal(name, lower, [](char a, char b) { return lower_letter(a) == b; });
}

bool same_lowered(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](char x, char y) { return lower_letter(x) == lower_letter(y); });
}

void append_header_lowered(std::string& out, const HttpHeader& header) {
  const std::size_t at = out.size();
  out.append(header.name);
  for (std::size_t i = at; i < out.size(); ++i) out[i] = lower_letter(out[i]);
  out.append(": ").append(header.value).append("\r\n");
}

/// The same lines as below for the few headers of a usual request, found in place rather than by an index.
void append_few_headers(std::string& out, const HttpHeaders& headers, const OriginalHeaderCases& cases) {
  std::array<bool, 32> written{};
  for (const HeaderCase& entry : cases) {
    if (!is_valid_case_entry(entry)) continue;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      if (written[i] || !lowers_to(headers[i].name, entry.lower)) continue;
      written[i] = true;
      out.append(entry.received).append(": ").append(headers[i].value).append("\r\n");
      break;
    }
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (written[i]) continue;
    append_header_lowered(out, headers[i]);
    for (std::size_t j = i + 1; j < headers.size(); ++j) {
      if (written[j] || !same_lowered(headers[j].name, headers[i].name)) continue;
      written[j] = true;
      append_header_lowered(out, headers[j]);
    }
  }
}

}  // namespace

std::string write_raw_head(std::string_view method, std::string_view target, const HttpHeaders& headers,
                           const OriginalHeaderCases& cases, std::size_t body_size) {
  std::string out;
  out.reserve(1024);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (headers.size() <= 32) {
    append_few_headers(out, headers, cases);
    if (!find_header(headers, "content-length")) out.append(fmt::format("Content-Length: {}\r\n", body_size));
    out.append("\r\n");
    return out;
  }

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
    if (!is_valid_case_entry(entry)) continue;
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
  if (!find_header(headers, "content-length")) out.append(fmt::format("Content-Length: {}\r\n", body_size));
  out.append("\r\n");
  return out;
}

std::string write_raw_request(std::string_view method, std::string_view target, const HttpHeaders& headers,
                              const OriginalHeaderCases& cases, std::string_view body,
                              std::optional<std::size_t> length) {
  return write_raw_head(method, target, headers, cases, length.value_or(body.size())).append(body);
}

Task<Result<HttpResponse, HttpError>> send_raw_http1_request(const RawRequest& request) {
  return send_raw(request, {});
}

namespace {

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
  std::vector<asio::const_buffer> bytes;
  bytes.reserve(2 + request.body_pieces.size());
  bytes.push_back(asio::buffer(head));
  bytes.push_back(asio::buffer(request.body));
  for (const std::string_view piece : request.body_pieces) bytes.push_back(asio::buffer(piece));
  const std::string key = pool_key(*target, port, request.proxy_url);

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
      auto opened = co_await open_connection(*target, port, request.proxy_url, *connection);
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
    connection->keep_alive = keep_alive_of(response.headers);
    // The time limit covers the head only; the caller's stop still ends the body.
    connection->on_deadline.reset();
    response.body = std::make_unique<RawBody>(connection);
    co_return response;
  }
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
