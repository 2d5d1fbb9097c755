// What requests leave behind in the request log: failures, repeated requests of one session, and a client
// that leaves in the middle of a stream; and that the statistics add the rows up.
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "live/claude_desktop/claude_desktop_routes.h"
#include "proxy/server/running_proxy.h"
#include "store/proxy_store.h"
#include "support/expect.h"
#include "support/fake_provider.h"
#include "usage/usage_stats.h"

namespace quilvane::proxy {
namespace {

using quilvane::test::FakeProvider;
using quilvane::test::ProviderReply;
using test::claude_provider;
using testing::HasSubstr;

Provider codex_provider(const std::string& url) {
  Provider provider;
  provider.id = "c1";
  provider.name = "Fake Codex";
  provider.settings_config =
      JsonObject{{"auth", JsonObject{{"OPENAI_API_KEY", "sk-real"}}}, {"base_url", url + "/v1"}};
  return provider;
}

/// A Codex client's answer when "Fake Codex" failed on a request for gpt-5: the local proxy's own error,
/// which names the provider, the model, the endpoint and the upstream's status in its message and beside it.
void expect_told_by_the_proxy(const test::ClientReply& reply, std::string_view endpoint, unsigned status,
                              std::string_view cause) {
  EXPECT_EQ(reply.status, status);
  const auto error = reply.json().as_object().at("error").as_object();
  EXPECT_THAT(
      std::string(error.at("message").as_string()),
      HasSubstr(fmt::format("Quilvane local proxy failed while handling Codex endpoint {}. Provider: Fake "
                            "Codex; model: gpt-5; upstream_status: HTTP {}; cause: {}",
                            endpoint, status, cause)));
  EXPECT_EQ(error.at("provider"), "Fake Codex");
  EXPECT_EQ(error.at("model"), "gpt-5");
  EXPECT_EQ(error.at("endpoint"), Json(endpoint));
  EXPECT_EQ(error.at("upstream_status"), static_cast<int>(status));
}

/// A Gemini provider at `upstream`, current.
void add_gemini_provider(test::RunningProxy& proxy, const FakeProvider& upstream) {
  Provider gemini;
  gemini.id = "g1";
  gemini.settings_config =
      JsonObject{{"env", JsonObject{{"GOOGLE_GEMINI_BASE_URL", upstream.url()}, {"GEMINI_API_KEY", "k"}}}};
  proxy.add_current_provider(AppType::Gemini, gemini);
}

constexpr std::string_view kClaudeBody =
    R"({"model":"claude-sonnet-4-5-20250929","max_tokens":10,"metadata":{"user_id":"u_session_abc"},"messages":[{"role":"user","content":"hi"}]})";

TEST(RequestRecordsTest, TwoRequestsOfOneSessionWithEqualCountsAreTwoRowsAndAddUp) {
  int answered = 0;
  FakeProvider upstream([&](const quilvane::test::ProviderRequest&) {
    ++answered;
    return ProviderReply::json(
        200,
        fmt::format(
            R"({{"id":"msg_{}","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[],"usage":{{"input_tokens":1000,"output_tokens":500}}}})",
            answered));
  });
  test::RunningProxy proxy;
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  for (int i = 0; i < 2; ++i) ASSERT_EQ(proxy.post("/v1/messages", kClaudeBody).status, 200u);

  const auto rows = proxy.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].as_object().at("session_id"), "abc");
  EXPECT_EQ(rows[0].as_object().at("upstream_id"), "session:msg_1");
  EXPECT_EQ(rows[1].as_object().at("upstream_id"), "session:msg_2");

  const auto summary = quilvane::test::must(get_usage_summary(proxy.database(), {}));
  EXPECT_EQ(summary.total_requests, 2u);
  EXPECT_EQ(summary.total_input_tokens, 2000u);
  EXPECT_EQ(summary.total_cost, "0.021000");
}

