#include "convert/responses_to_anthropic_stream.h"

#include "convert/reasoning_bridge.h"
#include "convert/stream_harness.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

using Outline = std::vector<std::string>;

std::string events(std::initializer_list<std::string_view> payloads) { return responses_events(payloads); }

std::string convert(std::string_view input) {
  return converted_however_cut(ResponsesToAnthropicStream(), input);
}

constexpr std::string_view kCreated =
    R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-5"}})";
constexpr std::string_view kCompleted =
    R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":10,"output_tokens":3}}})";

TEST(ResponsesToAnthropicStream, TextThenCompletion) {
  const std::string out = convert(events({
      kCreated,
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message","id":"m1"}})",
      R"({"type":"response.content_part.added","item_id":"m1","output_index":0,"content_index":0,"part":{"type":"output_text","text":""}})",
      R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"Hel"})",
      R"({"type":"response.output_text.delta","item_id":"m1","output_index":0,"content_index":0,"delta":"lo"})",
      R"({"type":"response.output_text.done","item_id":"m1","output_index":0,"content_index":0,"text":"Hello"})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m1","content":[{"type":"output_text","text":"Hello world"}]}})",
      kCompleted,
  }));
  EXPECT_EQ(event_outline(out), (Outline{"message_start", "start:text@0", "text_delta@0=Hel",
                                         "text_delta@0=lo", "stop@0", "start:text@1", "text_delta@1= world",
                                         "stop@1", "message_delta:end_turn", "message_stop"}));
  EXPECT_NE(out.find(R"("id":"resp_1")"), std::string::npos);
  EXPECT_NE(out.find(R"("usage":{"input_tokens":10,"output_tokens":3})"), std::string::npos);
}

TEST(ResponsesToAnthropicStream, FinalTextAddsOnlyWhatNoDeltaSent) {
  // Deltas with or without keys, then the item's final text, then the same item in the final response:
  // the client gets every character once.
  const auto delta = [](std::string_view keys, std::string_view text) {
    return fmt::format(R"({{"type":"response.output_text.delta",{}"delta":"{}"}})", keys, text);
  };
  const auto done = [](std::string_view item_id, std::string_view text) {
    const std::string id = item_id.empty() ? "" : fmt::format(R"("id":"{}",)", item_id);
    const std::string item =
        fmt::format(R"({{"type":"message",{}"content":[{{"type":"output_text","text":"{}"}}]}})", id, text);
    return std::pair{
        fmt::format(R"({{"type":"response.output_item.done","output_index":0,"item":{}}})", item),
        fmt::format(R"({{"type":"response.completed","response":{{"status":"completed","output":[{}]}}}})",
                    item)};
  };
  const std::string keyed = R"("item_id":"m1","output_index":0,"content_index":0,)";
  struct Case {
    std::string name;
    std::vector<std::string> deltas;
    std::string item_id;
    std::string final_text;
    std::vector<std::string> sent_after;  // whole text blocks after the deltas
  };
  const Case cases[] = {
      {"keyless deltas", {delta("", "Hel"), delta("", "lo")}, "m1", "Hello world", {" world"}},
      {"keyless deltas, equal final text", {delta("", "Hello")}, "m1", "Hello", {}},
      {"keyless deltas, contradicting final text", {delta("", "Hello")}, "m1", "Hi", {}},
      {"keyless before keyed", {delta("", "abc"), delta(keyed, "def")}, "m1", "abcdefg", {"g"}},
      {"keyless while a keyed part is current",
       {delta(keyed, "def"), delta("", "abc")},
       "m1",
       "defabcg",
       {"g"}},
      {"keyed deltas, final item named by its place only", {delta(keyed, "Hel")}, "", "Hello", {"lo"}},
  };
  for (const auto& [name, deltas, item_id, final_text, sent_after] : cases) {
    SCOPED_TRACE(name);
    std::string input = responses_events({kCreated});
    for (const std::string& payload : deltas) input += responses_events({payload});
    const auto [item_done, completed] = done(item_id, final_text);
    input += responses_events({item_done, completed});
    const auto parsed = read_anthropic_events(convert(input), nullptr);
    std::vector<std::string> streamed, whole;
    for (const auto& event : parsed) {
      const JsonView data(event.data);
      if (data["delta"]["type"] != "text_delta") continue;
      (whole.size() + streamed.size() < deltas.size() ? streamed : whole)
          .emplace_back(data["delta"]["text"].text());
    }
    EXPECT_EQ(streamed.size(), deltas.size());
    EXPECT_EQ(whole, sent_after);
  }
}

