// The proxy's front against what no tool sends: heads too large for it, ambiguous body framings, pages of
// other sites, names that point elsewhere, and bodies stacked with codings. Each is answered, and the proxy
// goes on serving.
#include "proxy/server/request_guard.h"

#include <gmock/gmock.h>
#include <zlib.h>

#include "proxy/server/running_proxy.h"
#include "support/expect.h"
#include "support/fake_provider.h"
#include "support/gzip.h"

namespace quilvane::proxy {
namespace {

using ::quilvane::test::gzip;

using quilvane::test::FakeProvider;
using quilvane::test::ProviderReply;
using test::claude_provider;
using test::kClaudeBody;
using testing::HasSubstr;

TEST(RequestGuardTest, HeadsPastTheLimitsAreAnswered431AndTheProxyGoesOn) {
  test::RunningProxy proxy;
  const std::string big(70'000, 'v');
  const std::string huge(1'100'000, 'v');
  std::string many;
  for (int i = 0; i < 300; ++i) many += fmt::format("X-Field-{}: {}\r\n", i, i);
  const auto chunked = [](std::string_view trailer) {
    return fmt::format(
        "POST /v1/messages HTTP/1.1\r\nConnection: close\r\nContent-Type: "
        "application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "2\r\n{{}}\r\n0\r\n{}\r\n",
        trailer);
  };
  const struct {
    std::string name;
    std::string bytes;
    unsigned status;
  } cases[] = {
      // A field of any size within the head's limit is no reason to refuse, let alone to stop.
      {"one value of 70 KB", "GET /health HTTP/1.1\r\nConnection: close\r\nX-Big: " + big + "\r\n\r\n", 200},
      {"one name of 70 KB", "GET /health HTTP/1.1\r\nConnection: close\r\n" + big + ": 1\r\n\r\n", 200},
      {"a head past 1 MiB", "GET /health HTTP/1.1\r\nConnection: close\r\nX-Big: " + huge + "\r\n\r\n", 431},
      {"300 fields", "GET /health HTTP/1.1\r\nConnection: close\r\n" + many + "\r\n", 431},
      {"a trailer past 1 MiB", chunked("X-Trailer: " + huge + "\r\n"), 431},
      // A trailer within the limit is read and dropped: the request goes on to its route.
      {"a trailer of 70 KB", chunked("X-Trailer: " + big + "\r\n"), 503},
  };
  for (const auto& item : cases) {
    const auto reply = test::parse_reply(test::send_raw(proxy.port(), item.bytes));

    EXPECT_EQ(reply.status, item.status) << item.name;
    EXPECT_EQ(proxy.request("GET", "/health").status, 200u) << item.name;
  }
}

TEST(RequestGuardTest, ARequestArrivingAByteAtATimeReadsAsAWholeOne) {
  // Found by the fuzzer: a chunked body's end that came in pieces of under five bytes stopped the program.
  const std::string bytes =
      "POST /v1/messages HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: 1\r\n\r\nGET /";
  RequestReader reader;
  std::string input;
  for (const char byte : bytes) {
    input += byte;
    input.erase(0, reader.put(input));
  }
  ASSERT_TRUE(reader.done());
  EXPECT_EQ(reader.request().body, "{}");
  EXPECT_EQ(input, "GET /");
  EXPECT_EQ(reader.request().headers.size(), 1u);
}

// The rest of a body of announced length is read into the body itself, in any pieces, and ends the request
// at its length; a chunked body offers no room.
TEST(RequestGuardTest, ABodyReadIntoItsRoomEndsAtItsLength) {
  const std::string body = std::string(5000, 'b') + "end";
  RequestReader reader;
  const std::string head =
      fmt::format("POST /v1/messages HTTP/1.1\r\nContent-Length: {}\r\n\r\n", body.size());
  std::size_t left = 0;
  EXPECT_EQ(reader.put(head + body.substr(0, 10)), head.size() + 10);
  for (std::size_t at = 10, step = 1; !reader.done(); step = step * 3 + 1) {
    std::string* room = reader.body_room(left);
    ASSERT_NE(room, nullptr);
    ASSERT_EQ(left, body.size() - at);
    const std::size_t taken = std::min(step, left);
    room->append(body, at, taken);
    reader.body_arrived(taken);
    at += taken;
  }
  EXPECT_TRUE(reader.request().body == body);
  EXPECT_EQ(reader.body_room(left), nullptr);

  RequestReader chunked;
  chunked.put("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}");
  EXPECT_EQ(chunked.body_room(left), nullptr);
  RequestReader bodiless;
  bodiless.put("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bodiless.body_room(left), nullptr);
}

TEST(RequestGuardTest, AnAmbiguousBodyFramingIsRefused) {
  // Framings that two readers could take two ways: what one takes as the body, the next takes as another
  // request.
  const struct {
    std::string_view framing;
    unsigned status;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\nContent-Length: 4", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 4", 400},
      {"Content-Length: 4\r\nTransfer-Encoding: chunked", 400},
      {"Content-Length: 4, 4", 400},
      {"Content-Length: 4\r\nContent-Length: 4", 400},
      {"Content-Length: +4", 400},
      {"Content-Length: 0x4", 400},
      {"Content-Length: 4 4", 400},
      {"Transfer-Encoding: xchunked", 400},
      {"Transfer-Encoding: chunked, gzip", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity", 400},
      {"Transfer-Encoding: gzip, chunked", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 501},
      // What tools send.
      {"Content-Length: 4", 0},
      {"Content-Length:  4 ", 0},
      {"Transfer-Encoding: Chunked", 0},
  };
  for (const auto& item : cases) {
    const bool chunked = item.framing.ends_with("hunked") && !item.framing.contains("Content-Length");
    const std::string bytes = fmt::format("POST /v1/messages HTTP/1.1\r\n{}\r\n\r\n{}", item.framing,
                                          chunked ? "4\r\n{\"\"}\r\n0\r\n\r\n" : "{\"\"}");
    RequestReader reader;
    reader.put(bytes);
    if (item.status == 0) {
      EXPECT_TRUE(reader.done()) << item.framing;
      EXPECT_EQ(reader.request().body, "{\"\"}") << item.framing;
      continue;
    }
    ASSERT_TRUE(reader.refusal()) << item.framing;
    EXPECT_EQ(reader.refusal()->status, item.status) << item.framing;
  }

  // Over the wire the refusal closes the connection: what followed is never read as a request.
  FakeProvider upstream(ProviderReply::json(200, "{}"));
  test::RunningProxy proxy;
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  const auto reply = test::parse_reply(test::send_raw(
      proxy.port(), fmt::format("POST /v1/messages HTTP/1.1\r\nContent-Length: {0}, {0}\r\n\r\n{1}"
                                "POST /v1/messages HTTP/1.1\r\nContent-Length: {0}\r\n\r\n{1}",
                                kClaudeBody.size(), kClaudeBody)));
  EXPECT_EQ(reply.status, 400u);
  EXPECT_THAT(reply.body, HasSubstr("Content-Length must be one number"));
  EXPECT_EQ(upstream.request_count(), 0u);
  EXPECT_EQ(proxy.request("GET", "/health").status, 200u);
}

TEST(RequestGuardTest, OnlyRequestsAddressedToTheProxyAndNotFromAPageAreServed) {
  FakeProvider upstream([](const quilvane::test::ProviderRequest&) {
    ProviderReply reply = ProviderReply::json(
        200,
        R"({"id":"msg_1","type":"message","model":"claude-sonnet-4-5-20250929","content":[],"usage":{"input_tokens":1,"output_tokens":1}})");
    reply.headers.emplace_back("access-control-allow-origin", "*");
    reply.headers.emplace_back("Access-Control-Allow-Headers", "*");
    return reply;
  });
  test::RunningProxy proxy;
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  const std::string port = std::to_string(proxy.port());

  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
  } cases[] = {
      {{}, 200},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "[::1]:" + port}}, 200},
      {{{"Host", "127.0.0.2:" + port}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      // A page's own name pointed at the loopback, or the proxy reached under another port.
      {{{"Host", "attacker.example:" + port}}, 403},
      {{{"Host", "localhost.attacker.example:" + port}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "127.0.0.1:1"}}, 403},
      // Pages of other origins, a loopback one on another port included.
      {{{"Origin", "https://attacker.example"}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}}, 403},
  };
  for (const auto& item : cases) {
    const auto reply = proxy.post("/v1/messages", kClaudeBody, item.headers);
    const std::string shown = item.headers.empty() ? "" : item.headers.front().second;
    EXPECT_EQ(reply.status, item.status) << shown;
    if (item.status == 403) EXPECT_THAT(reply.body, HasSubstr("Refused: ")) << shown;
    for (const auto& [name, value] : reply.headers) EXPECT_FALSE(name.starts_with("access-control-")) << name;
  }
  // Refused requests never reached the upstream, nor the status of the proxy.
  EXPECT_EQ(upstream.request_count(), 6u);
  EXPECT_EQ(proxy.request("GET", "/status", {}, {{"Host", "attacker.example:" + port}}).status, 403u);

