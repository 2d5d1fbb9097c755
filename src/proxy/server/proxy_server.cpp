#include "proxy/server/proxy_server.h"

#include <cerrno>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <malloc.h>
#include <sys/socket.h>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "net/global_client.h"
#include "proxy/handlers/error_reply.h"
#include "proxy/server/router.h"

namespace quilvane::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t kMaxHeadBytes = 1 << 20;
/// Room for each read of a request. The parser moves the body out of the buffer as it comes, so a buffer
/// left to grow by itself stays at 512 bytes and a 200 KB body takes four hundred reads.
constexpr std::size_t kReadRoom = 64 * 1024;
/// Room for a request's head, while a connection waits for its next request.
constexpr std::size_t kHeadRoom = 4 * 1024;
/// How long the proxy has no request in progress before its free heap goes back to the kernel.
constexpr std::chrono::seconds kTrimAfterQuiet{2};

/// What a request head that the parser refused gets, before the connection closes.
ProxyResponse malformed_request_reply(const error_code& error) {
  if (error == http::error::body_limit) {
    return proxy_error_into_response(ProxyError::internal(
        fmt::format("Failed to read request body: body exceeds {} bytes", kMaxRequestBody)));
  }
  JsonObject inner;
  inner["message"] = fmt::format("Malformed HTTP request: {}", error.message());
  inner["type"] = "invalid_request_error";
  JsonObject body;
  body["error"] = std::move(inner);
  return ProxyResponse::json(error == http::error::header_limit ? 431 : 400, write_json(body));
}

std::string response_head(const ProxyResponse& response, bool keep_alive, bool chunked, std::size_t length) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                  std::string_view(http::obsolete_reason(static_cast<http::status>(response.status))));
  for (const auto& header : response.headers) {
    if (is_one_of(ascii_lower(header.name),
                  {"content-length", "transfer-encoding", "connection", "keep-alive"})) {
      continue;
    }
    head += fmt::format("{}: {}\r\n", header.name, header.value);
  }
  head += chunked ? "transfer-encoding: chunked\r\n" : fmt::format("content-length: {}\r\n", length);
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

/// Writes the answer. A stream goes out chunk by chunk, each pulled only after the last is on the wire, so
/// a slow reader slows the upstream instead of filling memory. False when the connection can't go on.
Task<bool> write_response(tcp::socket& socket, ProxyResponse response, bool head_only, bool keep_alive) {
  if (!response.stream) {
    const std::string head = response_head(response, keep_alive, false, response.body.size());
    if (!co_await write_all(socket, head)) co_return false;
    if (!head_only && !response.body.empty() && !co_await write_all(socket, response.body)) co_return false;
    co_return keep_alive;
  }
  if (!co_await write_all(socket, response_head(response, keep_alive, true, 0))) co_return false;
  // A HEAD answer has no body, not even the last chunk: those bytes would be read as the next answer.
  if (head_only) co_return keep_alive;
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
    std::string framed = fmt::format("{:x}\r\n", (*chunk)->size());
    framed += **chunk;
    framed += "\r\n";
    if (!co_await write_all(socket, framed))
      co_return false;  // The client left; dropping the stream cancels.
  }
  co_return co_await write_all(socket, "0\r\n\r\n") && keep_alive;
}