TEST(RequestRecordsTest, AFailedForwardLeavesOneFailureRowAndTheRouteShapedError) {
  FakeProvider upstream(
      ProviderReply::json(400, R"({"error":{"message":"bad field","type":"invalid_request_error"}})"));
  test::RunningProxy proxy;
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  proxy.add_current_provider(AppType::Codex, codex_provider(upstream.url()));

  const auto claude = proxy.post("/v1/messages", kClaudeBody);
  EXPECT_EQ(claude.status, 400u);
  EXPECT_EQ(claude.json(),
            quilvane::test::json(R"({"error":{"message":"bad field","type":"invalid_request_error"}})"));

  const auto codex = proxy.post("/v1/responses?trace=1", R"({"model":"gpt-5","input":"hi","stream":true})");
  expect_told_by_the_proxy(codex, "/responses?trace=1", 400, "bad field");

  const auto rows = proxy.rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.as_object().at("status_code"), 400);
    EXPECT_EQ(row.as_object().at("input_tokens"), 0);
    EXPECT_THAT(std::string(row.as_object().at("error_message").as_string()), HasSubstr("上游错误 (400)"));
  }
  EXPECT_EQ(rows[1].as_object().at("is_streaming"), 1);

  // Nothing to forward to: answered at once, and nothing was forwarded, so nothing is recorded.
  test::RunningProxy empty;
  const auto none = empty.post("/v1/messages", kClaudeBody);
  EXPECT_EQ(none.status, 503u);
  EXPECT_TRUE(empty.rows().empty());
}

// A Codex client hears of its provider's error from the local proxy, which names the provider, the model,
// the endpoint and the upstream's status, whichever format the provider speaks.
TEST(RequestRecordsTest, ACodexClientIsToldOfEveryProvidersErrorByTheProxy) {
  FakeProvider upstream(ProviderReply::json(
      429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"));
  for (const std::string_view format : {"openai_chat", "anthropic", "openai_responses"}) {
    SCOPED_TRACE(format);
    test::RunningProxy proxy;
    Provider provider = codex_provider(upstream.url());
    provider.settings_config.as_object()["api_format"] = format;
    proxy.add_current_provider(AppType::Codex, provider);
    const auto reply = proxy.post("/v1/responses", R"({"model":"gpt-5","input":"hi"})");
    expect_told_by_the_proxy(reply, "/responses", 429, "slow down");
  }
}

// A row is under the model the provider was asked for, or the one its answer names, where the client asked
// for another: for an error the client is relayed (one that names a model is under it), and for a whole
// answer that names no usage.
TEST(RequestRecordsTest, ARowIsUnderTheModelTheProviderWasAskedForOrNamed) {
  const struct {
    std::string_view name;
    ProviderReply reply;
    std::string_view model;
  } cases[] = {
      {"a relayed 429",
       ProviderReply::json(429,
                           R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"),
       "mapped-model"},
      {"a relayed 429 that names its model",
       ProviderReply::json(
           429, R"({"type":"error","model":"m9","error":{"type":"rate_limit_error","message":"slow down"}})"),
       "m9"},
      {"a whole answer without usage",
       ProviderReply::json(
           200,
           R"({"id":"msg_1","type":"message","role":"assistant","model":"named-model","content":[{"type":"text","text":"hi"}]})"),
       "named-model"},
  };
  // The provider of each format is asked for the mapped model, a Gemini provider in its path.
  for (const std::string_view format : {"", "openai_chat", "openai_responses", "gemini_native"}) {
    for (const auto& c : cases) {
      const bool relayed = c.name.starts_with("a relayed 429");
      if (!format.empty() && !relayed) continue;
      SCOPED_TRACE(fmt::format("{} from a provider of {}", c.name, format));
      FakeProvider upstream(c.reply);
      test::RunningProxy proxy;
      Provider provider = claude_provider(upstream.url());
      provider.settings_config.as_object()["env"].as_object()["ANTHROPIC_MODEL"] = "mapped-model";
      if (!format.empty()) provider.settings_config.as_object()["api_format"] = format;
      proxy.add_current_provider(AppType::Claude, provider);
      EXPECT_EQ(proxy.post("/v1/messages", kClaudeBody).status, relayed ? 429u : 200u);
      const auto rows = proxy.rows();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].as_object().at("model").as_string(), c.model);
      EXPECT_EQ(rows[0].as_object().at("request_model"), "claude-sonnet-4-5-20250929");
    }
  }
}

// A row has the counts the provider gave for the call, streamed as whole: a Responses provider that searched
// past the client's limit still counted its tokens; a converted answer that counts nothing leaves a row of
// zero counts where it streamed, and none where it came whole.
TEST(RequestRecordsTest, AConvertedAnswersRowHasTheProvidersCountsStreamedOrWhole) {
  const std::string searched_twice = R"(event: response.created
data: {"type":"response.created","response":{"id":"resp_w","status":"in_progress","model":"gpt-5","output":[]}}

event: response.output_item.added
data: {"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"ws1","status":"in_progress"}}

event: response.output_item.done
data: {"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws1","status":"completed","action":{"query":"a"}}}

event: response.output_item.added
data: {"type":"response.output_item.added","output_index":1,"item":{"type":"web_search_call","id":"ws2","status":"in_progress"}}

event: response.output_item.done
data: {"type":"response.output_item.done","output_index":1,"item":{"type":"web_search_call","id":"ws2","status":"completed","action":{"query":"b"}}}

event: response.output_item.added
data: {"type":"response.output_item.added","output_index":2,"item":{"type":"message","id":"m1","role":"assistant","status":"in_progress","content":[]}}

event: response.output_text.delta
data: {"type":"response.output_text.delta","item_id":"m1","output_index":2,"content_index":0,"delta":"found"}

event: response.output_item.done
data: {"type":"response.output_item.done","output_index":2,"item":{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"found","annotations":[]}]}}

