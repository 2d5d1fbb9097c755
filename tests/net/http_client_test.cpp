#include "net/http_client.h"

#include <atomic>
#include <latch>
#include <thread>

#include "net/global_client.h"
#include "net/trust_roots.h"
#include "platform/files.h"
#include "servers.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

using net::ClientConfig;
using net::HttpClient;
using net::HttpError;
using net::HttpRequest;
using Kind = net::HttpError::Kind;
using namespace std::chrono_literals;

struct Fetched {
  unsigned status = 0;
  net::HttpHeaders headers;
  std::string body;
};

Task<Result<Fetched, HttpError>> fetch_task(HttpClient client, HttpRequest request) {
  net::HttpResponse response = CO_TRY(co_await client.send(std::move(request)));
  std::string body = CO_TRY(co_await net::read_body(*response.body));
  co_return Fetched{response.status, std::move(response.headers), std::move(body)};
}

Result<Fetched, HttpError> fetch(const HttpClient& client, HttpRequest request) {
  return block_on(fetch_task(client, std::move(request)));
}

HttpRequest get(std::string url, net::HttpHeaders headers = {}) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  return request;
}

ClientConfig through(std::string proxy) {
  ClientConfig config;
  config.proxy_mode = ClientConfig::ProxyMode::Explicit;
  config.proxy_url = std::move(proxy);
  return config;
}

ClientConfig direct() {
  ClientConfig config;
  config.proxy_mode = ClientConfig::ProxyMode::Direct;
  return config;
}

class PooledClient : public testing::Test {
 protected:
  void SetUp() override { net::set_trust_roots_file(TestCertificates::get().authority); }
  void TearDown() override { net::set_trust_roots_file(std::nullopt); }
};

TEST_F(PooledClient, SendsOnlyWhatItIsGivenAndLeavesTheBodyCompressed) {
  const TestServer server([](Exchange& exchange) {
    exchange.write(http_reply(200, "\x1f\x8b-not-really-gzip", "Content-Encoding: gzip\r\nX-Reply: yes\r\n"));
  });
  HttpRequest request = get(server.url("/v1/models?x=1"), {{"X-Api-Key", "k"}, {"anthropic-version", "1"}});
  request.method = "POST";
  request.body = R"({"a":1})";
  const Fetched fetched = must(fetch(HttpClient(direct()), request));

  EXPECT_EQ(fetched.status, 200U);
  EXPECT_EQ(fetched.body, "\x1f\x8b-not-really-gzip");
  EXPECT_EQ(net::find_header(fetched.headers, "x-reply"), "yes");
  const Exchange seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/models?x=1");
  EXPECT_EQ(seen.body, R"({"a":1})");
  std::vector<std::string> names;
  for (const auto& header : seen.headers) names.push_back(header.name);
  EXPECT_THAT(names, testing::ElementsAre("Host", "X-Api-Key", "anthropic-version", "Content-Length"));
}

TEST_F(PooledClient, TheHeadArrivesBeforeTheBodyAndTheBodyWaitsForTheReader) {
  constexpr std::size_t kTotal = 64 << 20;
  std::atomic<std::size_t> written = 0;
  const TestServer server([&](Exchange& exchange) {
    exchange.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kTotal));
    const std::string piece(1 << 20, 'b');
    for (std::size_t sent = 0; sent < kTotal; sent += piece.size()) {
      if (!exchange.write(piece)) return;
      written += piece.size();
    }
  });

  const auto run = [&]() -> Task<Result<std::size_t, HttpError>> {
    net::HttpResponse response = CO_TRY(co_await HttpClient(direct()).send(get(server.url())));
    EXPECT_EQ(response.status, 200U);
    const auto first = CO_TRY(co_await response.body->next());
    EXPECT_TRUE(first.has_value());
    // The reader holds off: the server must stall far short of the end.
    std::size_t last = 0;
    for (int settled = 0; settled < 3;) {
      co_await sleep_for(100ms);
      settled = written == last ? settled + 1 : 0;
      last = written;
    }
    EXPECT_LT(written.load(), kTotal / 2);
    std::size_t total = first->size();
    while (auto chunk = CO_TRY(co_await response.body->next())) total += chunk->size();
    co_return total;
  };
  EXPECT_EQ(must(block_on(run())), kTotal);
}

