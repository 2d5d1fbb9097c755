#include "net/raw_connect.h"

#include <map>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "net/trust_roots.h"

namespace quilvane::net::raw {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Kind = HttpError::Kind;

constexpr std::size_t kConnectHeadLimit = 8192;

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

bool is_ip_address(std::string_view host) {
  error_code error;
  asio::ip::make_address(std::string(host), error);
  return !error;
}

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
  const iovec bytes{connect.data(), connect.size()};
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

}  // namespace

Task<Result<std::unique_ptr<ByteStream>, HttpError>> open_connection(
    const Url& target, std::uint16_t port, const std::optional<std::string>& proxy_url, AbortHook& abort,
    std::unique_ptr<ByteStream>& opened) {
  const std::string host(target.bare_host());
  const bool tls = target.scheme == "https";
  if (!proxy_url) {
    tcp::socket socket = CO_TRY(co_await connect_tcp(host, port, "TCP connect failed", abort));
    if (!tls)
      co_return std::unique_ptr<ByteStream>(std::make_unique<StreamOf<tcp::socket>>(std::move(socket)));
    co_return co_await wrap_tls(std::move(socket), host, "Invalid server name", "TLS handshake failed",
                                abort);
  }

  const Proxy proxy = CO_TRY(parse_proxy(*proxy_url));
  const std::string proxy_host(proxy.url.bare_host());
  tcp::socket socket =
      CO_TRY(co_await connect_tcp(proxy_host, proxy.port, "Proxy TCP connect failed", abort));
  if (proxy.url.scheme == "http") {
    auto plain = std::make_unique<StreamOf<tcp::socket>>(std::move(socket));
    opened = std::move(plain);
    CO_TRY(co_await open_tunnel(*opened, proxy, host, port));
    if (!tls) co_return std::move(opened);
    auto& tunnel = static_cast<StreamOf<tcp::socket>&>(*opened);
    tcp::socket through = std::move(tunnel.stream);
    opened.reset();
    co_return co_await wrap_tls(std::move(through), host, "Invalid server name", "TLS handshake failed",
                                abort);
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
  abort = [raw = to_proxy.get()] { raw->close(); };
  const auto shake = co_await await_callback<error_code>(
      [&](auto done) { proxy_stream.async_handshake(ssl::stream_base::client, done); });
  if (shake)
    co_return fail(failure(Kind::Tls, fmt::format("Proxy TLS handshake failed: {}", shake.message())));
  opened = std::move(to_proxy);
  CO_TRY(co_await open_tunnel(*opened, proxy, host, port));
  if (!tls) co_return std::move(opened);
  auto& tunnel = static_cast<StreamOf<ssl::stream<tcp::socket>>&>(*opened);
  ssl::stream<tcp::socket> through = std::move(tunnel.stream);
  opened.reset();
  co_return co_await wrap_tls(std::move(through), host, "Invalid server name", "TLS handshake failed", abort);
}

}  // namespace quilvane::net::raw