event: response.completed
data: {"type":"response.completed","response":{"id":"resp_w","status":"completed","model":"gpt-5","output":[{"type":"web_search_call","id":"ws1","status":"completed","action":{"query":"a"}},{"type":"web_search_call","id":"ws2","status":"completed","action":{"query":"b"}},{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"found","annotations":[]}]}],"usage":{"input_tokens":1000,"output_tokens":200,"total_tokens":1200}}}

)";
  const std::string zero_chat =
      "data: {\"id\":\"c0\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n"
      "data: {\"id\":\"c0\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}],"
      "\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n\ndata: [DONE]\n\n";
  const struct {
    std::string_view name;
    std::string_view format;
    std::string_view tools;
    std::string events;
    std::optional<std::pair<int, int>> counts;
    /// The answer to a request that does not stream.
    std::string whole;
    /// Where the stream's row has counts the whole answer's has not.
    std::optional<std::pair<int, int>> streamed_counts = std::nullopt;
  } cases[] = {
      {"a search past max_uses", "openai_responses",
       R"(,"tools":[{"type":"web_search_20250305","name":"web_search","max_uses":1}])", searched_twice,
       std::pair{1000, 200},
       R"({"id":"resp_w","object":"response","status":"completed","model":"gpt-5","output":[{"type":"web_search_call","id":"ws1","status":"completed","action":{"query":"a"}},{"type":"web_search_call","id":"ws2","status":"completed","action":{"query":"b"}},{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"found","annotations":[]}]}],"usage":{"input_tokens":1000,"output_tokens":200,"total_tokens":1200}})"},
      {"an answer that counts nothing", "openai_chat", "", zero_chat, std::nullopt,
       R"({"id":"c0","object":"chat.completion","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":0,"completion_tokens":0}})",
       std::pair{0, 0}},
  };
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, stream ? "streamed" : "whole"));
      FakeProvider upstream([&](const quilvane::test::ProviderRequest& request) {
        if (!request.body.contains(R"("stream":true)")) return ProviderReply::json(200, c.whole);
        ProviderReply reply;
        reply.headers = {{"content-type", "text/event-stream"}};
        reply.body = c.events;
        return reply;
      });
      test::RunningProxy proxy;
      Provider provider = claude_provider(upstream.url());
      provider.settings_config.as_object()["api_format"] = c.format;
      proxy.add_current_provider(AppType::Claude, provider);
      const std::string body = fmt::format(
          R"({{"model":"claude-sonnet-4-5-20250929","max_tokens":10,"stream":{}{},"messages":[{{"role":"user","content":"hi"}}]}})",
          stream, c.tools);
      const auto answer = proxy.post("/v1/messages", body);
      EXPECT_EQ(answer.status, 200u) << answer.body.substr(0, 300);
      const auto rows = proxy.rows();
      const auto counts = stream && c.streamed_counts ? c.streamed_counts : c.counts;
      EXPECT_EQ(rows.size(), counts ? 1u : 0u);
      if (!counts || rows.size() != 1u) continue;
      EXPECT_EQ(rows[0].as_object().at("status_code"), 200) << rows[0].as_object().at("error_message");
      EXPECT_EQ(rows[0].as_object().at("input_tokens"), counts->first);
      EXPECT_EQ(rows[0].as_object().at("output_tokens"), counts->second);
    }
  }
}