  // Claude Desktop's routes check their own token: a page's Origin reaches that check.
  const auto desktop =
      proxy.request("GET", "/claude-desktop/v1/models", {}, {{"Origin", "https://claude.ai"}});
  EXPECT_EQ(desktop.status, 401u);
}

TEST(RequestGuardTest, HostsOfTheListenAddress) {
  const ListenPoint loopback{"127.0.0.1", 15721};
  const ListenPoint everywhere{"0.0.0.0", 15721};
  const ListenPoint lan{"192.168.1.20", 15721};
  const struct {
    std::string_view host;
    const ListenPoint& listen;
    bool own;
  } cases[] = {
      {"127.0.0.1:15721", loopback, true},      {"LOCALHOST:15721", loopback, true},
      {"[::1]:15721", loopback, true},          {"[::ffff:127.0.0.1]:15721", loopback, true},
      {"192.168.1.20:15721", loopback, false},  {"192.168.1.20:15721", lan, true},
      {"192.168.1.21:15721", lan, false},       {"10.0.0.7:15721", everywhere, true},
      {"example.com:15721", everywhere, false}, {"127.0.0.1:15722", loopback, false},
      {"[::1:15721", loopback, false},          {":15721", loopback, false},
      {"127.0.0.1:99999", loopback, false},     {"", loopback, false},
  };
  for (const auto& item : cases) EXPECT_EQ(is_own_host(item.host, item.listen), item.own) << item.host;
}