TEST_F(PooledClient, ATimeOutIsToldApartFromARefusedConnection) {
  const std::uint16_t closed = free_port();
  const auto refused = fetch(HttpClient(direct()), get(fmt::format("http://127.0.0.1:{}/", closed)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Connect) << refused.error().text;

  std::latch answer(1);
  const TestServer silent([&](Exchange&) { answer.wait(); });
  HttpRequest request = get(silent.url());
  request.timeout = 300ms;
  const auto timed_out = fetch(HttpClient(direct()), request);
  answer.count_down();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::Timeout) << timed_out.error().text;
}

TEST_F(PooledClient, AStoppedRequestEndsAtOnce) {
  std::latch arrived(1);
  std::latch answer(1);
  const TestServer silent([&](Exchange&) {
    arrived.count_down();
    answer.wait();
  });
  std::stop_source stop;
  HttpRequest request = get(silent.url());
  request.stop = stop.get_token();
  const std::jthread stopper([&] {
    arrived.wait();
    stop.request_stop();
  });
  const auto result = fetch(HttpClient(direct()), request);
  answer.count_down();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Cancelled);
}

TEST_F(PooledClient, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  const TestServer other([](Exchange& exchange) { exchange.write(http_reply(200, "elsewhere")); });
  const TestServer origin([&](Exchange& exchange) {
    if (exchange.target == "/away") {
      exchange.write(http_reply(302, "", fmt::format("Location: {}\r\n", other.url("/landed"))));
    } else if (exchange.target == "/near") {
      exchange.write(http_reply(307, "", "Location: /here\r\n"));
    } else if (exchange.target == "/post-away") {
      exchange.write(http_reply(307, "moved", fmt::format("Location: {}\r\n", other.url("/landed"))));
    } else {
      exchange.write(http_reply(200, "here"));
    }
  });
  const net::HttpHeaders secrets{{"Authorization", "Bearer s"}, {"x-api-key", "k"}, {"X-Trace", "t"}};

  EXPECT_EQ(must(fetch(HttpClient(direct()), get(origin.url("/near"), secrets))).body, "here");
  const Exchange near = origin.requests().at(1);
  EXPECT_EQ(near.target, "/here");
  EXPECT_EQ(net::find_header(near.headers, "authorization"), "Bearer s");

  EXPECT_EQ(must(fetch(HttpClient(direct()), get(origin.url("/away"), secrets))).body, "elsewhere");
  const Exchange away = other.requests().at(0);
  EXPECT_EQ(away.target, "/landed");
  EXPECT_EQ(net::find_header(away.headers, "authorization"), std::nullopt);
  EXPECT_EQ(net::find_header(away.headers, "x-api-key"), std::nullopt);
  // A provider's own header may hold its key under any name: none goes to another origin.
  EXPECT_EQ(net::find_header(away.headers, "x-trace"), std::nullopt);
  EXPECT_EQ(net::find_header(away.headers, "user-agent"), net::find_header(near.headers, "user-agent"));

  // A 307 would send the body on: to another origin it is not followed, and the caller sees the 307.
  HttpRequest post = get(origin.url("/post-away"), secrets);
  post.method = "POST";
  post.body = "the prompt";
  const Fetched refused = must(fetch(HttpClient(direct()), std::move(post)));
  EXPECT_EQ(refused.status, 307u);
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(PooledClient, AnAddressIsRefusedOrReachesTheHostItWasReadAs) {
  const TestServer checked([](Exchange& exchange) { exchange.write(http_reply(200, "checked")); });
  const TestServer elsewhere([](Exchange& exchange) { exchange.write(http_reply(200, "elsewhere")); });
  const std::string a = fmt::format("127.0.0.1:{}", checked.port());
  const std::string b = fmt::format("127.0.0.1:{}", elsewhere.port());
  struct Case {
    std::string url;
    bool sent;  ///< To `checked`, by the host `Url::parse_for_request` reads; else refused.
  };
  const std::vector<Case> cases = {
      {fmt::format("http://{}\\@{}/steal", a, b), false},
      {fmt::format("http://{}\\{}/x", a, b), false},
      {fmt::format("http://x@{}/", b), false},
      {fmt::format("http://{}%40{}/", a, b), false},
      {fmt::format("http://{}\t@{}/", a, b), false},
      {fmt::format("http://{}\n@{}/", a, b), false},
      {fmt::format("http://{}\r\nHost: {}/", a, b), false},
      {fmt::format("http://{} @{}/", a, b), false},
      {fmt::format("http:\\\\{}/", b), false},
      {fmt::format("http:///{}/", b), false},
      {fmt::format("http://[{}]/", b), false},
      {fmt::format("http://{}]@{}/", a, b), false},
      {fmt::format("http://{}/@{}/x", a, b), true},
      {fmt::format("http://{}/%40{}/x", a, b), true},
      {fmt::format("http://{}?@{}/", a, b), true},
      {fmt::format("http://{}#@{}/", a, b), true},
      {fmt::format("http://127.0.0.1.:{}/", checked.port()), true},
      {fmt::format("http://2130706433:{}/", checked.port()), true},
      {fmt::format("http://0177.0.0.01:{}/", checked.port()), true},
      {fmt::format("http://0x7f.1:{}/", checked.port()), true},
      {fmt::format("http://127.1:{}/", checked.port()), true},
  };
  for (const Case& test : cases) {
    const std::size_t before = checked.requests().size();
    const auto answer = fetch(HttpClient(direct()), get(test.url));
    if (test.sent) {
      ASSERT_TRUE(answer) << test.url << ": " << answer.error().text;
      EXPECT_EQ(answer->body, "checked") << test.url;
      EXPECT_EQ(checked.requests().size(), before + 1) << test.url;
    } else {
      ASSERT_FALSE(answer) << test.url;
      EXPECT_EQ(answer.error().kind, Kind::Invalid) << test.url << ": " << answer.error().text;
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // The path is sent as it was read: the dot segments gone, a backslash a slash.
  must(fetch(HttpClient(direct()), get(fmt::format("http://{}/a/../b\\c", a))));
  EXPECT_EQ(checked.requests().back().target, "/b/c");
}

TEST_F(PooledClient, TlsIsCheckedAgainstTheTrustRoots) {
  const auto ok = [](Exchange& exchange) { exchange.write(http_reply(200, "secure")); };
  const TestServer trusted(ok, TestServer::Tls::Trusted);
  const TestServer rogue(ok, TestServer::Tls::Rogue);
  EXPECT_EQ(must(fetch(HttpClient(direct()), get(trusted.url()))).body, "secure");
  const auto refused = fetch(HttpClient(direct()), get(rogue.url()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Tls) << refused.error().text;
}

TEST(TrustRoots, ATestHomeMayBringItsOwnAuthority) {
  const TestServer server([](Exchange& exchange) { exchange.write(http_reply(200, "secure")); },
                          TestServer::Tls::Trusted);
  const TempHome home;
  EXPECT_FALSE(fetch(HttpClient(direct()), get(server.url())))
      << "the system's roots do not know the test authority";
  home.write("trust-roots.pem", must(read_file(TestCertificates::get().authority)));
  EXPECT_EQ(must(fetch(HttpClient(direct()), get(server.url()))).body, "secure");
}

TEST_F(PooledClient, GoesThroughAnHttpProxyWithPercentEncodedCredentials) {
  const HttpProxy proxy("alice", "se.cret");
  const TestServer server([](Exchange& exchange) { exchange.write(http_reply(200, "via proxy")); },
                          TestServer::Tls::Trusted);
  const std::string good = fmt::format("http://alice:se%2Ecret@127.0.0.1:{}", proxy.port);
  EXPECT_EQ(must(fetch(HttpClient(through(good)), get(server.url()))).body, "via proxy");

  const auto denied = fetch(HttpClient(through(fmt::format("http://alice:wrong@127.0.0.1:{}", proxy.port))),
                            get(server.url()));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, Kind::ProxyAuth) << denied.error().text;
}

TEST_F(PooledClient, AnHttpsProxyIsReachedOverTls) {
  const TestServer proxy([](Exchange& exchange) { exchange.write(http_reply(200, "from the proxy")); },
                         TestServer::Tls::Trusted);
  const std::string url = fmt::format("https://127.0.0.1:{}", proxy.port());
  EXPECT_EQ(must(fetch(HttpClient(through(url)), get("http://upstream.test:9/x"))).body, "from the proxy");
  EXPECT_EQ(proxy.requests().at(0).target, "http://upstream.test:9/x");

  const TestServer rogue([](Exchange& exchange) { exchange.write(http_reply(200, "")); },
                         TestServer::Tls::Rogue);
  const auto refused = fetch(HttpClient(through(fmt::format("https://127.0.0.1:{}", rogue.port()))),
                             get("http://upstream.test:9/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Tls) << refused.error().text;
}

TEST_F(PooledClient, GoesThroughASocks5ProxyWithCredentials) {
  const SocksProxy proxy("bob", "p@ss");
  const TestServer server([](Exchange& exchange) { exchange.write(http_reply(200, "via socks")); },
                          TestServer::Tls::Trusted);
  for (const char* scheme : {"socks5", "socks5h"}) {
    const std::string url = fmt::format("{}://bob:p%40ss@127.0.0.1:{}", scheme, proxy.port);
    EXPECT_EQ(must(fetch(HttpClient(through(url)), get(server.url()))).body, "via socks") << scheme;
  }
  const auto denied = fetch(HttpClient(through(fmt::format("socks5://bob:nope@127.0.0.1:{}", proxy.port))),
                            get(server.url()));
  EXPECT_FALSE(denied);
}

TEST_F(PooledClient, ARequestFinishesOnTheClientItStartedOnWhenTheGlobalOneIsReplaced) {
  net::reset_global_http_client();
  std::latch release(1);
  const TestServer server([&](Exchange& exchange) {
    if (exchange.target == "/slow") {
      exchange.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfirst");
      release.wait();
      exchange.write("-last");
    } else {
      exchange.write(http_reply(200, "new"));
    }
  });
  const HttpProxy proxy("", "");
  ASSERT_TRUE(net::init_global_http_client(std::nullopt));

  const auto run = [&]() -> Task<Result<std::string, HttpError>> {
    net::HttpResponse response =
        CO_TRY(co_await net::get_global_http_client().send(get(server.url("/slow"))));
    std::string body = CO_TRY(co_await response.body->next()).value_or("");
    EXPECT_TRUE(net::apply_global_proxy(fmt::format("http://127.0.0.1:{}", proxy.port)));
    release.count_down();
    while (auto chunk = CO_TRY(co_await response.body->next())) body += *chunk;
    co_return body;
  };
  EXPECT_EQ(must(block_on(run())), "first-last");
  EXPECT_EQ(must(fetch(net::get_global_http_client(), get(server.url("/after")))).body, "new");
  const std::vector<Exchange> seen = server.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_THAT(net::find_header(seen[1].headers, "via").value_or(""), testing::HasSubstr("tinyproxy"))
      << "the new client goes through the proxy";
  EXPECT_EQ(net::find_header(seen[0].headers, "via"), std::nullopt);
  net::reset_global_http_client();
}

}  // namespace
}  // namespace quilvane::test
