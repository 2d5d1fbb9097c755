#include "net/raw_client.h"

#include <barrier>
#include <latch>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "net/response_reader.h"
#include "net/trust_roots.h"
#include "platform/files.h"
#include "servers.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

using net::HttpError;
using net::RawRequest;
using Kind = net::HttpError::Kind;
using namespace std::chrono_literals;

struct Fetched {
  unsigned status = 0;
  net::HttpHeaders headers;
  std::vector<std::string> chunks;
};

Task<Result<Fetched, HttpError>> raw_task(RawRequest request, std::optional<std::chrono::seconds> limit) {
  net::HttpResponse response = limit ? CO_TRY(co_await net::send_upstream_request(std::move(request), *limit))
                                     : CO_TRY(co_await net::send_raw_http1_request(request));
  Fetched fetched{response.status, std::move(response.headers), {}};
  while (auto chunk = CO_TRY(co_await response.body->next())) fetched.chunks.push_back(std::move(*chunk));
  co_return fetched;
}

Result<Fetched, HttpError> send_raw(RawRequest request) { return block_on(raw_task(std::move(request), {})); }
Result<Fetched, HttpError> send_upstream(RawRequest request, std::chrono::seconds limit = 30s) {
  return block_on(raw_task(std::move(request), limit));
}

std::string joined(const Fetched& fetched) { return join(fetched.chunks, ""); }

RawRequest claude_request(std::string url) {
  RawRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"host", "127.0.0.1"},
                     {"content-type", "application/json"},
                     {"x-api-key", "k"},
                     {"anthropic-version", "2023-06-01"},
                     {"accept", "*/*"}};
  request.body = R"({"model":"m"})";
  request.cases = {{"content-type", "Content-Type"},
                   {"x-api-key", "X-Api-Key"},
                   {"anthropic-version", "anthropic-version"}};
  return request;
}