// Every request the proxy sends upstream names it among its hops; one that comes back with its name is
// refused at once, where another proxy's name passes.
TEST(RequestGuardTest, ARequestThatCameBackFromThisProxyIsRefused) {
  const ListenPoint listen{"127.0.0.1", 15721};
  const auto refused = [&](std::string_view hops) {
    const auto refusal =
        check_request_head("/v1/messages", {{std::string(kHopHeader), std::string(hops)}}, listen);
    return refusal ? refusal->status : 0u;
  };
  EXPECT_EQ(refused(hop_header_value("")), 508u);
  EXPECT_EQ(refused(hop_header_value("another-proxy")), 508u);
  EXPECT_EQ(refused("another-proxy"), 0u);
  EXPECT_EQ(hop_header_value(" another-proxy "), fmt::format("another-proxy, {}", own_hop_token()));
}

TEST(RequestGuardTest, AStackOfCodingsIsRefusedAtOnce) {
  test::RunningProxy proxy;
  // The head announces 100 MB that never come: the answer can't wait for them.
  const auto reply = test::parse_reply(
      test::send_raw(proxy.port(),
                     "POST /v1/responses HTTP/1.1\r\nContent-Encoding: gzip, gzip\r\nContent-Encoding: br\r\n"
                     "Content-Length: 100000000\r\n\r\n"));
  EXPECT_EQ(reply.status, 413u);
  EXPECT_THAT(reply.body, HasSubstr("stacks more than 2 codings"));
  std::string thousands = "gzip";
  for (int i = 0; i < 20'000; ++i) thousands += ", gzip";
  EXPECT_EQ(proxy.post("/v1/responses", "{}", {{"Content-Encoding", thousands}}).status, 413u);
  EXPECT_EQ(proxy.request("GET", "/health").status, 200u);
}

TEST(RequestGuardTest, AnUpstreamAnswerStackedWithCodingsIsNotUndoneLayerByLayer) {
  // Each layer is a pass over the whole answer on the I/O thread: a thousand of them, and the answer
  // they wrap is never read.
  std::string body =
      R"({"id":"msg_1","type":"message","model":"m","content":[{"type":"text","text":"unwrapped"}],)"
      R"("usage":{"input_tokens":1,"output_tokens":1}})";
  std::string codings = "gzip";
  for (int layer = 0; layer < 1'000; ++layer) {
    body = gzip(body, 1);
    if (layer > 0) codings += ", gzip";
  }
  ProviderReply stacked = ProviderReply::json(200, body);
  stacked.headers.emplace_back("content-encoding", codings);
  FakeProvider upstream(stacked);
  test::RunningProxy proxy;
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  const auto reply = proxy.post("/v1/messages", kClaudeBody);
  EXPECT_GE(reply.status, 500u) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr("stacks 1000 codings, more than 4"));
  EXPECT_THAT(reply.body, testing::Not(HasSubstr("unwrapped")));
  EXPECT_EQ(proxy.request("GET", "/health").status, 200u);
}

}  // namespace
}  // namespace quilvane::proxy
