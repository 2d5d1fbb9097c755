// Every API route over real sockets, whole and streamed, against fake providers of each format it may be
// served by: what the upstream receives, what the client gets back, and the one row each request leaves.
#include <chrono>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "base/decimal.h"
#include "base/text.h"
#include "proxy/handlers/api_handler.h"
#include "proxy/server/running_proxy.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "support/expect.h"
#include "support/fake_provider.h"
#include "support/gzip.h"

namespace quilvane::proxy {
namespace {

using ::quilvane::test::gzip;

using quilvane::test::FakeProvider;
using quilvane::test::ProviderReply;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kClaudeModel = "claude-sonnet-4-5-20250929";

std::string anthropic_message() {
  return R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"hi there"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":1000,"output_tokens":500}})";
}
ProviderReply anthropic_stream() {
  return ProviderReply::sse({
      R"(event: message_start
data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[],"stop_reason":null,"usage":{"input_tokens":1000,"output_tokens":1}}})",
      R"(event: content_block_start
data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"(event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi there"}})",
      R"(event: content_block_stop
data: {"type":"content_block_stop","index":0})",
      R"(event: message_delta
data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":500}})",
      R"(event: message_stop
data: {"type":"message_stop"})"});
}
std::string chat_completion(std::string_view model) {
  return fmt::format(
      R"({{"id":"chatcmpl-1","object":"chat.completion","model":"{}","choices":[{{"index":0,"message":{{"role":"assistant","content":"hi there"}},"finish_reason":"stop"}}],"usage":{{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}}}})",
      model);
}
ProviderReply chat_stream(std::string_view model) {
  return ProviderReply::sse(
      {fmt::format(
           R"(data: {{"id":"chatcmpl-1","object":"chat.completion.chunk","model":"{}","choices":[{{"index":0,"delta":{{"role":"assistant","content":"hi there"}},"finish_reason":null}}]}})",
           model),
       fmt::format(
           R"(data: {{"id":"chatcmpl-1","object":"chat.completion.chunk","model":"{}","choices":[{{"index":0,"delta":{{}},"finish_reason":"stop"}}]}})",
           model),
       fmt::format(
           R"(data: {{"id":"chatcmpl-1","object":"chat.completion.chunk","model":"{}","choices":[],"usage":{{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}}}})",
           model),
       "data: [DONE]"});
}
std::string responses_object(std::string_view model) {
  return fmt::format(
      R"({{"id":"resp_1","object":"response","status":"completed","model":"{}","output":[{{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{{"type":"output_text","text":"hi there","annotations":[]}}]}}],"usage":{{"input_tokens":1000,"output_tokens":500,"total_tokens":1500}}}})",
      model);
}
ProviderReply responses_stream(std::string_view model) {
  const std::string done = responses_object(model);
  return ProviderReply::sse(
      {fmt::format(R"(event: response.created
data: {{"type":"response.created","response":{{"id":"resp_1","object":"response","status":"in_progress","model":"{}","output":[]}}}})",
                   model),
       R"(event: response.output_item.added
data: {"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1","role":"assistant","status":"in_progress","content":[]}})",
       R"(event: response.content_part.added
data: {"type":"response.content_part.added","item_id":"m1","output_index":0,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})",
       R"(event: response.output_text.delta
data: {"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"hi there"})",
       R"(event: response.output_item.done
data: {"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"hi there","annotations":[]}]}})",
       fmt::format("event: response.completed\ndata: {{\"type\":\"response.completed\",\"response\":{}}}",
                   done)});
}
std::string gemini_reply(std::string_view model) {
  return fmt::format(
      R"({{"candidates":[{{"content":{{"role":"model","parts":[{{"text":"hi there"}}]}},"finishReason":"STOP","index":0}}],"usageMetadata":{{"promptTokenCount":1000,"candidatesTokenCount":500,"totalTokenCount":1500}},"modelVersion":"{}","responseId":"g1"}})",
      model);
}

/// The same events as one body that does not say it is an event stream.
ProviderReply unlabelled(ProviderReply events) {
  ProviderReply reply;
  reply.headers = {{"content-type", "application/json"}};
  for (const auto& chunk : events.chunks) reply.body += chunk;
  return reply;
}

struct RouteCase {
  std::string name;
  std::string app;
  /// The provider's settings, `{url}` standing for the fake provider's address.
  std::string settings;
  std::string client_path;
  std::string client_body;
  std::vector<std::pair<std::string, std::string>> client_headers;
  ProviderReply upstream;
  std::string upstream_path;
  /// What the client's body must contain.
  std::string client_sees;
  bool streamed = false;
  std::string total_cost;
};

std::string claude_body(bool stream) {
  return fmt::format(
      R"({{"model":"{}","max_tokens":100,"stream":{},"messages":[{{"role":"user","content":"hello"}}]}})",
      kClaudeModel, stream);
}
std::string responses_body(bool stream) {
  return fmt::format(R"({{"model":"gpt-5","stream":{},"input":"hello"}})", stream);
}
std::string chat_body(bool stream) {
  return fmt::format(R"({{"model":"gpt-5","stream":{},"messages":[{{"role":"user","content":"hello"}}]}})",
                     stream);
}

const std::vector<std::pair<std::string, std::string>> kClaudeHeaders = {{"x-api-key", "PROXY_MANAGED"},
                                                                         {"anthropic-version", "2023-06-01"}};
const std::vector<std::pair<std::string, std::string>> kCodexHeaders = {
    {"Authorization", "Bearer PROXY_MANAGED"}};
const std::vector<std::pair<std::string, std::string>> kGeminiHeaders = {{"x-goog-api-key", "PROXY_MANAGED"}};

std::string claude_settings(std::string_view format) {
  return fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"{{url}}","ANTHROPIC_API_KEY":"sk-real"}}{}}})",
                     format.empty() ? "" : fmt::format(R"(,"api_format":"{}")", format));
}
std::string codex_settings(std::string_view format) {
  return fmt::format(R"({{"auth":{{"OPENAI_API_KEY":"sk-real"}},"base_url":"{{url}}/v1"{}}})",
                     format.empty() ? "" : fmt::format(R"(,"api_format":"{}")", format));
}
constexpr std::string_view kGeminiSettings =
    R"({"env":{"GOOGLE_GEMINI_BASE_URL":"{url}","GEMINI_API_KEY":"sk-real"}})";

std::string with_url(std::string settings, const FakeProvider& upstream) {
  settings.replace(settings.find("{url}"), 5, upstream.url());
  return settings;
}

void add_provider(test::RunningProxy& proxy, const std::string& app, const std::string& settings) {
  Provider provider;
  provider.id = "p1";
  provider.name = "Fake";
  provider.settings_config = quilvane::test::json(settings);
  proxy.add_current_provider(quilvane::test::must(parse_app_type(app)), provider);
}

