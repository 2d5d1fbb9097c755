/*
 * Converts Anthropic message requests into chat completion bodies and compares the results, often
 * as exact JSON text so that key order counts too. The to_chat helper wraps the settings and the
 * cache key in a Provider, because the outcome depends on the upstream as well as on the request.
 * The tests cover the whole body, then token limits and reasoning effort, assistant turns, and
 * tool results with media. The last one calls small text and stream helpers directly.
 */
#include "convert/anthropic_to_chat_request.h"

#include "convert/tool_media.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

JsonObject to_chat(std::string_view body, Json settings = JsonObject(),
                   std::optional<std::string> cache_key = {}) {
  Provider provider;
  provider.settings_config = std::move(settings);
  // The meta part has to exist before its field can be set. Without a key it stays unset, as for a
  // provider that has none.
  if (cache_key) {
    provider.meta.emplace();
    provider.meta->prompt_cache_key = cache_key;
  }
  const Json request = json(body);
  return anthropic_to_chat_request(request, provider);
}

// Several parts must vanish: the billing header block, the metadata, the BatchTool entry and
// disable_parallel_tool_use. Others change form: "any" becomes "required", an empty schema gains
// its object type and properties, and a budget of 4000 becomes "medium". A streamed request also
// gains stream_options, which asks for usage.
TEST(AnthropicToChatRequest, BuildsTheBodyInItsKeyOrder) {
  const JsonObject chat = to_chat(R"({
    "model":"o3-mini","system":[{"type":"text","text":"x-anthropic-billing-header: a=1\n\n"},{"type":"text","text":"Be brief"}],
    "max_tokens":100,"metadata":{"user_id":"u"},"stream":true,"thinking":{"type":"enabled","budget_tokens":4000},
    "tools":[{"name":"t","input_schema":{}},{"type":"BatchTool","name":"b"}],"tool_choice":{"type":"any","disable_parallel_tool_use":true},
    "messages":[{"role":"user","content":"hi"}]})",
                                  JsonObject(), "key-1");
  EXPECT_EQ(
      write_json(chat),
      R"({"model":"o3-mini","messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"hi"}],)"
      R"("max_completion_tokens":100,"stream":true,"reasoning_effort":"medium",)"
      R"("tools":[{"type":"function","function":{"name":"t","description":null,"parameters":{"type":"object","properties":{}}}}],)"
      R"("tool_choice":"required","prompt_cache_key":"key-1","stream_options":{"include_usage":true}})");
}

// The token limit and the effort follow separate model checks. "O3" in upper case keeps
// max_tokens, where o3-mini above got max_completion_tokens, yet it still receives an effort.
TEST(AnthropicToChatRequest, TokenLimitAndReasoningEffortFollowTheModel) {
  EXPECT_TRUE(
      to_chat(R"({"model":"gpt-5","max_tokens":1,"thinking":{"type":"enabled"}})").contains("max_tokens"));
  // Thinking that is enabled without a budget counts as "high".
  EXPECT_EQ(member(to_chat(R"({"model":"gpt-5","thinking":{"type":"enabled"}})"), "reasoning_effort"),
            "high");
  const JsonObject upper = to_chat(R"({"model":"O3","max_tokens":1,"thinking":{"type":"adaptive"}})");
  EXPECT_TRUE(upper.contains("max_tokens"));
  EXPECT_EQ(member(upper, "reasoning_effort"), "xhigh");
  // "xhigh" given directly is not passed on.
  EXPECT_FALSE(to_chat(R"({"model":"o3","output_config":{"effort":"xhigh"},"thinking":{"type":"enabled"}})")
                   .contains("reasoning_effort"));
  // A model that is not known to reason gets no effort, even when thinking is enabled.
  EXPECT_FALSE(to_chat(R"({"model":"claude","thinking":{"type":"enabled"}})").contains("reasoning_effort"));

  // These are the edges of the ranges: below 4000 is low, 4000 to 15999 is medium, and 16000
  // upwards is high.
  for (const auto& [budget, effort] : std::vector<std::pair<int, std::string_view>>{
           {3999, "low"}, {4000, "medium"}, {15999, "medium"}, {16000, "high"}}) {
    const Json body = JsonObject{{"thinking", JsonObject{{"type", "enabled"}, {"budget_tokens", budget}}}};
    EXPECT_EQ(anthropic_thinking_to_reasoning_effort(body), effort) << budget;
  }
  // This helper sees only the body, so the model plays no part. "max" is the setting that turns
  // into "xhigh".
  const Json max = json(R"({"output_config":{"effort":"max"}})");
  EXPECT_EQ(anthropic_thinking_to_reasoning_effort(max), "xhigh");
  EXPECT_TRUE(is_reasoning_model_id("grok-build-1"));
  EXPECT_FALSE(is_reasoning_model_id("gpt-4o"));
}