TEST(ResponsesToAnthropicStream, ReasoningCarriesTheItemInItsSignature) {
  const std::string out = convert(events({
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","id":"rs"}})",
      R"({"type":"response.reasoning_summary_text.delta","item_id":"rs","output_index":0,"delta":"think"})",
      R"({"type":"response.reasoning.done","item_id":"rs","output_index":0})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"think"}],"encrypted_content":"E"}})",
      R"({"type":"response.output_item.done","output_index":1,"item":{"type":"reasoning","id":"rs2","summary":[{"type":"summary_text","text":"more"}],"encrypted_content":"F"}})",
      kCompleted,
  }));
  // The item's done event after the block was stopped takes a fresh block instead of restarting it.
  EXPECT_EQ(event_outline(out),
            (Outline{"message_start", "start:thinking@0", "thinking_delta@0=think", "stop@0",
                     "start:redacted_thinking@1", "stop@1", "start:thinking@2", "thinking_delta@2=more",
                     "signature_delta@2=", "stop@2", "message_delta:end_turn", "message_stop"}));
  const auto parsed = read_anthropic_events(out, nullptr);
  EXPECT_TRUE(decode_reasoning_signature(JsonView(parsed[4].data)["content_block"]["data"].text()));
}

TEST(ResponsesToAnthropicStream, FunctionCalls) {
  const std::string out = convert(events({
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc1","call_id":"c1","name":"bash"}})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc1","output_index":0,"delta":"{\"cmd\":"})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc1","output_index":0,"delta":"\"ls\"}"})",
      R"({"type":"response.function_call_arguments.done","item_id":"fc1","output_index":0,"arguments":"{\"cmd\":\"ls\"}"})",
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc2","call_id":"c2","name":"Read"}})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc2","output_index":1,"delta":"{\"file_path\": \"a\", \"pages\": \"\"}"})",
      R"({"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","id":"fc3","call_id":"c3","name":"grep","arguments":"{}"}})",
      kCompleted,
  }));
  // The held Read arguments go out before the ending; a call seen only when done still gets its block.
  EXPECT_EQ(event_outline(out),
            (Outline{"message_start", "start:tool_use@0", "input_json_delta@0={\"cmd\":",
                     "input_json_delta@0=\"ls\"}", "stop@0", "start:tool_use@1", "start:tool_use@2",
                     "input_json_delta@2={}", "stop@2", "input_json_delta@1={\"file_path\":\"a\"}", "stop@1",
                     "message_delta:tool_use", "message_stop"}));
}

TEST(ResponsesToAnthropicStream, EachCallGoesOutOnceWhenBothItsDoneEventsCome) {
  // As the vendor streams two parallel calls: the arguments' done event, then the item's done event, the
  // second naming the item only inside "item".
  const std::string out = convert(events({
      kCreated,
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"fc1","call_id":"c1","name":"bash","arguments":""}})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc1","output_index":0,"delta":"{\"cmd\":"})",
      R"({"type":"response.function_call_arguments.delta","item_id":"fc1","output_index":0,"delta":"\"ls\"}"})",
      R"({"type":"response.function_call_arguments.done","item_id":"fc1","output_index":0,"arguments":"{\"cmd\":\"ls\"}"})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"function_call","id":"fc1","call_id":"c1","name":"bash","arguments":"{\"cmd\":\"ls\"}"}})",
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc2","call_id":"c2","name":"Edit","arguments":""}})",
      R"({"type":"response.function_call_arguments.done","item_id":"fc2","output_index":1,"arguments":"{}"})",
      R"({"type":"response.output_item.done","output_index":1,"item":{"type":"function_call","id":"fc2","call_id":"c2","name":"Edit","arguments":"{}"}})",
      kCompleted,
  }));
  std::vector<std::string> ids;
  for (const auto& [name, data] : read_anthropic_events(out, nullptr)) {
    const JsonView block = JsonView(data)["content_block"];
    if (name == "content_block_start" && block["type"].text() == "tool_use")
      ids.emplace_back(block["id"].text());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(event_outline(out), (Outline{"message_start", "start:tool_use@0",
                                         "input_json_delta@0={\"cmd\":", "input_json_delta@0=\"ls\"}",
                                         "stop@0", "start:tool_use@1", "input_json_delta@1={}", "stop@1",
                                         "message_delta:tool_use", "message_stop"}));
}