/// A client's request in a table of cases: the case's name, the app, its provider's settings (`{url}`
/// standing for the fake provider's address), and what the client sends.
struct ClientAsks {
  std::string name;
  std::string app;
  std::string settings;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::vector<RouteCase> route_cases() {
  const std::string claude_cost = "0.0105";   // 1000 x 3 + 500 x 15 dollars a million
  const std::string openai_cost = "0.00625";  // 1000 x 1.25 + 500 x 10
  std::vector<RouteCase> cases;
  for (const bool stream : {false, true}) {
    const std::string mode = stream ? "streamed" : "whole";
    const auto json_or = [&](std::string body, ProviderReply events) {
      return stream ? std::move(events) : ProviderReply::json(200, std::move(body));
    };
    cases.push_back({"claude to anthropic, " + mode, "claude", claude_settings(""),
                     stream ? "/claude/v1/messages" : "/v1/messages?beta=true", claude_body(stream),
                     kClaudeHeaders, json_or(anthropic_message(), anthropic_stream()), "/v1/messages",
                     "hi there", stream, claude_cost});
    cases.push_back({"claude to chat, " + mode, "claude", claude_settings("openai_chat"),
                     "/claude/v1/messages", claude_body(stream), kClaudeHeaders,
                     json_or(chat_completion(kClaudeModel), chat_stream(kClaudeModel)),
                     "/v1/chat/completions", stream ? "content_block_delta" : R"("type":"message")", stream,
                     claude_cost});
    cases.push_back({"claude to responses, " + mode, "claude", claude_settings("openai_responses"),
                     "/v1/messages", claude_body(stream), kClaudeHeaders,
                     json_or(responses_object(kClaudeModel), responses_stream(kClaudeModel)), "/v1/responses",
                     stream ? "content_block_delta" : R"("type":"message")", stream, claude_cost});
    cases.push_back(
        {"claude to gemini, " + mode, "claude", claude_settings("gemini_native"), "/v1/messages",
         claude_body(stream), kClaudeHeaders,
         json_or(gemini_reply(kClaudeModel), ProviderReply::sse({"data: " + gemini_reply(kClaudeModel)})),
         stream ? ":streamGenerateContent" : ":generateContent",
         stream ? "content_block_delta" : R"("type":"message")", stream, claude_cost});
    cases.push_back({"codex responses to responses, " + mode, "codex", codex_settings(""), "/v1/responses",
                     responses_body(stream), kCodexHeaders,
                     json_or(responses_object("gpt-5"), responses_stream("gpt-5")), "/v1/responses",
                     "hi there", stream, openai_cost});
    cases.push_back({"codex responses to chat, " + mode, "codex", codex_settings("openai_chat"), "/responses",
                     responses_body(stream), kCodexHeaders,
                     json_or(chat_completion("gpt-5"), chat_stream("gpt-5")), "/chat/completions",
                     stream ? "response.completed" : R"("object":"response")", stream, openai_cost});
    cases.push_back({"codex responses to anthropic, " + mode, "codex", codex_settings("anthropic"),
                     "/codex/v1/responses", responses_body(stream), kCodexHeaders,
                     json_or(anthropic_message(), anthropic_stream()), "/messages",
                     stream ? "response.completed" : R"("object":"response")", stream, "0.0105"});
    cases.push_back({"codex chat completions, " + mode, "codex", codex_settings(""), "/v1/chat/completions",
                     chat_body(stream), kCodexHeaders,
                     json_or(chat_completion("gpt-5"), chat_stream("gpt-5")), "/chat/completions", "hi there",
                     stream, openai_cost});
    cases.push_back({"gemini, " + mode, "gemini", std::string(kGeminiSettings),
                     stream ? "/gemini/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"
                            : "/v1beta/models/gemini-2.5-pro:generateContent",
                     R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}]})", kGeminiHeaders,
                     json_or(gemini_reply("gemini-2.5-pro"),
                             ProviderReply::sse({"data: " + gemini_reply("gemini-2.5-pro")})),
                     stream ? "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse"
                            : "/v1beta/models/gemini-2.5-pro:generateContent",
                     "hi there", stream, openai_cost});
  }
  // A client that asked for one message gets one, even from an upstream that streams.
  cases.push_back({"claude whole from a streaming responses upstream", "claude",
                   claude_settings("openai_responses"), "/v1/messages", claude_body(false), kClaudeHeaders,
                   responses_stream(kClaudeModel), "/v1/responses", R"("type":"message")", false,
                   claude_cost});
  cases.push_back({"codex whole from a streaming chat upstream", "codex", codex_settings("openai_chat"),
                   "/v1/responses", responses_body(false), kCodexHeaders, chat_stream("gpt-5"),
                   "/chat/completions", R"("object":"response")", false, openai_cost});
  // An upstream that streams without saying so is folded as well, in its own format.
  cases.push_back({"claude whole from an unlabelled chat stream", "claude", claude_settings("openai_chat"),
                   "/v1/messages", claude_body(false), kClaudeHeaders, unlabelled(chat_stream(kClaudeModel)),
                   "/v1/chat/completions", R"("text":"hi there")", false, claude_cost});
  cases.push_back({"claude whole from an unlabelled responses stream", "claude",
                   claude_settings("openai_responses"), "/v1/messages", claude_body(false), kClaudeHeaders,
                   unlabelled(responses_stream(kClaudeModel)), "/v1/responses", R"("text":"hi there")", false,
                   claude_cost});
  cases.push_back({"codex whole from an unlabelled chat stream", "codex", codex_settings("openai_chat"),
                   "/v1/responses", responses_body(false), kCodexHeaders, unlabelled(chat_stream("gpt-5")),
                   "/chat/completions", R"("object":"response")", false, openai_cost});
  cases.push_back({"codex whole from an unlabelled anthropic stream", "codex", codex_settings("anthropic"),
                   "/v1/responses", responses_body(false), kCodexHeaders, unlabelled(anthropic_stream()),
                   "/messages", R"("object":"response")", false, "0.0105"});
  cases.push_back({"codex image generation", "codex", codex_settings(""), "/v1/images/generations?n=2",
                   R"({"model":"gpt-image-1","prompt":"a cat"})", kCodexHeaders,
                   ProviderReply::json(200, R"({"created":1,"data":[{"b64_json":"AAAA"}]})"),
                   "/images/generations?n=2", "AAAA", false, ""});
  return cases;
}

class ApiRoutesTest : public testing::TestWithParam<RouteCase> {};

