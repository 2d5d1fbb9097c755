// The listener over real sockets: its own routes, start and stop, and requests it must refuse without
// stopping to serve.
#include "proxy/server/proxy_server.h"

#include <gmock/gmock.h>
#include <zlib.h>

#include "base/text.h"
#include "proxy/server/running_proxy.h"
#include "support/expect.h"
#include "support/fake_provider.h"
#include "support/gzip.h"

namespace quilvane::proxy {
namespace {

using ::quilvane::test::gzip;

using testing::HasSubstr;
using testing::StartsWith;

TEST(ProxyServerTest, AnswersHealthStatusAndUnknownRoutes) {
  test::RunningProxy proxy;
  auto health = proxy.request("GET", "/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.json().as_object().at("status"), "healthy");
  EXPECT_EQ(health.header("content-type"), "application/json");

  auto head = proxy.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");

  auto wrong_method = proxy.request("POST", "/health", "{}");
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(wrong_method.header("allow"), "GET,HEAD");

  for (const auto* path : {"/v2/messages", "/v1/messages/", "/v1beta/"}) {
    auto unknown = proxy.request("POST", path, "{}");
    EXPECT_EQ(unknown.status, 404u) << path;
    EXPECT_EQ(unknown.body, "") << path;
  }

  // The same snapshot the proxy service reads: running, the bound port and a live uptime.
  auto status = proxy.request("GET", "/status").json().as_object();
  EXPECT_EQ(status.at("running"), true);
  EXPECT_EQ(status.at("port"), proxy.port());
  EXPECT_EQ(status.at("address"), "127.0.0.1");
  EXPECT_TRUE(status.contains("uptime_seconds"));
  EXPECT_TRUE(status.at("active_targets").is_array());
}

// An answer that has no body (a 204's, a 304's, a HEAD's) goes out with none and says neither a length nor
// chunks, relayed from an endpoint that is no conversation turn: the next answer on the connection follows
// its head at once, where a client would otherwise read the last chunk of a body that is not there.
TEST(ProxyServerTest, AnAnswerWithNoBodyIsSentWithNone) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
  };
  for (const Case& each : {Case{"GET", "/v1beta/models", 204}, Case{"GET", "/v1beta/models?alt=sse", 204},
                           Case{"GET", "/v1beta/models", 304}, Case{"HEAD", "/v1beta/models", 200},
                           Case{"HEAD", "/v1beta/models?alt=sse", 200}}) {
    SCOPED_TRACE(fmt::format("{} {} {}", each.method, each.target, each.status));
    quilvane::test::FakeProvider upstream(quilvane::test::ProviderReply::json(each.status, ""));
    test::RunningProxy proxy;
    Provider provider;
    provider.id = "p1";
    provider.settings_config = quilvane::test::json(fmt::format(
        R"({{"env":{{"GOOGLE_GEMINI_BASE_URL":"{}","GEMINI_API_KEY":"sk-real"}}}})", upstream.url()));
    proxy.add_current_provider(AppType::Gemini, provider);
    const std::string raw = test::send_raw(
        proxy.port(), fmt::format("{} {} HTTP/1.1\r\nHost: localhost:{}\r\nx-goog-api-key: k\r\n\r\n"
                                  "GET /health HTTP/1.1\r\nHost: localhost:{}\r\nConnection: close\r\n\r\n",
                                  each.method, each.target, proxy.port(), proxy.port()));
    const auto end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    const std::string head = ascii_lower(raw.substr(0, end));
    EXPECT_THAT(head, StartsWith(fmt::format("http/1.1 {}", each.status)));
    EXPECT_THAT(head, testing::Not(HasSubstr("transfer-encoding")));
    if (each.status != 200) EXPECT_THAT(head, testing::Not(HasSubstr("content-length")));
    EXPECT_THAT(raw.substr(end + 4), StartsWith("HTTP/1.1 200")) << raw;
  }
}

TEST(ProxyServerTest, StartsAndStopsOnce) {
  test::RunningProxy proxy;
  auto again = block_on(proxy.server().start());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ProxyError::Kind::AlreadyRunning));

  quilvane::test::must(block_on(proxy.server().stop()));
  EXPECT_FALSE(proxy.server().running());
  // A stopped server says so, and still where it listened.
  const auto stopped = proxy.server().status();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.address, "127.0.0.1");
  EXPECT_EQ(stopped.port, proxy.port());
  EXPECT_EQ(stopped.uptime_seconds, 0u);
  EXPECT_EQ(test::send_raw(proxy.port(), "GET /health HTTP/1.1\r\n\r\n"), "");
  auto second_stop = block_on(proxy.server().stop());
  ASSERT_FALSE(second_stop);
  EXPECT_TRUE(second_stop.error().is(ProxyError::Kind::NotRunning));

  // A stopped server starts again, on a fresh port since it asked for any.
  const auto info = quilvane::test::must(block_on(proxy.server().start()));
  EXPECT_EQ(test::parse_reply(test::send_raw(info.port, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n"))
                .status,
            200u);
}

TEST(ProxyServerTest, RefusesUnusableAddresses) {
  test::RunningProxy proxy;
  for (const auto& [address, port] :
       {std::pair<std::string, std::uint16_t>{"localhost", 0}, {"127.0.0.1", proxy.port()}}) {
    ProxyConfig config;
    config.listen_address = address;
    config.listen_port = port;
    ProxyServer other(config, ProxyContext{});
    auto started = block_on(other.start());
    ASSERT_FALSE(started) << address;
    EXPECT_TRUE(started.error().is(ProxyError::Kind::BindFailed)) << address;
    EXPECT_FALSE(other.status().running);
  }
}

TEST(ProxyServerTest, KeepsTheConnectionAliveAcrossRequests) {
  test::RunningProxy proxy;
  const std::string two = fmt::format(
      "GET /health HTTP/1.1\r\nHost: localhost:{0}\r\n\r\nGET /status HTTP/1.1\r\nHost: "
      "localhost:{0}\r\nConnection: close\r\n\r\n",
      proxy.port());
  const std::string raw = test::send_raw(proxy.port(), two);
  std::size_t answers = 0;
  for (auto at = raw.find("HTTP/1.1 200"); at != std::string::npos; at = raw.find("HTTP/1.1 200", at + 1))
    ++answers;
  EXPECT_EQ(answers, 2u);
  EXPECT_THAT(raw, HasSubstr("healthy"));
  EXPECT_THAT(raw, HasSubstr("\"running\":true"));
}

TEST(ProxyServerTest, RefusesBadRequestsClearlyAndGoesOnServing) {
  test::RunningProxy proxy;
  const auto healthy = [&] { return proxy.request("GET", "/health").status == 200; };

  auto malformed = test::parse_reply(test::send_raw(proxy.port(), "GARBAGE\r\n\r\n"));
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_THAT(malformed.body, HasSubstr("Malformed HTTP request"));
  EXPECT_TRUE(healthy());

  // A body that is no JSON is the client's fault, however it fails.
  for (const std::string& body :
       {std::string("{not json"), std::string(200, '[') + std::string(200, ']'),
        std::string(100'000, '[') + std::string(100'000, ']'), std::string("{\"model\":\"\xff\xfe\"}")}) {
    for (const char* route : {"/v1/messages", "/v1/responses", "/v1beta/models/g:generateContent"}) {
      auto invalid = proxy.post(route, body);
      EXPECT_EQ(invalid.status, 400u) << route << " " << body.size();
      EXPECT_THAT(invalid.body, HasSubstr("Failed to parse request body: "));
    }
  }
  EXPECT_TRUE(healthy());

  auto multipart = proxy.post("/v1/images/edits", "--boundary\r\n");
  EXPECT_EQ(multipart.status, 400u);
  EXPECT_THAT(multipart.body, HasSubstr("Failed to parse request body: "));

  // A body announced past the limit is refused from its head, before a byte of it is read.
  auto oversized = test::parse_reply(
      test::send_raw(proxy.port(), "POST /v1/messages HTTP/1.1\r\nContent-Length: 314572800\r\n\r\n{}"));
  EXPECT_EQ(oversized.status, 413u);
  EXPECT_THAT(oversized.body, HasSubstr("Request body too large: more than 209715200 bytes"));
  EXPECT_TRUE(healthy());

  // 210 MB of zeros in a fraction of a megabyte: decoded only up to the limit.
  const std::string bomb = gzip(std::string(210'000'000, '0'));
  ASSERT_LT(bomb.size(), 1'000'000u);
  auto refused = proxy.post("/v1/responses", bomb, {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_THAT(refused.body, HasSubstr("decompressed body exceeds 209715200 bytes"));

  auto unsupported = proxy.post("/v1/responses", "{}", {{"Content-Encoding", "gzip, compress"}});
  EXPECT_EQ(unsupported.status, 400u);
  EXPECT_THAT(unsupported.body, HasSubstr("Unsupported request content-encoding: gzip, compress"));
  EXPECT_TRUE(healthy());
  EXPECT_TRUE(proxy.rows().empty());
}

}  // namespace
}  // namespace quilvane::proxy