TEST(ResponsesToAnthropicStream, HostedSearchesWithinMaxUses) {
  const std::string input = events({
      R"({"type":"response.output_text.delta","item_id":"m0","content_index":0,"delta":"Let me look."})",
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"web_search_call","id":"ws1","status":"in_progress"}})",
      R"({"type":"response.output_item.done","output_index":1,"item":{"type":"web_search_call","id":"ws1","status":"completed",)"
      R"("action":{"type":"search","query":"q","sources":[{"url":"https://a","title":"A"}]}}})",
      R"({"type":"response.output_item.added","output_index":2,"item":{"type":"web_search_call","id":"ws2","status":"in_progress"}})",
      R"({"type":"response.output_text.delta","item_id":"m3","content_index":0,"delta":"never sent"})",
  });
  const std::string out = converted_however_cut(ResponsesToAnthropicStream("search", 1), input);
  // The second call waits, answered by pings, until the first one's result has gone out after it.
  EXPECT_EQ(event_outline(out),
            (Outline{"message_start", "start:text@0", "text_delta@0=Let me look.", "stop@0",
                     "start:server_tool_use@1", "input_json_delta@1={\"query\":\"q\"}", "stop@1", "ping",
                     "ping", "ping", "start:web_search_tool_result@2", "stop@2", "start:server_tool_use@3",
                     "input_json_delta@3={}", "stop@3", "start:web_search_tool_result@4", "stop@4",
                     "message_delta:end_turn", "message_stop"}));
  EXPECT_NE(out.find(R"("content":[{"type":"web_search_result","url":"https://a","title":"A")"),
            std::string::npos);
  EXPECT_NE(out.find(R"("error_code":"max_uses_exceeded")"), std::string::npos);
  EXPECT_NE(out.find(R"("server_tool_use":{"web_search_requests":1})"), std::string::npos);

  const std::string unfinished = events(
      {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"w"}})"});
  EXPECT_EQ(event_outline(converted_however_cut(ResponsesToAnthropicStream("search"), unfinished)),
            (Outline{"message_start", "start:server_tool_use@0", "error:stream_truncated"}));
}

TEST(ResponsesToAnthropicStream, EndingsThatAreNoSuccess) {
  struct Case {
    std::string name;
    std::string input;
    Outline expected;
  };
  const std::string text =
      events({R"({"type":"response.output_text.delta","item_id":"m","content_index":0,"delta":"hi"})"});
  const Case cases[] = {
      {"empty body", "", {"error:api_error"}},
      {"only created", events({kCreated}), {"message_start", "error:api_error"}},
      // Cut before the event the table reads as the last: broken, whatever it carried.
      {"text without a terminal event",
       text,
       {"message_start", "start:text@0", "text_delta@0=hi", "error:api_error"}},
      {"arguments cut off",
       events(
           {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","id":"f","call_id":"c","name":"x"}})"}),
       {"message_start", "start:tool_use@0", "error:api_error"}},
      {"error event",
       text + events({R"({"type":"error","code":"server_error","message":"boom"})"}),
       {"message_start", "start:text@0", "text_delta@0=hi", "error:api_error"}},
      {"failed response",
       events(
           {R"({"type":"response.failed","response":{"error":{"code":"rate_limit","message":"slow down"}}})"}),
       {"error:rate_limit_error"}},
      {"completed with an error",
       events({R"({"type":"response.completed","response":{"status":"failed"}})"}),
       {"error:api_error"}},
      {"late events after the end",
       text + events({kCompleted, R"({"type":"response.output_text.delta","delta":"x"})"}),
       {"message_start", "start:text@0", "text_delta@0=hi", "stop@0", "message_delta:end_turn",
        "message_stop"}},
      {"JSON body",
       R"(  {"id":"r","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"whole"}]}]})",
       {"message_start", "start:text@0", "text_delta@0=whole", "stop@0", "message_delta:end_turn",
        "message_stop"}},
      {"broken JSON body", R"({"id":)", {"error:api_error"}},
  };
  for (const auto& [name, input, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(event_outline(convert(input)), expected);
  }
}