TEST_P(ApiRoutesTest, ServesTheRouteAndLeavesOneRow) {
  const RouteCase& route = GetParam();
  FakeProvider upstream(route.upstream);
  test::RunningProxy proxy;
  add_provider(proxy, route.app, with_url(route.settings, upstream));

  const auto reply = proxy.post(route.client_path, route.client_body, route.client_headers);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr(route.client_sees));
  EXPECT_EQ(reply.chunked, route.streamed);
  if (route.streamed) {
    EXPECT_THAT(reply.header("content-type").value_or(""), HasSubstr("text/event-stream"));
    EXPECT_FALSE(reply.header("content-length"));
  }

  ASSERT_EQ(upstream.request_count(), 1u);
  const auto sent = upstream.requests().front();
  EXPECT_THAT(sent.target, HasSubstr(route.upstream_path));
  // The proxy's own prefixes name no path of any provider.
  EXPECT_THAT(sent.target, Not(HasSubstr("/claude/")));
  EXPECT_THAT(sent.target, Not(HasSubstr("/gemini/")));
  bool key_seen = false;
  for (const auto& [name, value] : sent.headers) {
    EXPECT_THAT(value, Not(HasSubstr("PROXY_MANAGED"))) << name;
    key_seen = key_seen || value.find("sk-real") != std::string::npos;
  }
  EXPECT_TRUE(key_seen);

  const auto rows = proxy.rows();
  ASSERT_EQ(rows.size(), 1u);
  if (route.total_cost.empty()) {
    EXPECT_EQ(rows.front().at("input_tokens"), 0);  // An image answer names no tokens.
    return;
  }
  const auto& row = rows.front().as_object();
  EXPECT_EQ(row.at("provider_id"), "p1");
  EXPECT_EQ(row.at("input_tokens"), 1000);
  EXPECT_EQ(row.at("output_tokens"), 500);
  EXPECT_EQ(row.at("is_streaming"), route.streamed ? 1 : 0);
  EXPECT_EQ(*Decimal::parse(row.at("total_cost_usd").as_string()), *Decimal::parse(route.total_cost))
      << row.at("total_cost_usd");
}

// A Grok Build entry whose backend is Chat Completions is sent as Chat, and its answer comes back as a
// Responses answer, with no format set beside it.
TEST(ApiRoutesTest, AGrokBuildEntryIsSentInTheFormatItsBackendNames) {
  FakeProvider upstream(ProviderReply::json(200, chat_completion("grok-4")));
  test::RunningProxy proxy;
  Provider provider;
  provider.id = "g";
  provider.settings_config = Json(JsonObject{
      {"config",
       fmt::format("[models]\ndefault = \"c\"\n\n[model.c]\nmodel = \"grok-4\"\nbase_url = \"{}/v1\"\n"
                   "name = \"C\"\napi_key = \"sk-real\"\napi_backend = \"chat_completions\"\n",
                   upstream.url())}});
  proxy.add_current_provider(AppType::GrokBuild, provider);
  const auto reply = proxy.post("/grokbuild/v1/responses", responses_body(false), kCodexHeaders);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr(R"("object":"response")"));
  ASSERT_EQ(upstream.request_count(), 1u);
  EXPECT_THAT(upstream.requests().front().target, testing::EndsWith("/chat/completions"));
}

// A token count beyond 32 bits is held at the largest one, on every route, streamed or whole: the client's
// usage says so, and the row is written with it.
TEST(ApiRoutesTest, ATokenCountBeyond32BitsIsHeldAtTheLargestOne) {
  constexpr std::string_view kHuge = "5000000000";
  constexpr std::string_view kHeld = "4294967295";
  for (RouteCase route : route_cases()) {
    if (route.total_cost.empty()) continue;
    SCOPED_TRACE(route.name);
    const auto enlarge = [&](std::string& text) {
      for (const std::string_view name :
           {"\"prompt_tokens\":1000", "\"input_tokens\":1000", "\"promptTokenCount\":1000"}) {
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1))
          text.replace(at + name.size() - 4, 4, kHuge);
      }
      // Gemini counts its output as what the total leaves.
      for (std::size_t at = text.find("\"totalTokenCount\":1500"); at != std::string::npos;
           at = text.find("\"totalTokenCount\":1500", at + 1))
        text.replace(at + 18, 4, "5000000500");
    };
    enlarge(route.upstream.body);
    for (std::string& chunk : route.upstream.chunks) enlarge(chunk);
    FakeProvider upstream(route.upstream);
    test::RunningProxy proxy;
    add_provider(proxy, route.app, with_url(route.settings, upstream));
    const auto reply = proxy.post(route.client_path, route.client_body, route.client_headers);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // A reply in the upstream's own format is relayed as it came; a converted one carries the count, or the
    // largest one, never what is left of it cut to 32 bits.
    const bool converted = route.client_sees != "hi there";
    if (converted) {
      EXPECT_THAT(reply.body, testing::AnyOf(HasSubstr(kHeld), HasSubstr(kHuge)));
      EXPECT_THAT(reply.body, Not(HasSubstr("705032704")));
    } else {
      EXPECT_THAT(reply.body, HasSubstr(kHuge));
    }
    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().at("input_tokens"), 4294967295ll);
    EXPECT_EQ(rows.front().at("output_tokens"), 500);
  }
}

// A body that is neither JSON nor an event stream is a failed attempt (the upstream's failure, not the
// client's), refused with what it looked like, never its content. An event stream is one by its first
// line, under a JSON label too: one that stops short of its end is a broken answer, and never quoted.
TEST(ApiRoutesTest, AnUnreadableBodyIsDescribedNotQuoted) {
  struct Case {
    std::string format;
    std::string body;
    std::string kind;
    unsigned status;
  };
  for (const auto& [format, body, kind, status] : std::vector<Case>{
           {"openai_chat", "<!DOCTYPE html><p>secret-page</p>", "html", 502},
           {"openai_chat", "secret-page: upstream connect error", "text", 502},
           {"gemini_native", "<html><p>secret-page</p></html>", "html", 502},
           {"openai_chat", "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"secret-page\"}}]}\n\n",
            "", 502},
           {"gemini_native", "data: {\"secret-page\":1}\n\n", "", 502}}) {
    SCOPED_TRACE(format + " " + kind);
    FakeProvider upstream(ProviderReply::json(200, body));
    test::RunningProxy proxy;
    add_provider(proxy, "claude", with_url(claude_settings(format), upstream));
    const auto reply = proxy.post("/v1/messages", claude_body(false), kClaudeHeaders);
    EXPECT_EQ(reply.status, status) << reply.body;
    if (!kind.empty())
      EXPECT_THAT(reply.body, HasSubstr(fmt::format("body-kind: {}; content omitted", kind)));
    EXPECT_THAT(reply.body, Not(HasSubstr("secret-page")));
  }
}

// An answer that cannot be converted is an error for the client, but what the upstream used is recorded.
TEST(ApiRoutesTest, AnAnswerThatCannotBeConvertedStillLeavesItsUsage) {
  FakeProvider upstream(ProviderReply::json(
      200,
      R"({"id":"resp_1","object":"response","model":"gpt-5","usage":{"input_tokens":1000,"output_tokens":500}})"));
  test::RunningProxy proxy;
  add_provider(proxy, "claude", with_url(claude_settings("openai_responses"), upstream));
  const auto reply = proxy.post("/v1/messages", claude_body(false), kClaudeHeaders);
  EXPECT_EQ(reply.status, 422u) << reply.body;
  EXPECT_THAT(reply.body, HasSubstr("No output in response"));
  const auto rows = proxy.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().at("input_tokens"), 1000);
  EXPECT_EQ(rows.front().at("output_tokens"), 500);
}

