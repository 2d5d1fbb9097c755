/*
 * Converts complete chat completion replies into Anthropic messages and compares them as JSON
 * text. The tests go from replies that hold no message, through content, refusals and tool calls,
 * to the token counts, where the two formats count cached input differently.
 */
#include "convert/chat_to_anthropic_response.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

// On failure this gives the bare message, without the prefix that text() adds.
std::string converted(std::string_view body) {
  const Json reply = json(body);
  const auto result = chat_to_anthropic_response(reply);
  return result ? write_json(*result) : result.error().message;
}

// The reply is checked from the outside in, with a separate message for each level. A "choices"
// that is an object counts as missing, not as empty.
TEST(ChatToAnthropicResponse, RefusesRepliesWithoutAMessage) {
  EXPECT_EQ(converted(R"({"choices":{}})"), "No choices in response");
  EXPECT_EQ(converted(R"([])"), "No choices in response");
  EXPECT_EQ(converted(R"({"choices":[]})"), "Empty choices array");
  EXPECT_EQ(converted(R"({"choices":[{"finish_reason":"stop"}]})"), "No message in choice");
  const Json reply = json(R"({"choices":[]})");
  EXPECT_EQ(chat_to_anthropic_response(reply).error().text(), "格式转换错误: Empty choices array");
}

// Refusals become ordinary text, both as a content part and as the message's own field, which
// comes last. Chat counts include cached tokens in the prompt while Anthropic lists them apart, so
// 100 with 30 cached gives 70.
TEST(ChatToAnthropicResponse, BuildsTheMessageInItsKeyOrder) {
  EXPECT_EQ(
      converted(R"({"id":"c1","model":"m","choices":[{"message":{"reasoning_content":"think",
      "content":[{"type":"output_text","text":"a"},{"type":"refusal","refusal":"no"}],"refusal":"never"},
      "finish_reason":"stop"}],"usage":{"prompt_tokens":100,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":30}}})"),
      R"({"id":"c1","type":"message","role":"assistant","content":[{"type":"thinking","thinking":"think"},)"
      R"({"type":"text","text":"a"},{"type":"text","text":"no"},{"type":"text","text":"never"}],"model":"m",)"
      R"("stop_reason":"end_turn","stop_sequence":null,)"
      R"("usage":{"input_tokens":70,"output_tokens":7,"cache_read_input_tokens":30}})");
}

TEST(ChatToAnthropicResponse, ToolCallsAndTheirStopReason) {
  const std::string calls = R"("tool_calls":[{"id":"a","function":{"name":"f","arguments":"not json"}},
      {"id":"b","function":{"name":"g","arguments":"[1]"}}])";
  // The finish argument is raw JSON with its own leading comma, so an empty string leaves the key
  // out altogether.
  const auto reply = [&](std::string_view finish) {
    return json(fmt::format(R"({{"choices":[{{"message":{{"content":null,{}}}{}}}]}})", calls, finish));
  };
  // Tool calls decide the stop reason only when no finish reason is given; an explicit "stop" or
  // an unknown value gives end_turn. In every case, arguments that are not JSON become an empty
  // object, while "[1]" is parsed and kept as a list.
  for (const auto& [finish, stop] :
       std::vector<std::pair<std::string, Json>>{{R"(,"finish_reason":"tool_calls")", Json("tool_use")},
                                                 {"", Json("tool_use")},
                                                 {R"(,"finish_reason":"stop")", Json("end_turn")},
                                                 {R"(,"finish_reason":"weird")", Json("end_turn")}}) {
    const Json body = reply(finish);
    const JsonObject message = *chat_to_anthropic_response(body);
    EXPECT_EQ(message.at("stop_reason"), stop) << finish;
    EXPECT_EQ(
        write_json(message.at("content")),
        R"([{"type":"tool_use","id":"a","name":"f","input":{}},{"type":"tool_use","id":"b","name":"g","input":[1]}])");
  }
  // The older function_call form takes its arguments as an object too. With no id, model or usage
  // in the reply, empty strings and zeros fill the fields.
  EXPECT_EQ(
      converted(R"({"choices":[{"message":{"function_call":{"name":"f","arguments":{"x":1}}}}]})"),
      R"({"id":"","type":"message","role":"assistant","content":[{"type":"tool_use","id":"","name":"f","input":{"x":1}}],)"
      R"("model":"","stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})");
}

// 10 prompt tokens less 30 read and 5 written would be negative, so the input is held at 0. The
// written count is found under input_tokens_details, the read count under prompt_tokens_details.
TEST(ChatToAnthropicResponse, CacheCountsFloorTheInput) {
  const Json body = json(R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":10,
      "prompt_tokens_details":{"cached_tokens":30},"input_tokens_details":{"cache_write_tokens":5}}})");
  EXPECT_EQ(
      write_json(chat_to_anthropic_response(body)->at("usage")),
      R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":30,"cache_creation_input_tokens":5})");
}

}  // namespace
}  // namespace quilvane::test
