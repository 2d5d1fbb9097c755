// The listener under clients that hold on: thousands of idle connections, heads and bodies that trickle or
// stop, more connections than it takes, and bodies that would fill memory. Real requests go on being served.
#include <cerrno>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/thread_files.h"
#include "proxy/server/running_proxy.h"
#include "settings/settings_store.h"
#include "support/expect.h"
#include "support/fake_provider.h"

namespace quilvane::proxy {
namespace {

using namespace std::chrono_literals;
using quilvane::test::FakeProvider;
using quilvane::test::ProviderReply;
using test::claude_provider;
using test::kClaudeBody;
using testing::HasSubstr;

constexpr std::string_view kClaudeReply =
    R"({"id":"msg_1","type":"message","model":"claude-sonnet-4-5-20250929","content":[],"usage":{"input_tokens":1,"output_tokens":1}})";

/// A provider that takes each request and never answers it.
ProviderReply never_answers(const quilvane::test::ProviderRequest&) {
  ProviderReply reply;
  reply.stall = true;
  return reply;
}

/// The smallest Claude request as its bytes go on the wire, with no Host.
std::string claude_message() {
  return fmt::format("POST /v1/messages HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", kClaudeBody.size(),
                     kClaudeBody);
}

/// A client socket to the proxy; its reads give up after 10 s so that no test hangs.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    const timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  /// Everything until the proxy closes (or 10 s pass).
  std::string read_to_end() {
    std::string all;
    char buffer[4096];
    for (;;) {
      const auto got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(got));
    }
  }
  /// True while the proxy has neither answered, closed nor reset it.
  bool unanswered() {
    char byte = 0;
    const auto got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  /// True when the proxy has closed the connection with nothing more to say.
  bool closed_by_proxy() { return read_to_end().empty(); }
  /// One answer with a length, on a connection that stays open.
  test::ClientReply read_one() {
    std::string all;
    char buffer[4096];
    for (;;) {
      if (const auto end = all.find("\r\n\r\n"); end != std::string::npos) {
        const auto head = test::parse_reply(all.substr(0, end + 4));
        const std::size_t length = std::stoul(head.header("content-length").value_or("0"));
        if (all.size() >= end + 4 + length) return test::parse_reply(all);
      }
      const auto got = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (got <= 0) return test::parse_reply(all);
      all.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ConnectionLimitsTest, TwoThousandIdleConnectionsAndTricklingHeadsLeaveRealRequestsServed) {
  // The common desktop limit of descriptors; the proxy raises it for itself (this is one process).
  rlimit before{};
  ::getrlimit(RLIMIT_NOFILE, &before);
  rlimit desktop = before;
  desktop.rlim_cur = std::min<rlim_t>(1024, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &desktop);

  FakeProvider upstream(ProviderReply::json(200, std::string(kClaudeReply)));
  {
    test::RunningProxy proxy;
    proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 2'000; ++i) idle.push_back(std::make_unique<Client>(proxy.port()));
    std::vector<std::unique_ptr<Client>> trickling;
    for (int i = 0; i < 50; ++i) {
      trickling.push_back(std::make_unique<Client>(proxy.port()));
      trickling.back()->send("POST /v1/messages HTTP/1.1\r\nX-Slow: ");
    }
    std::atomic<bool> done = false;
    std::jthread trickle([&] {
      while (!done) {
        for (auto& client : trickling) client->send("a");
        std::this_thread::sleep_for(20ms);
      }
    });
    int served = 0;
    for (int i = 0; i < 20; ++i) served += proxy.post("/v1/messages", kClaudeBody).status == 200;
    done = true;
    EXPECT_EQ(served, 20);
    EXPECT_EQ(upstream.request_count(), 20u);
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(ConnectionLimitsTest, IdleConnectionsAndStalledRequestsAreTimedOut) {
  ProxyLimits limits;
  limits.idle_timeout = 300ms;
  limits.head_timeout = 300ms;
  limits.body_pause = 300ms;
  test::RunningProxy proxy(nullptr, limits);

  Client idle(proxy.port());
  EXPECT_TRUE(idle.closed_by_proxy());

  // A head that trickles in is answered 408 once its time is up, however steadily it comes.
  Client trickling(proxy.port());
  std::atomic<bool> done = false;
  std::jthread trickle([&] {
    trickling.send("GET /health HTTP/1.1\r\nX-Slow: ");
    while (!done && trickling.send("a")) std::this_thread::sleep_for(20ms);
  });
  EXPECT_THAT(trickling.read_to_end(), HasSubstr("HTTP/1.1 408"));
  done = true;

  Client stalled(proxy.port());
  stalled.send("POST /v1/messages HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"model\":");
  const auto reply = test::parse_reply(stalled.read_to_end());
  EXPECT_EQ(reply.status, 408u);
  EXPECT_THAT(reply.body, HasSubstr("The request body stopped arriving"));
  EXPECT_EQ(proxy.request("GET", "/health").status, 200u);
}

TEST(ConnectionLimitsTest, PastTheBoundOnlyAClientIdleAfterAnExchangeGivesWayElseA503) {
  FakeProvider upstream(never_answers);
  ProxyLimits limits;
  limits.max_connections = 8;
  test::RunningProxy proxy(nullptr, limits);
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  // Clients that have been answered and keep their connections: each new client displaces the one that
  // has been idle longest.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Client>(proxy.port()));
    idle.back()->send("GET /health HTTP/1.1\r\n\r\n");
    ASSERT_EQ(idle.back()->read_one().status, 200u);
  }
  ASSERT_EQ(proxy.request("GET", "/health").status, 200u);
  EXPECT_TRUE(idle.front()->closed_by_proxy());
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->unanswered());
  idle.clear();

  // Clients that have not spoken yet are not idle: the newcomer is told to come back.
  std::vector<std::unique_ptr<Client>> silent;
  ASSERT_TRUE(eventually([&] {
    silent.push_back(std::make_unique<Client>(proxy.port()));
    return silent.size() >= 8 && proxy.request("GET", "/health").status == 503;
  }));
  for (auto& client : silent) EXPECT_TRUE(client->unanswered());
  silent.clear();

  // Connections whose requests are being served are never displaced either.
  const std::string message = claude_message();
  std::vector<std::unique_ptr<Client>> busy;
  ASSERT_TRUE(eventually([&] {
    std::erase_if(busy, [](const auto& client) { return !client->unanswered(); });
    while (busy.size() < 8) {
      busy.push_back(std::make_unique<Client>(proxy.port()));
      busy.back()->send(message);
    }
    std::this_thread::sleep_for(20ms);
    // Each request upstream holds a connection of its own: then every one is busy.
    return upstream.request_count() == 8;
  }));
  const auto refused = proxy.request("GET", "/health");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_THAT(refused.body, HasSubstr("Too many connections"));
  EXPECT_EQ(refused.header("retry-after"), "1");

  // However many come at once, each is answered so, none merely closed.
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 300; ++i) {
    crowd.push_back(std::make_unique<Client>(proxy.port()));
    crowd.back()->send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  }
  int told = 0;
  for (auto& client : crowd) {
    const auto reply = test::parse_reply(client->read_to_end());
    told += reply.status == 503 && reply.header("retry-after") == "1";
  }
  EXPECT_EQ(told, 300);
  busy.clear();
  EXPECT_TRUE(eventually([&] { return proxy.request("GET", "/health").status == 200; }));
}

// Clients that come all at once, each with its request, past the bound: every one is served or told 503,
// none closed without a word, though the proxy accepts several before it reads any.
TEST(ConnectionLimitsTest, ARequestWaitingUnreadIsNeverClosedToMakeRoom) {
  FakeProvider upstream(never_answers);
  ProxyLimits limits;
  limits.max_connections = 16;
  test::RunningProxy proxy(nullptr, limits);
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  const std::string message = claude_message();
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 200; ++i) {
    crowd.push_back(std::make_unique<Client>(proxy.port()));
    crowd.back()->send(message);
  }
  // Those that got in are still being answered; the rest were told.
  ASSERT_TRUE(eventually([&] {
    return upstream.request_count() >= 16 &&
           std::ranges::count_if(crowd, [](const auto& client) { return client->unanswered(); }) <= 16;
  }));
  int served = 0, told = 0, dropped = 0;
  for (auto& client : crowd) {
    if (client->unanswered()) {
      ++served;
      continue;
    }
    const auto reply = test::parse_reply(client->read_to_end());
    if (reply.status == 503 && reply.header("retry-after") == "1") {
      ++told;
    } else {
      ++dropped;
    }
  }
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(served, 16);
  EXPECT_EQ(told, 200 - 16);
}

// A burst of clients past the bound that connect first and send their requests a moment later, as most
// clients do: every one is served or told 503, the first to connect among those served.
TEST(ConnectionLimitsTest, ClientsThatConnectBeforeTheyAskAreServedOrTold) {
  FakeProvider upstream(never_answers);
  ProxyLimits limits;
  limits.max_connections = 64;
  test::RunningProxy proxy(nullptr, limits);
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  const std::string message = claude_message();
  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 100; ++i) crowd.push_back(std::make_unique<Client>(proxy.port()));
  std::this_thread::sleep_for(100ms);
  for (auto& client : crowd) client->send(message);
  ASSERT_TRUE(eventually([&] { return upstream.request_count() >= 64; }));
  std::this_thread::sleep_for(100ms);
  int served = 0, told = 0, dropped = 0;
  for (std::size_t at = 0; at < crowd.size(); ++at) {
    if (crowd[at]->unanswered()) {
      ++served;
      EXPECT_LT(at, 64u);
      continue;
    }
    const auto reply = test::parse_reply(crowd[at]->read_to_end());
    if (reply.status == 503 && reply.header("retry-after") == "1") {
      ++told;
    } else {
      ++dropped;
    }
  }
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(served, 64);
  EXPECT_EQ(told, 36);
  EXPECT_EQ(upstream.request_count(), 64u);
}