// A Responses answer without output, to a Claude client that streams from the one provider there is: the
// stream is the one error event that says so. With another provider to ask, that one answers.
TEST(ApiRoutesTest, AStreamedAnswerWithoutOutputIsOneErrorEventWhereNoOtherProviderCanBeAsked) {
  for (const std::string_view body : {"[]", R"({"id":"resp_1","status":"completed","model":"gpt-5"})",
                                      R"({"id":"resp_1","object":"response","status":"completed"})"}) {
    SCOPED_TRACE(body);
    FakeProvider empty(ProviderReply::json(200, std::string(body)));
    FakeProvider good(responses_stream(kClaudeModel));
    for (const bool alone : {true, false}) {
      test::RunningProxy proxy;
      const auto add = [&](const std::string& id, const FakeProvider& upstream) {
        Provider provider;
        provider.id = id;
        provider.name = id;
        provider.settings_config =
            quilvane::test::json(with_url(claude_settings("openai_responses"), upstream));
        quilvane::test::must(save_provider(proxy.database(), AppType::Claude, provider));
        quilvane::test::must(add_to_failover_queue_row(proxy.database(), AppType::Claude, id));
      };
      add("empty", empty);
      if (!alone) add("good", good);
      quilvane::test::must(set_current_provider(proxy.database(), AppType::Claude, "empty"));
      auto config = quilvane::test::must(load_app_proxy_config(proxy.database(), AppType::Claude));
      config.enabled = true;
      config.auto_failover_enabled = true;
      quilvane::test::must(save_app_proxy_config(proxy.database(), config));
      const auto reply = proxy.post("/v1/messages", claude_body(true), kClaudeHeaders);
      ASSERT_EQ(reply.status, 200u) << reply.body;
      if (alone) {
        EXPECT_EQ(reply.body,
                  "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"response_transform_error\","
                  "\"message\":\"格式转换错误: No output in response\"}}\n\n");
      } else {
        EXPECT_THAT(reply.body, HasSubstr("hi there"));
        EXPECT_THAT(reply.body, HasSubstr("message_stop"));
      }
    }
  }
}

// The client's limit on hosted web searches reaches the reply: a search beyond it is answered as such.
TEST(ApiRoutesTest, AWebSearchBeyondTheClientsLimitIsAnsweredAsExceeded) {
  const std::string searches = fmt::format(
      R"({{"id":"resp_1","object":"response","status":"completed","model":"{}","output":[)"
      R"({{"type":"web_search_call","id":"ws_1","status":"completed","action":{{"type":"search","query":"a"}}}},)"
      R"({{"type":"web_search_call","id":"ws_2","status":"completed","action":{{"type":"search","query":"b"}}}},)"
      R"({{"type":"message","id":"m1","role":"assistant","status":"completed","content":[{{"type":"output_text","text":"hi there","annotations":[]}}]}}],)"
      R"("usage":{{"input_tokens":1000,"output_tokens":500}}}})",
      kClaudeModel);
  for (const int limit : {1, 2}) {
    SCOPED_TRACE(limit);
    FakeProvider upstream(ProviderReply::json(200, searches));
    test::RunningProxy proxy;
    add_provider(proxy, "claude", with_url(claude_settings("openai_responses"), upstream));
    const std::string body = fmt::format(
        R"({{"model":"{}","max_tokens":100,"messages":[{{"role":"user","content":"look it up"}}],)"
        R"("tools":[{{"type":"web_search_20250305","name":"web_search","max_uses":{}}}]}})",
        kClaudeModel, limit);
    const auto reply = proxy.post("/v1/messages", body, kClaudeHeaders);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    if (limit == 1) {
      EXPECT_THAT(reply.body, HasSubstr("max_uses_exceeded"));
    } else {
      EXPECT_THAT(reply.body, Not(HasSubstr("max_uses_exceeded")));
    }
  }
}

// A Codex client gets its provider's error from the local proxy, whichever format the provider speaks: the
// provider's status and retry advice, and an error in the OpenAI shape that names the endpoint, the
// upstream's status and what the provider said; no other header of the provider's.
TEST(ApiRoutesTest, ACodexClientSeesTheUpstreamsErrorThroughTheProxy) {
  const std::string long_text = std::string(1023, 'x') + "éé";  // byte 1024 falls inside the first "é"
  const struct {
    std::string_view format;
    unsigned status;
    std::string body;
    std::string content_type;
    std::string expected;  // a piece of the reply body
  } cases[] = {
      {"openai_chat", 429, R"({"error":{"message":"slow down","type":"rate_limit"}})", "application/json",
       "upstream_status: HTTP 429; cause: slow down"},
      {"anthropic", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
       "application/json", "upstream_status: HTTP 529; cause: busy"},
      {"openai_chat", 503, "upstream down", "text/plain", "upstream_status: HTTP 503; cause: upstream down"},
      {"openai_chat", 502, long_text, "text/plain", "cause: " + long_text},
      {"openai_chat", 500, "", "text/plain", "upstream_status: HTTP 500"},
      {"", 429, R"({"error":{"message":"slow down","type":"rate_limit"}})", "application/json",
       "upstream_status: HTTP 429; cause: slow down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.format, c.status));
    ProviderReply limited = ProviderReply::json(c.status, c.body);
    limited.headers = {{"content-type", c.content_type}, {"x-request-id", "req-42"}, {"retry-after", "7"}};
    FakeProvider upstream(limited);
    test::RunningProxy proxy;
    add_provider(proxy, "codex", with_url(codex_settings(c.format), upstream));
    const auto reply = proxy.post("/v1/responses", responses_body(false), kCodexHeaders);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_THAT(reply.body,
                HasSubstr("Quilvane local proxy failed while handling Codex endpoint /responses"));
    EXPECT_THAT(reply.body, HasSubstr(c.expected));
    EXPECT_THAT(reply.body, HasSubstr(fmt::format(R"("upstream_status":{})", c.status)));
    // Codex backs off by the provider's own advice, whichever path answered.
    EXPECT_EQ(reply.header("retry-after"), "7");
    EXPECT_EQ(reply.header("x-request-id"), std::nullopt);
  }
}

// A Codex request that continues an earlier response by its id alone would reach a Chat or Anthropic
// provider as its last message only: it is refused, naming the field, and nothing is sent. A Responses
// provider keeps its own responses and is sent the request as it is.
TEST(ApiRoutesTest, ACodexRequestNamingAPreviousResponseIsRefusedWhereNoProviderKeepsIt) {
  for (const std::string_view format : {"openai_chat", "anthropic", ""}) {
    SCOPED_TRACE(format);
    FakeProvider upstream(ProviderReply::json(500, "unused"));
    test::RunningProxy proxy;
    add_provider(proxy, "codex", with_url(codex_settings(format), upstream));
    const auto reply = proxy.post(
        "/v1/responses", R"({"model":"gpt-5","input":"and the second?","previous_response_id":"resp_1"})",
        kCodexHeaders);
    if (format.empty()) {
      EXPECT_EQ(upstream.request_count(), 1u);
      continue;
    }
    EXPECT_EQ(reply.status, 400u) << reply.body;
    EXPECT_THAT(reply.body, HasSubstr("previous_response_id"));
    EXPECT_EQ(upstream.request_count(), 0u);
  }
}

// Claude and Gemini clients keep the provider's retry advice too, and a Claude client reads every
// provider's error in the Anthropic shape, with the type that its status stands for.
TEST(ApiRoutesTest, ClaudeAndGeminiClientsSeeTheRetryAdviceAndTheirOwnErrorShape) {
  const struct {
    std::string app;
    std::string settings;
    std::string path;
    std::string body;
    unsigned status;
    std::string upstream_body;
    std::string expected;
  } cases[] = {
      {"claude", claude_settings("openai_chat"), "/v1/messages", claude_body(true), 429,
       R"({"error":{"message":"slow down","type":"rate_limit","code":"rate_limit_exceeded"}})",
       R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})"},
      {"claude", claude_settings("openai_responses"), "/v1/messages", claude_body(false), 529, "busy",
       R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"},
      {"claude", claude_settings("gemini_native"), "/v1/messages", claude_body(false), 500,
       R"({"error":{"code":500,"message":"internal","status":"INTERNAL"}})",
       R"({"type":"error","error":{"type":"api_error","message":"internal"}})"},
      {"claude", claude_settings(""), "/v1/messages", claude_body(true), 429,
       R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})",
       R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})"},
      {"gemini", std::string(kGeminiSettings), "/v1beta/models/gemini-2.5-pro:generateContent", "{}", 429,
       R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})",
       R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    ProviderReply limited = ProviderReply::json(c.status, c.upstream_body);
    limited.headers = {{"content-type", "application/json"}, {"retry-after", "7"}, {"x-request-id", "r9"}};
    FakeProvider upstream(limited);
    test::RunningProxy proxy;
    add_provider(proxy, c.app, with_url(c.settings, upstream));
    const auto reply = proxy.post(c.path, c.body, c.app == "claude" ? kClaudeHeaders : kGeminiHeaders);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.expected);
    EXPECT_EQ(reply.header("retry-after"), "7");
    EXPECT_EQ(reply.header("x-request-id"), "r9");
    EXPECT_EQ(reply.header("content-type"), "application/json");
  }
}

