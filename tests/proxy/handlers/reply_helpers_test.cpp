// What the reply builders do with an upstream body they did not expect: folding a whole event stream into
// one answer, and describing a body they cannot use without quoting it.
#include <gmock/gmock.h>

#include "proxy/handlers/reply_body.h"
#include "proxy/handlers/sse_aggregation.h"
#include "support/expect.h"

namespace quilvane::proxy {
namespace {

using test::error_of;
using test::json;
using testing::HasSubstr;

std::string events(std::initializer_list<std::string_view> data) {
  std::string body;
  for (const auto payload : data) body += fmt::format("data: {}\n\n", payload);
  return body;
}

TEST(ChatSseAggregation, FoldsDeltasIntoOneCompletion) {
  const std::string deltas = events({
      R"({"id":"c1","created":0,"model":"","choices":[{"index":0,"delta":{"role":"assistant"}}]})",
      R"({"created":17,"model":"m","choices":[{"index":0,"delta":{"content":"Hel","reasoning_content":"think"}}]})",
      R"({"choices":[{"index":1,"delta":{"content":"other choice"}},{"index":0,"delta":{"content":"lo"}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
  });
  EXPECT_EQ(test::must(aggregate_chat_sse("\xEF\xBB\xBF" + deltas + "data: [DONE]\n\n")),
            json(R"({"id":"c1","object":"chat.completion","created":17,"model":"m",
                     "choices":[{"index":0,"message":{"role":"assistant","content":"Hello","reasoning_content":"think"},
                                 "finish_reason":"stop"}],
                     "usage":{"prompt_tokens":3,"completion_tokens":2}})"));
  // The finish reason alone ends the stream well; "[DONE]" alone too, with no reason.
  EXPECT_TRUE(aggregate_chat_sse(deltas));
  const auto done_only = test::must(aggregate_chat_sse(
      events({R"({"id":"c1","choices":[{"index":0,"delta":{"content":"x"}}]})", "[DONE]"})));
  EXPECT_TRUE(done_only.at("choices").at(0).at("finish_reason").is_null());
}

TEST(ChatSseAggregation, GathersToolCallsByIndex) {
  const auto completion = test::must(aggregate_chat_sse(events({
      R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"read","arguments":"{\"pa"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}},{"index":2,"function":{"arguments":{"q":1}}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1}]},"finish_reason":"tool_calls"}]})",
  })));
  EXPECT_EQ(completion.at("choices").at(0).at("message").at("tool_calls"),
            json(R"([{"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"path\":1}"}},
                     {"id":"tool_call_2","type":"function","function":{"name":"unknown_tool","arguments":"{\"q\":1}"}}])"));
}

TEST(ChatSseAggregation, FailsOnWhatNoAnswerCanComeFrom) {
  struct Case {
    std::string body;
    std::string error;
  };
  for (const auto& [body, error] : std::vector<Case>{
           {": comment\n\ndata: [DONE]\n\n", "No chat completion choices in upstream SSE"},
           {events({R"({"choices":[{"index":0,"delta":{"content":"x"}}]})"}),
            "Upstream SSE stream appears truncated (no finish_reason or [DONE] marker)"},
           {"event: error\ndata: {\"error\":{\"message\":\"overloaded\"}}\n\n", "overloaded"},
           {"event: ERROR\ndata: {\"code\":1}\n\n", "upstream error event in SSE stream"},
           {"event: error\ndata: \"plain words\"\n\n", "plain words"},
           {events({R"({"error":{"message":"quota"}})"}), "quota"},
           {events({"{not json"}), "Failed to parse upstream SSE chunk"},
       }) {
    SCOPED_TRACE(body);
    EXPECT_THAT(error_of(aggregate_chat_sse(body)), HasSubstr(error));
  }
  // A last block without its blank line is read when whole and ignored when cut.
  EXPECT_TRUE(aggregate_chat_sse(
      R"(data: {"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})"));
  EXPECT_THAT(error_of(aggregate_chat_sse("data: [DONE]\n\ndata: {\"choices\":[{\"ind")),
              HasSubstr("No chat completion choices"));
}

