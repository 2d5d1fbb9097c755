#include "proxy/server/proxy_server.h"

#include <cerrno>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "net/global_client.h"
#include "platform/process.h"
#include "proxy/server/request_guard.h"
#include "proxy/server/router.h"
#include "proxy/server/server_core.h"

namespace quilvane::proxy {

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

Task<> ProxyServer::Core::serve_connection(tcp::socket socket) {
  auto self = shared_from_this();
  Connection connection(std::move(socket));
  connection.open_at = open.insert(open.end(), &connection);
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
  open.erase(connection.open_at);
  --open_connections;
}

Task<> ProxyServer::Core::serve(Connection& connection) {
  std::string input;
  net::OriginalHeaderCases cases;
  bool first = true;
  for (;;) {
    RequestReader reader(kMaxRequestBody, first);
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
  // A listener stopped meanwhile (or moved elsewhere) serves this connection no further.
  const bool go_on =
      co_await write_response(socket, std::move(response), head_only, keep_alive && accepting, withhold_cors);
  in_flight.reset();
  connection.answering = false;
  *answered = true;
  error_code ignored;
  socket.cancel(ignored);
  co_return go_on && !gone->stop_requested() && accepting;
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
    core->close_idle_connections();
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
  core.close_idle_connections();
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