TEST(AnthropicToChatRequest, AssistantTurnsCarryToolCallsAndEchoedReasoning) {
  const char* body = R"({"model":"m","messages":[{"role":"assistant","content":[
      {"type":"thinking","thinking":"one","signature":"s"},{"type":"thinking","thinking":"two"},
      {"type":"text","text":"calling"},{"type":"tool_use","id":"c1","name":"f","input":{"b":1,"a":[2]}},
      {"type":"tool_use","id":"c2","name":"g"}]}]})";
  // With nothing that points to an upstream wanting its reasoning back, the thinking blocks are
  // dropped. Arguments are written as a JSON string with sorted keys, so "a" comes before "b", and
  // the missing input of c2 becomes "{}".
  const JsonObject plain = to_chat(body);
  EXPECT_EQ(write_json(plain.at("messages")),
            R"([{"role":"assistant","content":"calling","tool_calls":[)"
            R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":[2],\"b\":1}"}},)"
            R"({"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]}])");
  // The model is still "m", so the base URL alone switches the echo on, whatever the case of its
  // letters. The two thinking blocks are joined by a line break.
  const JsonObject deepseek =
      to_chat(body, json(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.DeepSeek.com"}})"));
  EXPECT_EQ(JsonView(deepseek.at("messages"))[0]["reasoning_content"], "one\ntwo");

  // Here the model name switches the echo on. Redacted thinking has no readable text, so a
  // placeholder stands for it. An input of null is kept as "null", unlike a missing one, which
  // gives "{}".
  const JsonObject redacted = to_chat(R"({"model":"deepseek-chat","messages":[{"role":"assistant","content":[
      {"type":"redacted_thinking","data":"x"},{"type":"tool_use","id":"c","name":"f","input":null}]}]})");
  EXPECT_EQ(JsonView(redacted.at("messages"))[0]["reasoning_content"], "[redacted thinking]");
  EXPECT_EQ(JsonView(redacted.at("messages"))[0]["tool_calls"][0]["function"]["arguments"], "null");
  // A tool call without any thinking still gets filler text as its reasoning, while the content,
  // having no text, reads as null.
  const JsonObject none = to_chat(R"({"model":"mimo-v2","messages":[{"role":"assistant","content":[
      {"type":"tool_use","id":"c","name":"f","input":{}}]}]})");
  EXPECT_EQ(JsonView(none.at("messages"))[0]["reasoning_content"], "tool call");
  EXPECT_TRUE(JsonView(none.at("messages"))[0]["content"].is_null());
}

// One user message becomes four: both tool results, then the image taken out of result b, then the
// user's own text and image. Chat completions expect tool messages straight after the calls they
// answer, so nothing may come between them.
TEST(AnthropicToChatRequest, ToolResultsComeFirstAndTheirMediaFollows) {
  const JsonObject chat = to_chat(R"({"messages":[{"role":"user","content":[
      {"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"ok"}]},
      {"type":"tool_result","tool_use_id":"b","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ"}}]},
      {"type":"text","text":"next"},{"type":"image","source":{"type":"base64","media_type":"image/gif","data":"R0"}}]}]})");
  const JsonView messages(chat.at("messages"));
  ASSERT_EQ(messages.items().size(), 4u);
  // A result made only of text parts is sent as the JSON of those parts, with sorted keys.
  EXPECT_EQ(write_json(*messages[0].get()),
            R"({"role":"tool","tool_call_id":"a","content":"[{\"text\":\"ok\",\"type\":\"text\"}]"})");
  // What is left of a result whose image moved is its text, not the JSON of its parts.
  EXPECT_EQ(messages[1]["content"], kToolMediaMovedText);
  // The label ties the moved image to its call, which the image part itself cannot name.
  EXPECT_EQ(messages[2]["content"][0]["text"], "[quilvane: media output of tool call b]");
  EXPECT_EQ(messages[2]["content"][1]["image_url"]["url"], "data:image/png;base64,QQ");
  EXPECT_EQ(messages[3]["content"][0]["text"], "next");
  EXPECT_EQ(messages[3]["content"][1]["image_url"]["url"], "data:image/gif;base64,R0");
}

TEST(AnthropicToChatRequest, SmallHelpers) {
  // The blank line after the header goes too. A header with no line break leaves nothing, and one
  // that does not start the text at its first character is left alone.
  EXPECT_EQ(strip_billing_header_line("x-anthropic-billing-header: x\r\n\r\nrest"), "rest");
  EXPECT_EQ(strip_billing_header_line("x-anthropic-billing-header: x"), "");
  EXPECT_EQ(strip_billing_header_line(" x-anthropic-billing-header: x\nrest"),
            " x-anthropic-billing-header: x\nrest");
  // A system prompt that is empty once the header is gone adds no system message.
  EXPECT_TRUE(to_chat(R"({"system":"x-anthropic-billing-header: only"})").at("messages").as_array().empty());

  // Only a real boolean counts as streaming; the string "true" leaves the body unchanged. Below, a
  // stream_options value that is not an object is replaced.
  Json body = json(R"({"stream":"true"})");
  ensure_stream_include_usage(body);
  EXPECT_FALSE(body.as_object().contains("stream_options"));
  body = json(R"({"stream_options":1,"stream":true})");
  ensure_stream_include_usage(body);
  EXPECT_EQ(write_json(body), R"({"stream_options":{"include_usage":true},"stream":true})");
}

}  // namespace
}  // namespace quilvane::test