// A stream converted into the client's format is the proxy's own: status 200 and exactly the two event-stream
// headers, none of the upstream's (its cookies, its server, its caching); a stream relayed in its own format
// keeps the upstream's end-to-end headers.
TEST(ApiRoutesTest, AConvertedStreamCarriesOnlyItsOwnTwoHeaders) {
  for (RouteCase route : route_cases()) {
    if (!route.streamed) continue;
    SCOPED_TRACE(route.name);
    const bool converted = route.client_sees != "hi there";
    route.upstream.headers = {{"content-type", "text/event-stream; charset=utf-8"},
                              {"set-cookie", "session=secret"},
                              {"server", "upstream/1"},
                              {"cache-control", "private, max-age=60"},
                              {"x-request-id", "req-9"}};
    FakeProvider upstream(route.upstream);
    test::RunningProxy proxy;
    add_provider(proxy, route.app, with_url(route.settings, upstream));
    const auto reply = proxy.post(route.client_path, route.client_body, route.client_headers);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    std::vector<std::string> names;
    for (const auto& [name, value] : reply.headers) {
      const std::string lower = ascii_lower(name);
      if (lower != "transfer-encoding" && lower != "connection" && lower != "date") names.push_back(lower);
    }
    std::ranges::sort(names);
    if (converted) {
      EXPECT_EQ(names, (std::vector<std::string>{"cache-control", "content-type"}));
      EXPECT_EQ(reply.header("content-type"), "text/event-stream");
      EXPECT_EQ(reply.header("cache-control"), "no-cache");
    } else {
      EXPECT_EQ(reply.header("x-request-id"), "req-9");
      EXPECT_EQ(reply.header("cache-control"), "private, max-age=60");
      EXPECT_EQ(reply.header("content-type"), "text/event-stream; charset=utf-8");
    }
  }
}

// A whole answer converted from another format whose counts are all zero says nothing of what was used: it
// leaves no row. One relayed as it came is recorded as it is.
TEST(ApiRoutesTest, AConvertedWholeAnswerThatCountsNothingLeavesNoRow) {
  const auto count_nothing = [](std::string& text) {
    for (const std::string_view count : {"1500", "1000", "500", "\"output_tokens\":1}"})
      for (auto at = text.find(count); at != std::string::npos; at = text.find(count, at))
        text.replace(at, count.size(), count.ends_with('}') ? "\"output_tokens\":0}" : "0");
  };
  for (const RouteCase& route : route_cases()) {
    if (route.streamed || route.total_cost.empty()) continue;
    SCOPED_TRACE(route.name);
    ProviderReply reply = route.upstream;
    count_nothing(reply.body);
    for (std::string& chunk : reply.chunks) count_nothing(chunk);
    FakeProvider upstream(reply);
    test::RunningProxy proxy;
    add_provider(proxy, route.app, with_url(route.settings, upstream));
    const auto answer = proxy.post(route.client_path, route.client_body, route.client_headers);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const bool relayed = route.name.starts_with("claude to anthropic") ||
                         route.name.starts_with("codex responses to responses") ||
                         route.name.starts_with("codex chat completions") ||
                         route.name.starts_with("gemini,");
    EXPECT_EQ(proxy.rows().size(), relayed ? 1u : 0u);
  }
}

/// Where a stream's start is decided: the end of its first event that carries output, its first text.
std::size_t end_of_first_output(std::string_view events) {
  for (std::size_t end = events.find("\n\n"); end != std::string_view::npos;
       end = events.find("\n\n", end + 2)) {
    const std::size_t begin = events.rfind("\n\n", end == 0 ? 0 : end - 1);
    const std::string_view event = events.substr(begin == std::string_view::npos ? 0 : begin, end - begin);
    if (event.contains("\"hi")) return end + 2;
  }
  return events.size();
}

// For every format pair: a stream that the provider breaks off halfway (inside a line), or ends cleanly
// before its end event, once its start showed output, is one failure row with what was used so far, and
// the client can tell it failed. (Before that the attempt fails, and the next provider is asked.)
TEST(ApiRoutesTest, AStreamCutHalfwayIsOneFailureRowInEveryPair) {
  for (const RouteCase& route : route_cases()) {
    if (!route.streamed) continue;
    std::string whole;
    for (const auto& chunk : route.upstream.chunks) whole += chunk;
    const std::size_t started = end_of_first_output(whole);
    if (started == whole.size()) continue;  // one event is the whole stream
    for (const bool broken : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", route.name, broken ? "broken off" : "ended early"));
      // A Chat stream that ends cleanly after its text reads, converted, as an answer cut by its length.
      const bool converted = route.client_sees != "hi there";
      if (!broken && converted && route.upstream_path.ends_with("chat/completions")) continue;
      ProviderReply half;
      half.headers = route.upstream.headers;
      const std::size_t next_end = std::min(whole.find("\n\n", started), whole.size());
      half.chunks = {whole.substr(0, started), whole.substr(started, (next_end - started) / 2)};
      half.cut_after_chunks = broken;
      FakeProvider upstream(half);
      test::RunningProxy proxy;
      add_provider(proxy, route.app, with_url(route.settings, upstream));
      const auto reply = proxy.post(route.client_path, route.client_body, route.client_headers);
      if (converted) {
        // Converted: the client's own error event, as the last event of a complete answer.
        EXPECT_TRUE(reply.complete);
        EXPECT_THAT(reply.body, testing::AnyOf(HasSubstr(R"("type":"error")"), HasSubstr("response.failed")));
        EXPECT_THAT(reply.body, Not(HasSubstr("message_stop")));
        EXPECT_THAT(reply.body, Not(HasSubstr("response.completed")));
      } else {
        // As it came: the connection is cut, as the provider cut it.
        EXPECT_FALSE(reply.complete);
      }
      const auto rows = proxy.rows();
      ASSERT_EQ(rows.size(), 1u);
      const auto& row = rows.front().as_object();
      EXPECT_EQ(row.at("status_code"), 502);
      EXPECT_THAT(std::string(row.at("error_message").as_string()),
                  HasSubstr(broken ? "上游流中断" : "上游流在结束事件之前结束"));
      EXPECT_EQ(row.at("is_streaming"), 1);
      EXPECT_FALSE(row.at("duration_ms").is_null());
      if (route.upstream_path.ends_with("/messages")) {
        EXPECT_EQ(row.at("input_tokens"), 1000);  // from message_start, before the cut, converted or not
      }
    }
  }
}