// A whole JSON answer played out as events: its start already counts the input, and a body that is no
// answer fails as any conversion does.
TEST(ResponsesToAnthropicStream, AWholeAnswerStartsWithItsInputCounted) {
  const std::string out = convert(
      R"({"id":"r","model":"m","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"whole"}]}],"usage":{"input_tokens":1000,"input_tokens_details":{"cached_tokens":800},"output_tokens":53}})");
  const auto events = read_anthropic_events(out, nullptr);
  ASSERT_FALSE(events.empty());
  const JsonView start = JsonView(events.front().data)["message"]["usage"];
  EXPECT_EQ(start["input_tokens"].u64(), 200u);
  EXPECT_EQ(start["cache_read_input_tokens"].u64(), 800u);
  EXPECT_EQ(start["output_tokens"].u64(), 0u);
  EXPECT_THAT(out, testing::HasSubstr(R"("output_tokens":53)"));

  const auto failed = read_anthropic_events(convert("[]"), nullptr);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(JsonView(failed.front().data)["error"]["type"], "response_transform_error");
  EXPECT_EQ(JsonView(failed.front().data)["error"]["message"], "格式转换错误: No output in response");
}

TEST(ResponsesToAnthropicStream, AWholeMessageBecomesOneGroupOfEventsPerBlock) {
  const Json message = json(R"({"id":"m","model":"x","content":[
      {"type":"text","text":""},
      {"type":"thinking","thinking":"","signature":"S"},
      {"type":"mystery"},
      {"type":"tool_use","id":"t","name":"f"},
      {"type":"server_tool_use","id":"s","input":{"query":"q"}},
      {"type":"thinking","thinking":"T","signature":""}],
      "stop_reason":"tool_use","usage":{"input_tokens":3,"output_tokens":4}})");
  AnthropicEventWriter writer;
  std::string out;
  anthropic_message_events(message.as_object(), writer, out);
  // Empty texts send no delta, a block of no known type leaves its index unused, and a tool call without
  // input sends "{}".
  EXPECT_EQ(
      event_outline(out),
      (Outline{"message_start", "start:text@0", "stop@0", "start:thinking@1", "signature_delta@1=", "stop@1",
               "start:tool_use@3", "input_json_delta@3={}", "stop@3", "start:server_tool_use@4",
               "input_json_delta@4={\"query\":\"q\"}", "stop@4", "start:thinking@5", "thinking_delta@5=T",
               "stop@5", "message_delta:tool_use", "message_stop"}));
  EXPECT_NE(out.find(R"("content_block":{"type":"server_tool_use","id":"s","name":"web_search","input":{},)"
                     R"("caller":{"type":"direct"}})"),
            std::string::npos);
}

TEST(ResponsesToAnthropicStream, ReadErrorAfterTheEndChangesNothing) {
  ResponsesToAnthropicStream stream;
  std::string out;
  stream.feed(events({R"({"type":"response.output_text.delta","delta":"hi"})", kCompleted}), out);
  stream.fail("reset", out);
  stream.finish(out);
  EXPECT_EQ(event_outline(out).back(), "message_stop");
  ResponsesToAnthropicStream cut;
  out.clear();
  cut.feed(events({R"({"type":"response.output_text.delta","delta":"hi"})"}), out);
  cut.fail("reset", out);
  EXPECT_EQ(event_outline(out).back(), "error:api_error");
}

}  // namespace
}  // namespace quilvane::test