ProxyRequest to_proxy_request(http::request<http::string_body>&& message) {
  ProxyRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.push_back({ascii_lower(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(message.body());
  return request;
}

/// The names of a request head as the client wrote them; the parser keeps their case and order.
net::OriginalHeaderCases header_cases_of(const http::request<http::string_body>& message) {
  net::OriginalHeaderCases cases;
  for (const auto& field : message) {
    cases.push_back({ascii_lower(field.name_string()), std::string(field.name_string())});
  }
  return cases;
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
  ProxyConfig config;
  ProxyContext context;
  std::unique_ptr<tcp::acceptor> acceptor;
  bool accepting = false;
  bool loop_running = false;
  /// Resumes a stop that waits for the accept loop to end.
  std::function<void()> on_loop_end;

  /// Requests being served, and the timer that gives memory back once there are none for a while: idle
  /// keep-alive connections hold none of it.
  std::size_t requests = 0;
  std::optional<asio::steady_timer> trim_timer;

  Task<> accept_loop();
  Task<> serve_connection(tcp::socket socket);
  void request_ended();
};

void ProxyServer::Core::request_ended() {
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

Task<> ProxyServer::Core::accept_loop() {
  auto self = shared_from_this();
  while (accepting) {
    auto [error, socket] = co_await await_callback<std::pair<error_code, tcp::socket>>(
        [&](auto done) { acceptor->async_accept(done); });
    if (!accepting) break;
    if (error) {
      log::error("[{}] accept 失败: {}", "SRV-005", error.message());
      co_await sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    spawn(serve_connection(std::move(socket)));
  }
  error_code ignored;
  acceptor->close(ignored);
  loop_running = false;
  context.services.status->mark_stopped();
  if (auto resume = std::exchange(on_loop_end, nullptr)) resume();
}

Task<> ProxyServer::Core::serve_connection(tcp::socket socket) {
  auto self = shared_from_this();
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer;
  net::OriginalHeaderCases cases;
  bool first = true;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(kMaxRequestBody);
    buffer.reserve(kHeadRoom);
    const auto read_header = [&](auto done) { http::async_read_header(socket, buffer, parser, done); };
    error_code error = (co_await await_callback<std::pair<error_code, std::size_t>>(read_header)).first;
    if (!error && !parser.is_done()) {
      // The body in large reads: a 200 KB body in a few.
      buffer.reserve(kReadRoom);
      const auto read_body = [&](auto done) { http::async_read(socket, buffer, parser, done); };
      error = (co_await await_callback<std::pair<error_code, std::size_t>>(read_body)).first;
    }
    // A connection that waits, or streams an answer, holds no read buffer meanwhile.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    if (error == http::error::end_of_stream || error == asio::error::eof ||
        error == asio::error::connection_reset || error == asio::error::operation_aborted) {
      break;
    }
    if (error) {
      log::debug("[{}] connection error: {}", "SRV-006", error.message());
      co_await write_response(socket, malformed_request_reply(error), false, false);
      break;
    }
    auto message = parser.release();
    if (first) {
      cases = header_cases_of(message);
      first = false;
    }
    const bool keep_alive = message.keep_alive();
    const bool head_only = message.method() == http::verb::head;
    ProxyRequest request = to_proxy_request(std::move(message));
    request.header_cases = cases;
    auto gone = std::make_shared<std::stop_source>();
    auto answered = std::make_shared<bool>(false);
    request.client_gone = gone->get_token();
    spawn(watch_for_hang_up(socket, gone, answered));
    bool go_on = false;
    {
      struct InFlight {
        Core& core;
        explicit InFlight(Core& of) : core(of) { ++core.requests; }
        ~InFlight() { core.request_ended(); }
      } const in_flight(*this);
      ProxyResponse response = co_await dispatch_request(context, std::move(request));
      go_on = co_await write_response(socket, std::move(response), head_only, keep_alive);
    }
    *answered = true;
    socket.cancel(ignored);
    if (!go_on || gone->stop_requested()) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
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

ProxyServer::ProxyServer(ProxyConfig config, ProxyContext context) : core_(std::make_shared<Core>()) {
  keep_request_memory_for_the_next_request();
  if (!context.services.status) context.services.status = std::make_shared<StatusBoard>();
  core_->config = std::move(config);
  core_->context = std::move(context);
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
  if (error) co_return fail(ProxyError::make(ProxyError::Kind::BindFailed, error.message()));
  const auto bound = acceptor->local_endpoint(error);
  if (error) co_return fail(ProxyError::make(ProxyError::Kind::BindFailed, error.message()));

  log::info("[{}] 代理服务器启动于 {}:{}", "SRV-001", bound.address().to_string(), bound.port());
  net::record_local_proxy_port(bound.port());
  core.acceptor = std::move(acceptor);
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