/// The route's request sent on a connection of its own, left open for the test to read from and close.
int open_request(const test::RunningProxy& proxy, const RouteCase& route) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(proxy.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  std::string request =
      fmt::format("POST {} HTTP/1.1\r\nContent-Type: application/json\r\n", route.client_path);
  for (const auto& [name, value] : route.client_headers) request += fmt::format("{}: {}\r\n", name, value);
  request += fmt::format("Content-Length: {}\r\n\r\n{}", route.client_body.size(), route.client_body);
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  return fd;
}

/// Reads until `marker` has come, or the connection ends, or ten seconds have passed.
std::string read_until(int fd, std::string_view marker) {
  std::string seen;
  timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  char buffer[4096];
  while (seen.find(marker) == std::string::npos) {
    const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
    if (got <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  return seen;
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

/// The event a client of the route stops reading at: the last its format sends.
std::string end_marker(const RouteCase& route) {
  if (route.client_sees == "content_block_delta" || route.client_path.find("/messages") != std::string::npos)
    return "message_stop";
  if (route.client_path.find("/responses") != std::string::npos) return "response.completed";
  if (route.client_path.find("chat/completions") != std::string::npos) return "[DONE]";
  return "finishReason";
}

// A stream that ends before its last event is told to the client in the words of the converter that met
// it, where the converter has words of its own, and the row keeps them.
TEST(ApiRoutesTest, AStreamCutShortIsToldInTheConvertersOwnWords) {
  const struct : ClientAsks {
    ProviderReply upstream;
    std::string words;
    /// The error's type as the client reads it: a cut while a hosted search's result is awaited is a
    /// truncated stream, another cut an error Anthropic clients retry.
    std::string type;
  } cases[] = {
      {{"claude to responses, a search not yet answered", "claude", claude_settings("openai_responses"),
        "/v1/messages", claude_body(true), kClaudeHeaders},
       ProviderReply::sse(
           {"event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"r\"}}",
            "event: response.output_item.added\ndata: "
            R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"ws_1","status":"in_progress"}})",
            "event: response.web_search_call.searching\ndata: "
            R"({"type":"response.web_search_call.searching","output_index":0,"item_id":"ws_1"})"}),
       "Responses upstream stream ended before a terminal event",
       R"("type":"stream_truncated")"},
      {{"claude to gemini, no finish reason", "claude", claude_settings("gemini_native"), "/v1/messages",
        claude_body(true), kClaudeHeaders},
       ProviderReply::sse(
           {R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"hi"}]},"index":0}]})"}),
       "Gemini upstream stream ended before a finish reason",
       R"("type":"api_error")"},
      {{"codex to anthropic, no output", "codex", codex_settings("anthropic"), "/v1/responses",
        responses_body(true), kCodexHeaders},
       ProviderReply::sse(
           {"event: message_start\ndata: "
            R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"usage":{"input_tokens":1,"output_tokens":1}}})"}),
       "Upstream Anthropic stream ended before message_stop",
       R"("type":"stream_truncated")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider upstream(c.upstream);
    test::RunningProxy proxy;
    add_provider(proxy, c.app, with_url(c.settings, upstream));
    const auto reply = proxy.post(c.path, c.body, c.headers);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.complete);
    EXPECT_THAT(reply.body, HasSubstr(c.words));
    EXPECT_THAT(reply.body, HasSubstr(c.type));
    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().at("status_code"), 502);
    EXPECT_THAT(std::string(rows.front().at("error_message").as_string()), HasSubstr(c.words));
  }
}

// For every format pair: a client that leaves in the middle of a stream leaves one 499, with what was used.
TEST(ApiRoutesTest, AClientThatLeavesMidStreamIsOne499InEveryPair) {
  for (const RouteCase& route : route_cases()) {
    // A first chunk that is the whole answer leaves nothing to leave in the middle of.
    if (!route.streamed || route.upstream.chunks.size() == 1) continue;
    SCOPED_TRACE(route.name);
    ProviderReply first;
    first.headers = route.upstream.headers;
    first.chunks = {route.upstream.chunks.front()};
    first.stall_after_chunks = true;
    FakeProvider upstream(first);
    test::RunningProxy proxy;
    add_provider(proxy, route.app, with_url(route.settings, upstream));

    const int fd = open_request(proxy, route);
    ASSERT_TRUE(eventually([&] { return upstream.request_count() == 1; }));
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return !proxy.rows().empty(); }));
    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().at("status_code"), 499);
    EXPECT_EQ(rows.front().at("error_message"), "客户端断开连接");
  }
}

/// Runs `check` on every streamed route, its provider holding its body open after its last event.
void for_each_route_held_open(const std::function<void(const RouteCase&, test::RunningProxy&)>& check) {
  for (const RouteCase& route : route_cases()) {
    if (!route.streamed) continue;
    SCOPED_TRACE(route.name);
    ProviderReply late = route.upstream;
    late.stall_after_chunks = true;
    FakeProvider upstream(late);
    test::RunningProxy proxy;
    add_provider(proxy, route.app, with_url(route.settings, upstream));
    check(route, proxy);
  }
}

/// The request log holds one row: a success with all the route's usage.
void expect_one_whole_answer(test::RunningProxy& proxy) {
  const auto rows = proxy.rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows.front().as_object();
  EXPECT_EQ(row.at("status_code"), 200) << row.at("error_message");
  EXPECT_EQ(row.at("input_tokens"), 1000);
  EXPECT_EQ(row.at("output_tokens"), 500);
}

// For every format pair: a client that hangs up as soon as it has the stream's end event, while the
// provider has not ended its body yet, has had a complete answer: one success row with all its usage.
TEST(ApiRoutesTest, AClientThatHangsUpAtTheEndEventHasASuccess) {
  for_each_route_held_open([](const RouteCase& route, test::RunningProxy& proxy) {
    const int fd = open_request(proxy, route);
    const std::string marker = end_marker(route);
    const std::string seen = read_until(fd, marker);
    ::close(fd);
    ASSERT_THAT(seen, HasSubstr(marker));
    ASSERT_TRUE(eventually([&] { return !proxy.rows().empty(); }));
    expect_one_whole_answer(proxy);
    EXPECT_EQ(proxy.rows().front().at("is_streaming"), 1);
  });
}