// A request whose body stops is no idle connection: it keeps its place until its pause runs out, and a
// newcomer meanwhile is told to come back.
TEST(ConnectionLimitsTest, ABodyThatStopsKeepsItsPlaceUntilItsPauseRunsOut) {
  FakeProvider upstream(ProviderReply::json(200, std::string(kClaudeReply)));
  ProxyLimits limits;
  limits.max_connections = 8;
  limits.body_pause = 3s;
  test::RunningProxy proxy(nullptr, limits);
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<Client>(proxy.port()));
    stalled.back()->send("POST /v1/messages HTTP/1.1\r\nContent-Length: 100\r\n\r\n{");
  }
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(proxy.post("/v1/messages", kClaudeBody).status, 503u);
  for (auto& client : stalled) EXPECT_TRUE(client->unanswered());
  for (auto& client : stalled) EXPECT_EQ(test::parse_reply(client->read_to_end()).status, 408u);
  EXPECT_TRUE(eventually([&] { return proxy.post("/v1/messages", kClaudeBody).status == 200; }));
  EXPECT_EQ(upstream.request_count(), 1u);

  // A body that goes on moving, however slowly, keeps its place and is served.
  ProxyLimits slow_limits;
  slow_limits.max_connections = 1;
  test::RunningProxy slow_proxy(nullptr, slow_limits);
  slow_proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  Client moving(slow_proxy.port());
  moving.send(fmt::format("POST /v1/messages HTTP/1.1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                          kClaudeBody.size()));
  std::this_thread::sleep_for(100ms);
  for (const char byte : kClaudeBody.substr(0, 30)) {
    moving.send(std::string_view(&byte, 1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(slow_proxy.request("GET", "/health").status, 503u);
  }
  moving.send(kClaudeBody.substr(30));
  EXPECT_EQ(test::parse_reply(moving.read_to_end()).status, 200u);
}

TEST(ConnectionLimitsTest, BodiesPastTheBudgetWaitForRoomOrAreRefused) {
  FakeProvider upstream(never_answers);
  ProxyLimits limits;
  limits.body_budget = 1 << 20;
  test::RunningProxy proxy(nullptr, limits);
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  const std::string padding(900'000, 'x');
  const std::string body = fmt::format(
      R"({{"model":"claude-sonnet-4-5-20250929","max_tokens":1,"messages":[{{"role":"user","content":"{}"}}]}})",
      padding);
  const std::string head = fmt::format(
      "POST /v1/messages HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      body.size());

  // The first body holds its room while its upstream takes its time; the second waits for it.
  auto first = std::make_unique<Client>(proxy.port());
  first->send(head + body);
  ASSERT_TRUE(eventually([&] { return upstream.request_count() == 1; }));
  Client second(proxy.port());
  std::jthread sending([&] { second.send(head + body); });
  sending.join();
  EXPECT_EQ(proxy.request("GET", "/health").status, 200u);
  EXPECT_EQ(upstream.request_count(), 1u);
  first.reset();
  EXPECT_TRUE(eventually([&] { return upstream.request_count() == 2; }));

  // A chunked body can't say how much it needs: once it outgrows what is left, it is refused.
  std::string chunked =
      "POST /v1/messages HTTP/1.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string piece(1 << 20, ' ');
  for (int i = 0; i < 3; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  chunked += "0\r\n\r\n";
  const auto refused = test::parse_reply(test::send_raw(proxy.port(), chunked));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_THAT(refused.body, HasSubstr("too many request bodies"));
}

TEST(ConnectionLimitsTest, ASettingsWriteHeldUpDoesNotDelayAProxiedRequest) {
  FakeProvider upstream(ProviderReply::json(200, std::string(kClaudeReply)));
  // The router reads the local current provider from the settings for every request, as the program's does.
  test::RunningProxy proxy(nullptr, {},
                           [](AppType) -> Result<std::optional<std::string>> { return std::nullopt; });
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  ASSERT_EQ(proxy.post("/v1/messages", kClaudeBody).status, 200u);

  // A write that stalls where the disk or the keyring would: the proxy answers meanwhile.
  std::latch entered(1);
  std::latch released(1);
  std::jthread writer([&] {
    (void)with_thread_files([&](Files& files) {
      return settings_store().mutate_settings(files, [&](AppSettings&) -> Result<> {
        entered.count_down();
        released.wait();
        return {};
      });
    });
  });
  entered.wait();
  auto proxied =
      std::async(std::launch::async, [&] { return proxy.post("/v1/messages", kClaudeBody).status; });
  const bool answered = proxied.wait_for(10s) == std::future_status::ready;
  released.count_down();
  EXPECT_TRUE(answered);
  EXPECT_EQ(proxied.get(), 200u);
}

/// Whether the proxy ends the connection (with nothing more to say) within `limit`.
bool ends_within(Client& client, std::chrono::milliseconds limit = 2s) {
  return eventually([&] { return !client.unanswered(); }, limit) && client.closed_by_proxy();
}

// A listener that stops (as it does to move to another address, or when the takeover ends) serves none of the
// connections it kept: one idle after an exchange and one that has sent nothing yet are closed at once, and
// one whose answer is on its way has that answer whole, then is closed. None is served again.
TEST(ConnectionLimitsTest, AStoppedListenerClosesItsKeptConnectionsAfterTheAnswerInFlight) {
  ProviderReply stream = ProviderReply::sse({R"(event: message_start
data: {"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"m","content":[],"usage":{"input_tokens":3,"output_tokens":0}}})",
                                             R"(event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                                             R"(event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hello"}})",
                                             R"(event: content_block_stop
data: {"type":"content_block_stop","index":0})",
                                             R"(event: message_delta
data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
                                             R"(event: message_stop
data: {"type":"message_stop"})"});
  stream.chunk_gap = 150ms;
  FakeProvider upstream(stream);
  test::RunningProxy proxy;
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  const std::string health = fmt::format("GET /health HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", proxy.port());

  Client idle(proxy.port());
  ASSERT_TRUE(idle.send(health));
  ASSERT_EQ(idle.read_one().status, 200u);
  Client fresh(proxy.port());
  Client streaming(proxy.port());
  ASSERT_TRUE(streaming.send(
      fmt::format("POST /v1/messages HTTP/1.1\r\nHost: localhost:{}\r\nContent-Type: application/json\r\n"
                  "Content-Length: {}\r\n\r\n{}",
                  proxy.port(), kClaudeBody.size(), kClaudeBody)));
  ASSERT_TRUE(eventually([&] { return !streaming.unanswered(); }));
  // The fresh connection is taken in before the stop.
  std::this_thread::sleep_for(100ms);

  quilvane::test::must(block_on(proxy.server().stop()));
  EXPECT_TRUE(ends_within(idle)) << "the connection idle after an exchange";
  EXPECT_TRUE(ends_within(fresh)) << "the connection that had sent nothing";
  const auto started = std::chrono::steady_clock::now();
  const std::string answer = streaming.read_to_end();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the connection of the answer in flight";
  EXPECT_THAT(answer, HasSubstr(R"({"type":"message_stop"})"));
  EXPECT_TRUE(test::parse_reply(answer).complete) << answer;

  Client late(proxy.port());
  EXPECT_FALSE(late.connected() && late.send(health) && !late.closed_by_proxy());
}

}  // namespace
}  // namespace quilvane::proxy
