/*
 * Runs a real proxy server on the loopback interface and talks to it with a hand-written HTTP/1.1
 * client. The constructor opens a database in a temporary home, builds the router, the failover
 * manager and the other shared services around it, and then starts the server. A request is put
 * together as text, sent over a fresh socket, read until the connection closes, and parsed into a
 * status, headers and a de-chunked body. Usage rows are read back from the same database once the
 * log is flushed. The destructor depends on its order: the server stops first, and the database
 * goes last.
 */
#include "proxy/server/running_proxy.h"

#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.h"
#include "convert/sse.h"
#include "net/global_client.h"
#include "proxy/routing/failover_switch.h"
#include "proxy/routing/provider_router.h"
#include "proxy/upstream/managed_accounts.h"
#include "proxy/upstream/prepared_upstream.h"
#include "settings/settings_store.h"
#include "store/provider_store.h"
#include "store/sqlite.h"
#include "support/expect.h"
#include "support/no_plan.h"

namespace quilvane::proxy::test {

std::optional<std::string> ClientReply::header(std::string_view name) const {
  // Names are compared exactly, so `name` must be in lower case, as parse_reply stores them. When
  // a header came more than once, the first value is returned.
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

Json ClientReply::json() const { return quilvane::test::json(body); }

Provider claude_provider(const std::string& url) {
  Provider provider;
  provider.id = "p1";
  provider.name = "Fake";
  provider.settings_config =
      JsonObject{{"env", JsonObject{{"ANTHROPIC_BASE_URL", url}, {"ANTHROPIC_API_KEY", "sk-real"}}}};
  return provider;
}

std::vector<Json> event_data(std::string_view body) {
  std::vector<Json> values;
  SseReader reader;
  reader.append(body);
  // A blank line is what ends an event, so this closes a last event that the body left open.
  reader.append("\n\n");
  while (const auto block = reader.next()) {
    const SseFields fields = read_sse_fields(*block);
    if (!fields.data) continue;
    if (auto data = parse_json(*fields.data)) values.push_back(std::move(*data));
  }
  return values;
}

void set_window_language(std::string language) {
  quilvane::test::must(under_no_plan([&](Files& files) {
    return settings_store().mutate_settings(files, [&](AppSettings& settings) -> Result<> {
      settings.language = std::move(language);
      return {};
    });
  }));
}

std::string send_raw(std::uint16_t port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    // The empty text has no end of head, so parse_reply turns a failed connection into a reply
    // with status 0.
    return {};
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; otherwise SIGPIPE would end the test process.
    const auto written = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (written <= 0) break;  // The server may answer and close before it has read everything.
    sent += static_cast<std::size_t>(written);
  }
  std::string reply;
  char buffer[65536];
  for (;;) {
    const auto got = ::recv(fd, buffer, sizeof(buffer), 0);
    // Both an orderly close (0) and an error (negative) end the reply. A server that kept the
    // connection open would hold the caller here, which is why request() asks for "Connection:
    // close".
    if (got <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return reply;
}

ClientReply parse_reply(std::string_view raw) {
  ClientReply reply;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return reply;
  const auto lines = split(raw.substr(0, head_end), "\r\n");
  // In "HTTP/1.1 200 OK" the status takes characters 9 to 11, so 12 is the shortest line that can
  // be read. Anything shorter leaves the status at 0.
  if (lines.empty() || lines[0].size() < 12) return reply;
  reply.status = static_cast<unsigned>(std::stoul(std::string(lines[0].substr(9, 3))));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    reply.headers.emplace_back(ascii_lower(lines[i].substr(0, colon)),
                               std::string(trim(lines[i].substr(colon + 1))));
  }
  std::string_view body = raw.substr(head_end + 4);
  if (reply.header("transfer-encoding") == "chunked") {
    reply.chunked = true;
    while (!body.empty()) {
      const auto line_end = body.find("\r\n");
      if (line_end == std::string_view::npos) break;
      // The size is hexadecimal: "1a" means 26 bytes. Parsing stops at the first character that is
      // no hex digit, so a chunk extension after ";" does no harm.
      const std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
      if (size == 0) {
        reply.complete = true;
        break;
      }
      // substr stops at the end of the body, so a chunk that was cut off still adds the bytes that
      // came, and `complete` stays false.
      reply.body.append(body.substr(line_end + 2, size));
      // Skips the size line, its CR LF, the data and the CR LF after it: for "5\r\nhello\r\n" that
      // is 1 + 2 + 5 + 2 = 10. The minimum matters for a cut-off chunk, as removing more than is
      // left is undefined.
      body.remove_prefix(std::min(body.size(), line_end + 2 + size + 2));
    }
  } else {
    reply.body = std::string(body);
  }
  return reply;
}

RunningProxy::RunningProxy(std::shared_ptr<ManagedAccounts> accounts, ProxyLimits limits,
                           ProviderRouter::EffectiveCurrent current, std::shared_ptr<FailoverHost> failover) {
  net::reset_global_http_client();
  (void)net::init_global_http_client(std::nullopt);
  database_ = quilvane::test::must(Database::open(home_ / ".quilvane"));
  usage_log_ = std::make_unique<UsageLog>(*database_, [] { return true; });
  ProxyContext context;
  context.database = database_.get();
  context.usage_log = usage_log_.get();
  router_ = std::make_shared<ProviderRouter>(*database_, std::move(current));
  context.services.router = router_;
  failover_ = std::make_shared<FailoverSwitchManager>(*database_, std::move(failover));
  context.services.failover = failover_;
  context.services.status = std::make_shared<StatusBoard>();
  context.services.gemini_shadow = std::make_shared<GeminiShadowStore>();
  context.services.codex_history = std::make_shared<SharedCodexHistory>();
  context.services.accounts = std::move(accounts);
  context.services.prepared = std::make_shared<PreparedUpstreams>();
  ProxyConfig config;
  config.listen_address = "127.0.0.1";
  // Port 0 lets the system pick a free port, so tests can run side by side; the real number comes
  // from start().
  config.listen_port = 0;
  server_ = std::make_unique<ProxyServer>(config, std::move(context), limits);
  port_ = quilvane::test::must(block_on(server_->start())).port;
}

RunningProxy::~RunningProxy() {
  (void)block_on(server_->stop());
  usage_log_->flush();
  // The server's context holds references to the router and the failover manager. They must go
  // first, or the counts awaited below could not fall to 1.
  server_.reset();
  // Connection tasks and the forwarder's own records hold the router, and the switch that follows an answer
  // served by another provider than the current one, sent on its own, holds the failover manager; the
  // database must outlive them.
  while (router_.use_count() > 1 || failover_.use_count() > 1) std::this_thread::yield();
  // Tasks that ended during the wait may have submitted rows after the first flush.
  usage_log_->flush();
}

void RunningProxy::add_current_provider(AppType app, const Provider& provider) {
  quilvane::test::must(save_provider(*database_, app, provider));
  quilvane::test::must(set_current_provider(*database_, app, provider.id));
}

ClientReply RunningProxy::request(std::string_view method, std::string_view target, std::string_view body,
                                  std::vector<std::pair<std::string, std::string>> headers) {
  std::string bytes = fmt::format("{} {} HTTP/1.1\r\nConnection: close\r\n", method, target);
  const bool own_host = std::ranges::any_of(
      headers, [](const auto& header) { return equals_ignore_case(header.first, "host"); });
  if (!own_host) bytes += fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  for (const auto& [name, value] : headers) bytes += fmt::format("{}: {}\r\n", name, value);
  // A POST without a body still says "Content-Length: 0", while a GET without one sends no length
  // at all.
  if (!body.empty() || method == "POST") bytes += fmt::format("Content-Length: {}\r\n", body.size());
  bytes += "\r\n";
  bytes += body;
  return parse_reply(send_raw(port_, bytes));
}

ClientReply RunningProxy::post(std::string_view target, std::string_view body,
                               std::vector<std::pair<std::string, std::string>> headers) {
  headers.emplace_back("Content-Type", "application/json");
  return request("POST", target, body, std::move(headers));
}

std::vector<Json> RunningProxy::rows() {
  usage_log_->flush();
  std::vector<Json> rows;
  auto lock = database_->lock();
  auto statement = quilvane::test::must(lock->prepare(
      "SELECT request_id, provider_id, app_type, model, input_tokens, output_tokens, cache_read_tokens, "
      "total_cost_usd, status_code, is_streaming, error_message, session_id, request_model, input_cost_usd, "
      "output_cost_usd, duration_ms, first_token_ms, upstream_id, error_told FROM proxy_request_logs ORDER "
      "BY "
      "rowid"));
  while (quilvane::test::must(statement.step())) {
    JsonObject row;
    for (int column = 0; column < statement.column_count(); ++column) {
      // A cell without a value becomes JSON null, so each row has a key for every selected column.
      row[statement.column_name(column)] = statement.cell(column).value_or(Json());
    }
    rows.emplace_back(std::move(row));
  }
  return rows;
}

}  // namespace quilvane::proxy::test