TEST(RawRequestBytes, TheClientsCasingAndOrderComeFirstThenTheRestInLowerCase) {
  struct Case {
    const char* what;
    net::HttpHeaders headers;
    net::OriginalHeaderCases cases;
    std::string expected_headers;
  };
  const Case cases[] = {
      {"the casing list leads",
       {{"host", "h"}, {"content-type", "a/j"}, {"x-api-key", "k"}, {"anthropic-version", "1"}},
       {{"content-type", "Content-Type"},
        {"x-api-key", "X-Api-Key"},
        {"anthropic-version", "anthropic-version"}},
       "Content-Type: a/j\r\nX-Api-Key: k\r\nanthropic-version: 1\r\nhost: h\r\nContent-Length: 2\r\n"},
      {"repeated names take their values in turn",
       {{"x-foo", "1"}, {"x-foo", "2"}, {"x-foo", "3"}},
       {{"x-foo", "X-Foo"}, {"x-foo", "x-foo"}},
       "X-Foo: 1\r\nx-foo: 2\r\nx-foo: 3\r\nContent-Length: 2\r\n"},
      {"a removed header is not written",
       {{"accept", "*/*"}},
       {{"connection", "Connection"}, {"accept", "Accept"}, {"bad name", "Bad Name"}},
       "Accept: */*\r\nContent-Length: 2\r\n"},
      {"names in any case are written in lower case, each name's values together",
       {{"X-Up", "1"}, {"accept", "a"}, {"x-up", "2"}, {"X-UP", "3"}},
       {{"accept", "Accept"}, {"x-up", "X-Up"}},
       "Accept: a\r\nX-Up: 1\r\nx-up: 2\r\nx-up: 3\r\nContent-Length: 2\r\n"},
      {"a Content-Length of the caller is kept alone",
       {{"content-length", "2"}},
       {},
       "content-length: 2\r\n"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(net::write_raw_request("POST", "/v1/messages", test.headers, test.cases, "{}"),
              "POST /v1/messages HTTP/1.1\r\n" + test.expected_headers + "\r\n{}")
        << test.what;
  }
}

TEST(RawClient, ManyHeadersAreWrittenInOnePass) {
  // Thousands of repeated and distinct names, half of them in the casing list: each value once, in order.
  net::HttpHeaders headers;
  net::OriginalHeaderCases cases;
  std::string expected_cased;
  std::string expected_rest;
  for (int i = 0; i < 30'000; ++i) {
    const std::string name = fmt::format("x-h{}", i % 3'000);
    headers.push_back({name, std::to_string(i)});
    if (i < 15'000) {
      cases.push_back({name, fmt::format("X-H{}", i % 3'000)});
      expected_cased += fmt::format("X-H{}: {}\r\n", i % 3'000, i);
    }
  }
  for (int n = 0; n < 3'000; ++n) {
    for (int i = 15'000 + n; i < 30'000; i += 3'000) expected_rest += fmt::format("x-h{}: {}\r\n", n, i);
  }
  EXPECT_EQ(net::write_raw_request("POST", "/", headers, cases, ""),
            "POST / HTTP/1.1\r\n" + expected_cased + expected_rest + "Content-Length: 0\r\n\r\n");
}

TEST(RawClient, ReplaysTheCasingAndKeepsTheUpstreamsOwn) {
  const TestServer server([](Exchange& exchange) {
    exchange.write(
        "HTTP/1.1 200 OK\r\nX-Mixed-Case: v\r\ncontent-TYPE: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  });
  const Fetched fetched = must(send_raw(claude_request(server.url("/v1/messages?beta=true"))));
  EXPECT_EQ(fetched.status, 200U);
  EXPECT_EQ(joined(fetched), "hello world");
  ASSERT_GE(fetched.headers.size(), 2U);
  EXPECT_EQ(fetched.headers[0].name, "X-Mixed-Case");
  EXPECT_EQ(fetched.headers[1].name, "content-TYPE");
  EXPECT_EQ(server.raw_heads().at(0),
            "POST /v1/messages?beta=true HTTP/1.1\r\nContent-Type: application/json\r\nX-Api-Key: k\r\n"
            "anthropic-version: 2023-06-01\r\nhost: 127.0.0.1\r\naccept: */*\r\nContent-Length: 13\r\n\r\n");
}

TEST(RawClient, ABodyWithoutLengthEndsAtTheCloseAndACutOneFails) {
  const TestServer server([](Exchange& exchange) {
    exchange.write(exchange.target == "/open" ? "HTTP/1.1 200 OK\r\n\r\nuntil the end"
                                              : "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ntoo short");
    exchange.close = true;
  });
  EXPECT_EQ(joined(must(send_raw(claude_request(server.url("/open"))))), "until the end");
  const auto cut = send_raw(claude_request(server.url("/cut")));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::Protocol);
}

TEST(RawClient, AChunkedAnswerArrivingAByteAtATimeReadsAsAWholeOne) {
  // Found by the fuzzer: the last chunk's head, offered in pieces of under five bytes, stopped the program.
  const struct {
    std::string chunks;
    std::string body;
  } cases[] = {
      {"5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nX-T: 1\r\n\r\n", "hello world"},
      {"0\r\n\r\n", ""},
      {"0\r\nX-T: 1\r\n\r\n", ""},
  };
  for (const auto& item : cases) {
    const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + item.chunks;
    net::ResponseReader reader;
    std::string input;
    std::string body;
    for (const char byte : answer) {
      input += byte;
      // As the client does: offered again while it moves, the rest kept for the next read.
      while (!input.empty() && !reader.done()) {
        const std::size_t used = must(reader.put(input));
        input.erase(0, used);
        body += std::exchange(reader.body(), {});
        if (reader.needs_more() || used == 0) break;
      }
    }
    ASSERT_TRUE(reader.done()) << item.chunks;
    EXPECT_EQ(body, item.body) << item.chunks;
    EXPECT_EQ(input, "") << item.chunks;
  }

  // Over the wire, each byte in a segment of its own; and cut off before its last chunk, a failure.
  const std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + cases[0].chunks;
  const std::string empty = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + cases[2].chunks;
  const TestServer server([&](Exchange& exchange) {
    std::string_view sent = std::string_view(answer).substr(0, 70);
    if (exchange.target == "/whole") sent = answer;
    if (exchange.target == "/empty") sent = empty;
    for (const char byte : sent) {
      if (!exchange.write(std::string_view(&byte, 1))) return;
      std::this_thread::sleep_for(1ms);
    }
    exchange.close = true;
  });
  EXPECT_EQ(joined(must(send_raw(claude_request(server.url("/whole"))))), "hello world");
  EXPECT_EQ(joined(must(send_raw(claude_request(server.url("/empty"))))), "");
  const auto cut = send_raw(claude_request(server.url("/cut")));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::Protocol);
}

TEST(RawClient, TheCallersStopEndsABodyThatIsStillComing) {
  std::latch finish(1);
  const TestServer server([&](Exchange& exchange) {
    exchange.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    finish.wait();
  });
  std::stop_source stop;
  RawRequest request = claude_request(server.url("/v1/messages"));
  request.stop = stop.get_token();
  const auto run = [&]() -> Task<Result<std::string, HttpError>> {
    net::HttpResponse response = CO_TRY(co_await net::send_upstream_request(request, 30s));
    std::string first = CO_TRY(co_await response.body->next()).value_or("");
    stop.request_stop();
    const auto rest = co_await response.body->next();
    EXPECT_FALSE(rest);
    if (!rest) EXPECT_EQ(rest.error().kind, Kind::Cancelled);
    co_return first;
  };
  EXPECT_EQ(must(block_on(run())), "first");
  finish.count_down();
}

TEST(RawClientPool, KeepsAConnectionReadToItsEndAndClosesADroppedOne) {
  const TestServer server([](Exchange& exchange) {
    exchange.write(exchange.target == "/long" ? "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"
                                              : http_reply(200, "ok"));
  });
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(joined(must(send_raw(claude_request(server.url("/v1/messages"))))), "ok");
  EXPECT_EQ(server.connections(), 1U);

  const auto dropped = [&]() -> Task<Result<unsigned, HttpError>> {
    const net::HttpResponse response =
        CO_TRY(co_await net::send_raw_http1_request(claude_request(server.url("/long"))));
    co_return response.status;
  };
  EXPECT_EQ(must(block_on(dropped())), 200U);
  EXPECT_EQ(joined(must(send_raw(claude_request(server.url("/v1/messages"))))), "ok");
  EXPECT_EQ(server.connections(), 2U);
}

// As many requests at once as a client on 64 connections sends each find a connection kept from the round
// before, rather than opening anew whatever the pool had no room for.
TEST(RawClientPool, KeepsAConnectionForEachOfManyRequestsAtOnce) {
  constexpr std::ptrdiff_t kAtOnce = 64;
  std::barrier all_in(kAtOnce);
  const TestServer server([&](Exchange& exchange) {
    all_in.arrive_and_wait();
    exchange.write(http_reply(200, "ok"));
  });
  for (int round = 0; round < 3; ++round) {
    std::latch done(kAtOnce);
    std::atomic<int> answered = 0;
    for (std::ptrdiff_t i = 0; i < kAtOnce; ++i) {
      spawn([](RawRequest request, std::atomic<int>& answered, std::latch& done) -> Task<> {
        if (auto fetched = co_await raw_task(std::move(request), {}); fetched && joined(*fetched) == "ok")
          ++answered;
        done.count_down();
      }(claude_request(server.url("/v1/messages")), answered, done));
    }
    done.wait();
    EXPECT_EQ(answered, kAtOnce) << round;
  }
  EXPECT_EQ(server.connections(), static_cast<std::size_t>(kAtOnce));
}

TEST(RawClientPool, AKeptConnectionClosedBeforeTheAnswerIsReplacedOnceUnseen) {
  // The second request is read and its connection closed without an answer, as an upstream does whose idle
  // time ran out just as the request came.
  std::atomic<int> seen = 0;
  const TestServer server([&](Exchange& exchange) {
    if (++seen == 2) {
      exchange.close = true;
      return;
    }
    exchange.write(http_reply(200, "ok"));
  });
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(joined(must(send_raw(claude_request(server.url("/v1/messages"))))), "ok");
  EXPECT_EQ(server.requests().size(), 3U);
  EXPECT_EQ(server.connections(), 2U);

  // Once only: a fresh connection that fails in the same way is the caller's failure.
  std::atomic<int> answered = 0;
  const TestServer closing([&](Exchange& exchange) {
    exchange.close = answered++ > 0;
    if (!exchange.close) exchange.write(http_reply(200, "ok"));
  });
  must(send_raw(claude_request(closing.url("/v1/messages"))));
  const auto failed = send_raw(claude_request(closing.url("/v1/messages")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Protocol);
  EXPECT_EQ(closing.requests().size(), 3U);
}

TEST(RawClientPool, TheUpstreamsKeepAliveLimitsAreHonoured) {
  struct Case {
    const char* headers;
    int requests;
    std::chrono::milliseconds pause;
    std::size_t connections;
  };
  const Case cases[] = {
      // The count is the upstream's at each answer and ours since the connection opened, the smaller one.
      {"Keep-Alive: timeout=5, max=2\r\n", 5, 0ms, 2},
      {"Keep-Alive: max=0\r\n", 3, 0ms, 3},
      {"Connection: close\r\n", 3, 0ms, 3},
      {"Keep-Alive: timeout=1\r\n", 2, 1200ms, 2},
      {"Keep-Alive: timeout=5\r\n", 2, 1200ms, 1},
  };
  for (const Case& test : cases) {
    const TestServer server([&](Exchange& exchange) {
      exchange.write(http_reply(200, "ok", test.headers));
      exchange.close = std::string_view(test.headers).starts_with("Connection");
    });
    for (int i = 0; i < test.requests; ++i) {
      if (i > 0) std::this_thread::sleep_for(test.pause);
      EXPECT_EQ(joined(must(send_raw(claude_request(server.url("/v1/messages"))))), "ok") << test.headers;
    }
    EXPECT_EQ(server.connections(), test.connections) << test.headers;
  }
}

class RawClientTls : public testing::Test {
 protected:
  void SetUp() override { net::set_trust_roots_file(TestCertificates::get().authority); }
  void TearDown() override { net::set_trust_roots_file(std::nullopt); }
};

// A body in pieces reaches the upstream whole and in order, past the most buffers one system call takes and
// past what the socket holds at once (so that a write stops part-way through a piece), plain and over TLS,
// and by the pooled client when the raw one is not taken.
TEST_F(RawClientTls, ABodyInPiecesArrivesAsOneText) {
  std::string text;
  for (int i = 0; text.size() < (6 << 20); ++i)
    text += fmt::format("piece {} {}|", i, std::string(i % 4000, 'x'));
  std::vector<std::string_view> many;
  for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step % 5000 + 1)
    many.push_back(std::string_view(text).substr(at, step));
  ASSERT_GT(many.size(), 3000u);
  const std::vector<std::string_view> few = {"{\"model\":", "\"m\"", "}"};
  const TestServer plain([](Exchange& exchange) { exchange.write(http_reply(200, "ok")); });
  const TestServer tls([](Exchange& exchange) { exchange.write(http_reply(200, "ok")); },
                       TestServer::Tls::Trusted);
  struct Case {
    const char* name;
    const TestServer& server;
    const std::vector<std::string_view>& pieces;
    bool pooled;
  };
  const Case cases[] = {
      {"plain, few", plain, few, false}, {"plain, many", plain, many, false}, {"tls, few", tls, few, false},
      {"tls, many", tls, many, false},   {"pooled, many", plain, many, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = c.server.requests().size();
    RawRequest request = claude_request(c.server.url("/v1/messages"));
    request.body.clear();
    request.body_pieces = c.pieces;
    if (c.pooled) request.cases.clear();
    EXPECT_EQ(joined(must(send_upstream(request))), "ok");
    const auto requests = c.server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const std::string expected = join(c.pieces, "");
    EXPECT_EQ(requests.back().body.size(), expected.size());
    EXPECT_TRUE(requests.back().body == expected);
  }
}

TEST_F(RawClientTls, TunnelsThroughAnHttpProxyWithCredentialsAndChecksTheCertificate) {
  const HttpProxy proxy("alice", "se.cret");
  const auto ok = [](Exchange& exchange) { exchange.write(http_reply(200, "tunnelled")); };
  const TestServer trusted(ok, TestServer::Tls::Trusted);
  const TestServer rogue(ok, TestServer::Tls::Rogue);

  RawRequest request = claude_request(trusted.url("/v1/messages"));
  request.proxy_url = fmt::format("http://alice:se%2Ecret@127.0.0.1:{}", proxy.port);
  EXPECT_EQ(joined(must(send_raw(request))), "tunnelled");
  EXPECT_EQ(net::find_header(trusted.requests().at(0).headers, "X-Api-Key"), "k");

  request.url = rogue.url("/v1/messages");
  const auto refused = send_raw(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Tls) << refused.error().text;
  EXPECT_THAT(refused.error().text, testing::StartsWith("TLS handshake failed: "));
}

TEST_F(RawClientTls, TheFallbackUsesTheSameProxyAndRoots) {
  const HttpProxy proxy("", "");
  const TestServer server([](Exchange& exchange) { exchange.write(http_reply(200, "pooled")); },
                          TestServer::Tls::Trusted);
  RawRequest request = claude_request(server.url("/v1/messages"));
  request.cases.clear();
  request.proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port);
  EXPECT_EQ(joined(must(send_upstream(request))), "pooled");

  // A proxy that only answers proves the request went to it rather than straight to the upstream.
  const TestServer fake_proxy([](Exchange& exchange) { exchange.write(http_reply(200, "from the proxy")); });
  RawRequest plain = claude_request("http://127.0.0.1:9/v1/messages");
  plain.cases.clear();
  plain.proxy_url = fake_proxy.url("");
  EXPECT_EQ(joined(must(send_upstream(plain))), "from the proxy");
  EXPECT_EQ(fake_proxy.requests().at(0).target, "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(fake_proxy.requests().at(0).headers.at(0).name, "Host")
      << "the fallback writes names in title case";
}

/// A proxy that answers CONNECT with `answer`, then serves the tunnelled plain request itself.
TestServer fake_connect_proxy(std::string answer, TestServer::Tls tls = TestServer::Tls::None) {
  return TestServer(
      [answer](Exchange& exchange) {
        if (exchange.method == "CONNECT") {
          exchange.write(answer);
          if (!answer.starts_with("HTTP/1.0 200") && !answer.starts_with("HTTP/1.1 200"))
            exchange.close = true;
        } else {
          exchange.write(http_reply(200, "upstream"));
        }
      },
      tls);
}

TEST_F(RawClientTls, AnHttpsProxyIsReachedOverTlsAndItsCertificateChecked) {
  const TestServer proxy =
      fake_connect_proxy("HTTP/1.1 200 Connection established\r\n\r\n", TestServer::Tls::Trusted);
  RawRequest request = claude_request("http://upstream.test:8080/v1/messages");
  request.proxy_url = fmt::format("https://127.0.0.1:{}", proxy.port());
  EXPECT_EQ(joined(must(send_raw(request))), "upstream");
  EXPECT_EQ(proxy.requests().at(1).target, "/v1/messages");

  const TestServer rogue = fake_connect_proxy("HTTP/1.1 200 OK\r\n\r\n", TestServer::Tls::Rogue);
  request.proxy_url = fmt::format("https://127.0.0.1:{}", rogue.port());
  EXPECT_THAT(error_of(send_raw(request)), testing::StartsWith("Proxy TLS handshake failed: "));
}

TEST(RawClient, TheConnectAnswerIsJudgedByItsStatusCode) {
  const TestServer bare = fake_connect_proxy("HTTP/1.0 200\r\n\r\n");
  RawRequest request = claude_request("http://upstream.test:8080/v1/messages");
  request.proxy_url = fmt::format("http://u:p%40ss@127.0.0.1:{}", bare.port());
  EXPECT_EQ(joined(must(send_raw(request))), "upstream");
  const Exchange connect = bare.requests().at(0);
  EXPECT_EQ(connect.target, "upstream.test:8080");
  EXPECT_EQ(net::find_header(connect.headers, "Proxy-Authorization"), "Basic " + base64_encode("u:p@ss"));

  const TestServer wants_login = fake_connect_proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
  request.proxy_url = wants_login.url("");
  const auto denied = send_raw(request);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, Kind::ProxyAuth);
  EXPECT_EQ(denied.error().text,
            "Proxy authentication required (407): HTTP/1.1 407 Proxy Authentication Required");

  const TestServer refuses = fake_connect_proxy("HTTP/1.1 403 Forbidden\r\n\r\n");
  request.proxy_url = refuses.url("");
  EXPECT_EQ(error_of(send_raw(request)), "Proxy CONNECT rejected: HTTP/1.1 403 Forbidden");
}

TEST(RawClient, TheTimeLimitIsNoConnectFailure) {
  std::latch answer(1);
  const TestServer silent([&](Exchange&) { answer.wait(); });
  const auto timed_out = send_upstream(claude_request(silent.url("/v1/messages")), 1s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Kind::Timeout);
  EXPECT_EQ(timed_out.error().text, "请求超时: 1s");

  RawRequest pooled = claude_request(silent.url("/v1/messages"));
  pooled.cases.clear();
  const auto pooled_timed_out = send_upstream(pooled, 1s);
  ASSERT_FALSE(pooled_timed_out);
  EXPECT_EQ(pooled_timed_out.error().text, "请求超时: 1s");

  RawRequest refused = claude_request(fmt::format("http://127.0.0.1:{}/", free_port()));
  refused.proxy_url = fmt::format("http://127.0.0.1:{}", free_port());
  const auto failed = send_upstream(refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Connect);
  EXPECT_THAT(failed.error().text, testing::StartsWith("Proxy TCP connect failed: "));
  answer.count_down();
}

TEST(RawClient, TheDebugLineShowsNoSecretOfTheAddressOrTheProxy) {
  const TempHome home;
  ASSERT_TRUE(log::open_file(home.path()));
  log::set_max_level(log::Level::Debug);
  const TestServer server([](Exchange& exchange) { exchange.write(http_reply(200, "")); });
  RawRequest request = claude_request(server.url("/v1/models?key=QUERYSECRET"));
  request.url.insert(request.url.find("127."), "user:URLSECRET@");
  request.proxy_url = "http://bob:PROXYSECRET@127.0.0.1:99999";
  (void)send_upstream(request);
  log::set_max_level(log::Level::Info);
  log::flush();

  std::string written;
  for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
    written += read_file(entry.path()).value_or("");
  }
  EXPECT_THAT(written, testing::HasSubstr("[HyperClient] Sending request"));
  for (const char* secret : {"QUERYSECRET", "URLSECRET", "PROXYSECRET"}) {
    EXPECT_THAT(written, testing::Not(testing::HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace quilvane::test