TEST(ResponsesSseAggregation, TakesTheCompletedResponseWithTheFinishedItems) {
  const std::string body =
      "event: response.output_item.done\ndata: {\"item\":{\"type\":\"reasoning\",\"id\":\"r1\"}}\n\n"
      "event: response.output_item.done\ndata: {\"item\":{\"type\":\"message\",\"id\":\"m1\"}}\n\n"
      "event: response.completed\ndata: {\"response\":{\"id\":\"resp_1\",\"output\":[],\"usage\":{}}}\n\n";
  EXPECT_EQ(
      test::must(aggregate_responses_sse(body)),
      json(
          R"({"id":"resp_1","output":[{"type":"reasoning","id":"r1"},{"type":"message","id":"m1"}],"usage":{}})"));
  EXPECT_EQ(test::must(aggregate_responses_sse(
                "event: response.completed\ndata: {\"response\":{\"id\":\"r\",\"output\":[1]}}\n\n")),
            json(R"({"id":"r","output":[1]})"));

  EXPECT_EQ(error_of(aggregate_responses_sse(
                "event: response.failed\ndata: {\"response\":{\"error\":{\"message\":\"bad model\"}}}\n\n")),
            "格式转换错误: bad model");
  // Without event lines nothing counts, whatever the payload's own type says.
  EXPECT_THAT(error_of(aggregate_responses_sse(events({R"({"type":"response.completed","response":{}})"}))),
              HasSubstr("No response.completed event in upstream SSE"));
}

TEST(ReplyBody, RecognisesAnEventStreamWithoutItsContentType) {
  for (const std::string_view body :
       {"data: {}", "\xEF\xBB\xBF\n\nevent: x", "  id: 1", "retry: 5", ": ping"})
    EXPECT_TRUE(looks_like_sse(body)) << body;
  for (const std::string_view body : {"", "  {\"data:\":1}", "<html>", "ok"})
    EXPECT_FALSE(looks_like_sse(body)) << body;
}

TEST(ReplyBody, DescribesABodyByItsKindAndSizeOnly) {
  struct Case {
    std::string body;
    std::string kind;
  };
  const std::string late_tag = std::string(300, 'x') + "<html>";
  for (const auto& [body, kind] : std::vector<Case>{
           {" \n\xEF\xBB\xBF", "empty"},
           {"\xEF\xBB\xBF\n\nevent: ping", "sse"},
           {"\n<!DOCTYPE HTML><html>", "html"},
           {late_tag, "text"},
           {std::string("{\"a\":\0}", 7), "binary-or-encoded"},
           {"{\"a\":\"\xFF\"}", "binary-or-encoded"},
           {"[1,2]", "json-like"},
           {"ok", "text"},
       }) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(describe_body_for_log({}, body),
              fmt::format("(content-type: <none>; content-encoding: <none>; body-bytes: {}; body-kind: {}; "
                          "content omitted)",
                          body.size(), kind));
  }
  const net::HttpHeaders headers = {{"content-type", "text/plain; charset=\xC3\xA9"},
                                    {"content-encoding", "gzip"}};
  EXPECT_THAT(describe_body_for_log(headers, "x"),
              HasSubstr("(content-type: <none>; content-encoding: gzip;"));
}

TEST(ReplyBody, ErrorsCarryTheDescriptionAfterTheirOwnText) {
  const auto upstream = transform_error_with_body(ProxyError::upstream(502, "bad gateway"), {}, "ok");
  EXPECT_TRUE(upstream.is(ProxyError::Kind::TransformError));
  EXPECT_EQ(upstream.message, fmt::format("{} {}", ProxyError::upstream(502, "bad gateway").text(),
                                          describe_body_for_log({}, "ok")));
  EXPECT_EQ(transform_error_with_body(ProxyError::transform("no choices"), {}, "").message,
            "no choices " + describe_body_for_log({}, ""));
  EXPECT_EQ(parse_error_with_body("Failed to parse upstream response", "line 1", {}, "ok").message,
            "Failed to parse upstream response: line 1 " + describe_body_for_log({}, "ok"));
}

}  // namespace
}  // namespace quilvane::proxy