// A Responses stream that fails after its provider counted the call leaves a failure row with those counts,
// relayed to a Codex client as it came or converted for a Claude client.
TEST(RequestRecordsTest, AFailedResponsesStreamsRowHasTheCountsItsFailureGave) {
  FakeProvider upstream(ProviderReply::sse({R"(event: response.created
data: {"type":"response.created","response":{"id":"resp_f","status":"in_progress","model":"gpt-5","output":[]}})",
                                            R"(event: response.output_text.delta
data: {"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"par"})",
                                            R"(event: response.failed
data: {"type":"response.failed","response":{"id":"resp_f","status":"failed","model":"gpt-5","output":[],"error":{"code":"server_error","message":"The model failed"},"usage":{"input_tokens":1000,"output_tokens":20,"total_tokens":1020}}})"}));
  for (const bool converted : {false, true}) {
    SCOPED_TRACE(converted ? "converted for a Claude client" : "relayed to a Codex client");
    test::RunningProxy proxy;
    if (converted) {
      Provider provider = claude_provider(upstream.url());
      provider.settings_config.as_object()["api_format"] = "openai_responses";
      proxy.add_current_provider(AppType::Claude, provider);
      proxy.post(
          "/v1/messages",
          R"({"model":"claude-sonnet-4-5-20250929","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
    } else {
      proxy.add_current_provider(AppType::Codex, codex_provider(upstream.url()));
      proxy.post("/v1/responses", R"({"model":"gpt-5","stream":true,"input":"hi"})",
                 {{"Authorization", "Bearer PROXY_MANAGED"}});
    }
    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GE(rows[0].at("status_code").to_number<int>(), 500);
    EXPECT_EQ(rows[0].at("input_tokens"), 1000);
    EXPECT_EQ(rows[0].at("output_tokens"), 20);
  }
}

// The provider's health row is written when what it says changes, not for every request: a run of
// successes writes it once, each failure counts, and the success after them makes it healthy again.
TEST(RequestRecordsTest, TheHealthRowIsWrittenWhenItChanges) {
  int answered = 0;
  FakeProvider upstream([&](const quilvane::test::ProviderRequest&) {
    ++answered;
    if (answered == 4 || answered == 5)
      return ProviderReply::json(500, R"({"error":{"message":"broken","type":"api_error"}})");
    return ProviderReply::json(
        200,
        R"({"id":"msg_1","type":"message","model":"claude-sonnet-4-5-20250929","content":[],"usage":{"input_tokens":1,"output_tokens":1}})");
  });
  test::RunningProxy proxy;
  proxy.add_current_provider(AppType::Claude, claude_provider(upstream.url()));
  quilvane::test::must(proxy.database().lock()->execute_batch(
      "CREATE TABLE health_writes (n INTEGER);"
      "CREATE TRIGGER health_written AFTER INSERT ON provider_health BEGIN INSERT INTO health_writes "
      "VALUES (NEW.consecutive_failures); END;"));
  const auto writes = [&] {
    proxy.usage_log().flush();
    return quilvane::test::must(
               proxy.database().lock()->query_text("SELECT group_concat(n, ' ') FROM health_writes"))
        .value_or("");
  };
  // Each request's outcome is written before the next request goes.
  const char* const expected[] = {"0", "0", "0", "0 1", "0 1 2", "0 1 2 0", "0 1 2 0", "0 1 2 0"};
  for (const char* const after : expected) {
    proxy.post("/v1/messages", kClaudeBody);
    EXPECT_EQ(writes(), after);
  }
  const auto health =
      quilvane::test::must(get_provider_health(proxy.database(), "p1", AppType::Claude)).value();
  EXPECT_TRUE(health.is_healthy);
  EXPECT_EQ(health.consecutive_failures, 0u);
}

TEST(RequestRecordsTest, AClientThatLeavesIsRecordedOnceAndReleasesTheUpstream) {
  // A provider that answers its head and then nothing.
  FakeProvider stalling([](const quilvane::test::ProviderRequest&) {
    ProviderReply reply;
    reply.headers = {{"content-type", "text/event-stream"}};
    reply.chunks = {"never sent"};
    reply.stall_after_head = true;
    return reply;
  });
  test::RunningProxy proxy;
  proxy.add_current_provider(AppType::Claude, claude_provider(stalling.url()));

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(proxy.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string body =
      R"({"model":"claude-sonnet-4-5-20250929","max_tokens":10,"stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string request = fmt::format(
      "POST /v1/messages HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\n\r\n{}",
      body.size(), body);
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  const auto until = [](auto condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
  };
  ASSERT_TRUE(until([&] { return stalling.request_count() == 1; }));
  ::close(fd);

  // The proxy notices, gives up the upstream, and the request leaves its one row.
  ASSERT_TRUE(
      until([&] { return !proxy.rows().empty() && proxy.server().status().active_connections == 0; }));
  EXPECT_EQ(proxy.rows().size(), 1u);
  EXPECT_EQ(proxy.rows().front().at("status_code"), 499);
  EXPECT_EQ(proxy.rows().front().at("error_message"), "客户端断开连接");
  EXPECT_EQ(proxy.request("GET", "/health").status, 200u);
  EXPECT_EQ(proxy.rows().size(), 1u);
}

TEST(RequestRecordsTest, ClaudeDesktopRoutesWantTheGatewayToken) {
  FakeProvider upstream(ProviderReply::json(
      200,
      R"({"id":"msg_d","type":"message","model":"claude-sonnet-4-5-20250929","content":[],"usage":{"input_tokens":1,"output_tokens":1}})"));
  test::RunningProxy proxy;
  const std::string token = quilvane::test::must(get_claude_desktop_gateway_token(proxy.database()));

  for (const auto& presented : {std::string("Bearer wrong"), token, "BEARER " + token}) {
    const auto refused =
        proxy.post("/claude-desktop/v1/messages", kClaudeBody, {{"Authorization", presented}});
    EXPECT_EQ(refused.status, 401u) << presented;
  }
  EXPECT_EQ(proxy.request("GET", "/claude-desktop/v1/models").status, 401u);
  EXPECT_EQ(upstream.request_count(), 0u);

  // With the token but no provider, the model list reports the selection's failure.
  EXPECT_EQ(
      proxy.request("GET", "/claude-desktop/v1/models", {}, {{"Authorization", "Bearer " + token}}).status,
      500u);

  Provider desktop = claude_provider(upstream.url());
  desktop.meta = ProviderMeta{};
  desktop.meta->claude_desktop_model_routes["claude-sonnet-4-5-20250929"].model =
      "claude-sonnet-4-5-20250929";
  proxy.add_current_provider(AppType::ClaudeDesktop, desktop);
  const auto listed =
      proxy.request("GET", "/claude-desktop/v1/models", {}, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(listed.status, 200u) << listed.body;
  const auto served =
      proxy.post("/claude-desktop/v1/messages", kClaudeBody, {{"Authorization", "Bearer " + token + "  "}});
  ASSERT_EQ(served.status, 200u) << served.body;
  ASSERT_EQ(upstream.request_count(), 1u);
  EXPECT_EQ(upstream.requests()[0].target.substr(0, 12), "/v1/messages");
  const auto rows = proxy.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].as_object().at("app_type"), "claude-desktop");
}

TEST(RequestRecordsTest, CodexModelListIsEmptyUnlessTheGeneratedCatalogIsNamed) {
  test::RunningProxy proxy;
  const auto models = proxy.request("GET", "/v1/models");
  EXPECT_EQ(models.status, 200u);
  EXPECT_EQ(models.json(), quilvane::test::json(R"({"models":[]})"));
  const auto head = proxy.request("HEAD", "/models");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
}

TEST(RequestRecordsTest, AHeadAnsweredByAStreamLeavesTheConnectionClean) {
  FakeProvider upstream(ProviderReply::sse({R"(data: {"candidates":[{"finishReason":"STOP"}]})"}));
  test::RunningProxy proxy;
  add_gemini_provider(proxy, upstream);
  // Without a first-byte limit, the answer to a HEAD goes out as a stream with nothing in it.
  auto config = quilvane::test::must(load_app_proxy_config(proxy.database(), AppType::Gemini));
  config.streaming_first_byte_timeout = 0;
  quilvane::test::must(save_app_proxy_config(proxy.database(), config));
  // Two requests on one kept-alive connection: the answer to the second must start right after the head
  // of the first.
  const std::string raw = test::send_raw(
      proxy.port(),
      "HEAD /gemini/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse HTTP/1.1\r\n\r\n"
      "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n");
  const auto first_end = raw.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos) << raw;
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
  EXPECT_TRUE(raw.substr(first_end + 4).starts_with("HTTP/1.1 200")) << raw;
}

// A HEAD is answered with the head its GET would have, its length too, whether the proxy answers it or the
// provider's answer is relayed.
TEST(RequestRecordsTest, AHeadSaysTheLengthItsGetWouldHave) {
  const std::string resource = R"({"name":"models/gemini-2.5-pro","displayName":"Gemini 2.5 Pro","x":"y"})";
  FakeProvider upstream(ProviderReply::json(200, resource));
  test::RunningProxy proxy;
  add_gemini_provider(proxy, upstream);
  for (const std::string_view path : {"/health", "/v1/models", "/v1beta/models/gemini-2.5-pro"}) {
    SCOPED_TRACE(path);
    const auto got = proxy.request("GET", path);
    ASSERT_EQ(got.status, 200u);
    ASSERT_FALSE(got.body.empty());
    const std::string raw = test::send_raw(
        proxy.port(), fmt::format("HEAD {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path,
                                  proxy.port()));
    const auto head = test::parse_reply(raw);
    EXPECT_EQ(head.status, 200u);
    // The health answer carries the time, whose fraction is written in three digits or six: the HEAD is
    // held against the GET before it and the one after, one of which was written as it was.
    const auto again = proxy.request("GET", path);
    const std::string length = head.header("content-length").value_or("");
    EXPECT_TRUE(length == std::to_string(got.body.size()) || length == std::to_string(again.body.size()))
        << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
  }
}

// A HEAD of a resource its provider sends chunked says no length, as its provider did: not that it is empty.
TEST(RequestRecordsTest, AHeadOfAChunkedResourceSaysNoLength) {
  ProviderReply chunked = ProviderReply::json(200, "");
  chunked.chunks = {R"({"name":"models/gemini-2.5-pro",)", R"("displayName":"Gemini 2.5 Pro"})"};
  FakeProvider upstream(chunked);
  test::RunningProxy proxy;
  add_gemini_provider(proxy, upstream);
  const std::string raw = test::send_raw(
      proxy.port(), fmt::format("HEAD /v1beta/models/gemini-2.5-pro HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n"
                                "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n",
                                proxy.port()));
  const auto head = test::parse_reply(raw);
  EXPECT_EQ(head.status, 200u) << raw;
  EXPECT_EQ(head.header("content-length"), std::nullopt) << raw;
  // Nothing follows the head but the next answer.
  const auto first_end = raw.find("\r\n\r\n");
  ASSERT_NE(first_end, std::string::npos) << raw;
  EXPECT_TRUE(raw.substr(first_end + 4).starts_with("HTTP/1.1 200")) << raw;
}

}  // namespace
}  // namespace quilvane::proxy