// For every streamed route and format pair: the client's response ends at the event its format ends with,
// though the provider holds its body open after its own last event, long before the idle limit would
// have ended it; the answer is a success with all its usage.
TEST(ApiRoutesTest, TheResponseEndsAtTheEndEventThoughTheProviderHoldsItsBodyOpen) {
  constexpr auto kIdleLimit = std::chrono::seconds(40);
  for_each_route_held_open([&](const RouteCase& route, test::RunningProxy& proxy) {
    const AppType app = quilvane::test::must(parse_app_type(route.app));
    auto config = quilvane::test::must(load_app_proxy_config(proxy.database(), app));
    config.streaming_idle_timeout = kIdleLimit.count();
    quilvane::test::must(save_app_proxy_config(proxy.database(), config));

    const auto started = std::chrono::steady_clock::now();
    const auto answer = proxy.post(route.client_path, route.client_body, route.client_headers);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kIdleLimit / 2);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.chunked && answer.complete) << answer.body;
    EXPECT_THAT(answer.body, HasSubstr(end_marker(route)));
    expect_one_whole_answer(proxy);
  });
}

// For every format pair: a compressed stream reaches the client as its bytes come, decoded, not once it has
// ended: here the provider sends its events and then holds its body open.
TEST(ApiRoutesTest, ACompressedStreamIsDecodedAsItComes) {
  for (const RouteCase& route : route_cases()) {
    if (!route.streamed) continue;
    SCOPED_TRACE(route.name);
    std::string events;
    for (const std::string& chunk : route.upstream.chunks) events += chunk;
    // Flushed, not finished: the coded body goes on.
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string coded(deflateBound(&stream, events.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(events.data());
    stream.avail_in = static_cast<uInt>(events.size());
    stream.next_out = reinterpret_cast<Bytef*>(coded.data());
    stream.avail_out = static_cast<uInt>(coded.size());
    deflate(&stream, Z_SYNC_FLUSH);
    coded.resize(stream.total_out);
    deflateEnd(&stream);
    ProviderReply held;
    held.headers = route.upstream.headers;
    held.headers.push_back({"content-encoding", "gzip"});
    held.chunks = {coded.substr(0, coded.size() / 2), coded.substr(coded.size() / 2)};
    held.stall_after_chunks = true;
    FakeProvider upstream(held);
    test::RunningProxy proxy;
    add_provider(proxy, route.app, with_url(route.settings, upstream));

    const int fd = open_request(proxy, route);
    const auto asked = std::chrono::steady_clock::now();
    const std::string seen = read_until(fd, "hi there");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    ::close(fd);
    EXPECT_THAT(seen, testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(seen, HasSubstr("hi there"));
    EXPECT_THAT(seen, Not(HasSubstr("content-encoding")));
  }
}

// An upstream error event that reached the client is the row's failure, with the upstream's words, though
// the client hangs up before the provider ends its body.
TEST(ApiRoutesTest, AnErrorEventTheClientWasGivenIsA502ThoughItHangsUp) {
  const std::string anthropic_start = anthropic_stream().chunks.front();
  const std::string anthropic_error =
      "event: error\ndata: "
      R"({"type":"error","error":{"type":"overloaded_error","message":"upstream overloaded now"}})"
      "\n\n";
  const std::string chat_chunk = chat_stream(kClaudeModel).chunks.front();
  const std::string chat_error =
      "data: "
      R"({"error":{"message":"upstream overloaded now","type":"server_error"}})"
      "\n\n";
  const struct : ClientAsks {
    std::vector<std::string> chunks;
    std::string marker;
  } cases[] = {
      {{"claude to anthropic", "claude", claude_settings(""), "/v1/messages", claude_body(true),
        kClaudeHeaders},
       {anthropic_start, anthropic_error},
       "upstream overloaded now"},
      {{"claude to chat", "claude", claude_settings("openai_chat"), "/v1/messages", claude_body(true),
        kClaudeHeaders},
       {chat_chunk, chat_error},
       "upstream overloaded now"},
      {{"codex to anthropic", "codex", codex_settings("anthropic"), "/v1/responses", responses_body(true),
        kCodexHeaders},
       {anthropic_start, anthropic_error},
       "upstream overloaded now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderReply failing;
    failing.headers = {{"content-type", "text/event-stream"}};
    failing.chunks = c.chunks;
    failing.stall_after_chunks = true;
    FakeProvider upstream(failing);
    test::RunningProxy proxy;
    add_provider(proxy, c.app, with_url(c.settings, upstream));
    RouteCase route;
    route.client_path = c.path;
    route.client_body = c.body;
    route.client_headers = c.headers;
    const int fd = open_request(proxy, route);
    const std::string seen = read_until(fd, c.marker);
    ::close(fd);
    ASSERT_THAT(seen, HasSubstr(c.marker));
    ASSERT_TRUE(eventually([&] { return !proxy.rows().empty(); }));
    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().at("status_code"), 502);
    EXPECT_THAT(std::string(rows.front().at("error_message").as_string()),
                HasSubstr("upstream overloaded now"));
  }
}

/// Zeros beyond the largest body the proxy decodes, gzipped into a small body.
std::string gzip_bomb() {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  for (int mebibyte = 0; mebibyte <= 130; ++mebibyte) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(zeros.size());
    const int flush = mebibyte == 130 ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof(buffer);
      deflate(&stream, flush);
      out.append(buffer, sizeof(buffer) - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// A stream that came compressed, though it was asked for as it is, reaches the client decoded, with its
// usage; one that does not decode is a failure, never relayed as it came.
TEST(ApiRoutesTest, ACompressedStreamIsDecodedOrRefused) {
  std::string events;
  for (const auto& chunk : anthropic_stream().chunks) events += chunk;
  for (const bool valid : {true, false}) {
    SCOPED_TRACE(valid ? "gzip" : "garbage under gzip");
    ProviderReply coded;
    coded.headers = {{"content-type", "text/event-stream"}, {"content-encoding", "gzip"}};
    const std::string body = valid ? gzip(events) : "definitely not gzip";
    coded.chunks = {body.substr(0, body.size() / 2), body.substr(body.size() / 2)};
    FakeProvider upstream(coded);
    test::RunningProxy proxy;
    add_provider(proxy, "claude", with_url(claude_settings(""), upstream));
    test::set_window_language("en");
    const auto reply = proxy.post("/v1/messages", claude_body(true), kClaudeHeaders);
    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), 1u);
    if (valid) {
      EXPECT_EQ(reply.status, 200u);
      EXPECT_THAT(reply.body, HasSubstr("message_stop"));
      EXPECT_FALSE(reply.header("content-encoding"));
      EXPECT_EQ(rows.front().at("output_tokens"), 500);
    } else {
      EXPECT_EQ(reply.status, 502u) << reply.body;
      EXPECT_THAT(reply.body, HasSubstr("decoding the upstream's answer failed"));
      EXPECT_EQ(rows.front().at("status_code"), 502);
    }
  }
}

// What an upstream sends that its format does not promise is no success: each leaves one row that says
// what happened, and the client gets an error it can tell.
TEST(ApiRoutesTest, MisbehavingUpstreamsLeaveOneHonestRow) {
  ProviderReply html = ProviderReply::json(200, "<!DOCTYPE html><html><body>cdn error</body></html>");
  html.headers = {{"content-type", "text/html"}};
  ProviderReply gzip_garbage = ProviderReply::json(200, "definitely not gzip");
  gzip_garbage.headers = {{"content-type", "application/json"}, {"content-encoding", "gzip"}};
  ProviderReply json_to_stream = ProviderReply::json(200, anthropic_message());
  ProviderReply not_json_events = ProviderReply::sse({"data: hello there", "data: [DONE]"});
  const std::string bomb = gzip_bomb();
  ProviderReply bomb_whole = ProviderReply::json(200, bomb);
  bomb_whole.headers = {{"content-type", "application/json"}, {"content-encoding", "gzip"}};
  ProviderReply bomb_stream = bomb_whole;
  bomb_stream.headers = {{"content-type", "text/event-stream"}, {"content-encoding", "gzip"}};
  const struct {
    std::string name;
    ProviderReply upstream;
    bool stream;
    unsigned client_status;
    unsigned row_status;
    int input_tokens;
  } cases[] = {
      {"a 200 HTML page", html, false, 502, 502, 0},
      {"truncated JSON", ProviderReply::json(200, anthropic_message().substr(0, 60)), false, 502, 502, 0},
      {"garbage under gzip", gzip_garbage, false, 502, 502, 0},
      {"JSON without usage", ProviderReply::json(200, R"({"id":"msg_9","type":"message","content":[]})"),
       false, 200, 200, 0},
      {"JSON to a streaming request", json_to_stream, true, 200, 200, 1000},
      {"a 200 HTML page to a streaming request", html, true, 502, 502, 0},
      // With no other provider to ask the stream goes out as it comes: the client has its head, then a cut.
      {"events that are not JSON", not_json_events, true, 200, 502, 0},
      {"a gzip bomb", bomb_whole, false, 502, 502, 0},
      {"a gzip bomb to a streaming request", bomb_stream, true, 502, 502, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider upstream(c.upstream);
    test::RunningProxy proxy;
    add_provider(proxy, "claude", with_url(claude_settings(""), upstream));
    const auto reply = proxy.post("/v1/messages", claude_body(c.stream), kClaudeHeaders);
    EXPECT_EQ(reply.status, c.client_status) << reply.body;
    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().at("status_code"), c.row_status);
    EXPECT_EQ(rows.front().at("input_tokens"), c.input_tokens);
    EXPECT_FALSE(rows.front().at("duration_ms").is_null());
  }
}

// A provider that answers a streaming request with one whole JSON answer: the Claude client still gets
// the stream it asked for, and the row the answer's usage.
TEST(ApiRoutesTest, AWholeAnswerToAStreamingRequestIsRelayedAsAStream) {
  const struct {
    std::string name;
    std::string format;
    std::string body;
  } cases[] = {
      {"chat", "openai_chat", chat_completion(kClaudeModel)},
      {"gemini", "gemini_native", gemini_reply(kClaudeModel)},
      {"gemini as an array of chunks", "gemini_native", "[" + gemini_reply(kClaudeModel) + "]"},
      {"responses", "openai_responses", responses_object(kClaudeModel)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider upstream(ProviderReply::json(200, c.body));
    test::RunningProxy proxy;
    add_provider(proxy, "claude", with_url(claude_settings(c.format), upstream));
    const auto reply = proxy.post("/v1/messages", claude_body(true), kClaudeHeaders);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_TRUE(reply.complete);
    EXPECT_THAT(reply.header("content-type").value_or(""), HasSubstr("text/event-stream"));
    EXPECT_THAT(reply.body, HasSubstr(R"("text":"hi there")"));
    EXPECT_THAT(reply.body, HasSubstr("message_stop"));
    EXPECT_THAT(reply.body, Not(HasSubstr(R"("type":"error")")));
    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().at("status_code"), 200);
    EXPECT_EQ(rows.front().at("input_tokens"), 1000);
    EXPECT_EQ(rows.front().at("output_tokens"), 500);
  }
}

// The app's time limits hold with its failover off (the default): a provider that never answers, or
// falls silent after its first event, is cut off and recorded. A stream's head is waited on for the
// first-byte limit alone, for every tool, however long a whole answer may take.
TEST(ApiRoutesTest, TimeLimitsHoldWithFailoverOff) {
  ProviderReply silent;
  silent.stall = true;
  ProviderReply stalls;
  stalls.headers = {{"content-type", "text/event-stream"}};
  stalls.chunks = {anthropic_stream().chunks.front()};
  stalls.stall_after_chunks = true;
  const struct {
    std::string name;
    ProviderReply reply;
    std::string app;
    std::string settings;
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"never answers", silent, "claude", claude_settings(""), "/v1/messages", claude_body(false),
       kClaudeHeaders},
      {"never answers a claude stream", silent, "claude", claude_settings(""), "/v1/messages",
       claude_body(true), kClaudeHeaders},
      {"never answers a converted claude stream", silent, "claude", claude_settings("openai_chat"),
       "/v1/messages", claude_body(true), kClaudeHeaders},
      {"never answers a codex stream", silent, "codex", codex_settings(""), "/v1/responses",
       responses_body(true), kCodexHeaders},
      {"never answers a gemini stream", silent, "gemini", std::string(kGeminiSettings),
       "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse",
       R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}]})", kGeminiHeaders},
      {"stalls after its first event", stalls, "claude", claude_settings(""), "/v1/messages",
       claude_body(true), kClaudeHeaders},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider upstream(c.reply);
    test::RunningProxy proxy;
    add_provider(proxy, c.app, with_url(c.settings, upstream));
    const AppType app = quilvane::test::must(parse_app_type(c.app));
    auto config = quilvane::test::must(load_app_proxy_config(proxy.database(), app));
    ASSERT_FALSE(config.auto_failover_enabled);
    const bool whole = c.name == "never answers";
    config.streaming_first_byte_timeout = 1;
    config.streaming_idle_timeout = 1;
    config.non_streaming_timeout = whole ? 1 : 60;
    quilvane::test::must(save_app_proxy_config(proxy.database(), config));
    const auto started = std::chrono::steady_clock::now();
    const auto answer = proxy.post(c.path, c.body, c.headers);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    const auto rows = proxy.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().at("status_code"), 504) << answer.status << " " << answer.body;
    if (c.reply.stall) EXPECT_EQ(answer.status, 504u) << answer.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, ApiRoutesTest, testing::ValuesIn(route_cases()),
                         [](const testing::TestParamInfo<RouteCase>& info) {
                           std::string name;
                           for (const char c : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace quilvane::proxy
