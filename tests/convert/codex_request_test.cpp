/*
 * Drives the converters between the Responses format and the Chat and Anthropic formats with whole
 * JSON bodies: requests on the way out, replies and upstream errors on the way back. A test
 * usually parses a literal request or reply, runs one converter over it and compares the outcome
 * with a second literal, so a member that is dropped, added or reshaped makes it fail. A
 * successful Result is unwrapped with must and a failed one is read with error_of, whose exact
 * text is part of the expectation. The tests share no state except the list of parsed values
 * behind held, which grows for as long as the process runs.
 */
#include <list>

#include <gtest/gtest.h>

#include "convert/anthropic_content_parts.h"
#include "convert/anthropic_to_responses_reply.h"
#include "convert/chat_to_responses_reply.h"
#include "convert/responses_events.h"
#include "convert/responses_to_anthropic_request.h"
#include "convert/responses_to_chat_request.h"
#include "convert/responses_tool_kinds.h"
#include "convert/tool_media.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

// A parsed value that outlives the views taken of it.
const Json& held(std::string_view text) {
  // A list never moves its elements when it grows, so a reference returned earlier stays good
  // after later calls. A vector would move its values on growth and leave those references
  // dangling.
  static std::list<Json> values;
  return values.emplace_back(json(text));
}

// Leaving the profile out passes null, which is a case of its own: the converter then has no
// reasoning settings for the upstream. The result becomes a Json so that it compares directly with
// a parsed literal.
Json chat_request(std::string_view request, const ChatReasoningProfile* profile = nullptr) {
  return responses_to_chat_request(json(request), profile);
}

TEST(ResponsesEvents, FramesOneEventOnOneDataLine) {
  std::string out;
  // The index is the largest 32-bit unsigned value, so a signed conversion on the way would print
  // -1. The delta holds a quote, a backslash, a line break and a two-byte letter. The line break
  // has to leave as an escape, because a raw one would end the data line and split the event,
  // while the letter passes through as it is.
  responses_events::output_text_delta(out, 4294967295u, "m", "a\"\\\né");
  EXPECT_EQ(
      out,
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"m\","
      "\"output_index\":4294967295,\"content_index\":0,\"delta\":\"a\\\"\\\\\\né\"}\n\n");
  out.clear();
  const Json item = responses_events::reasoning_done_item("rs", "t");
  // One event makes three line breaks: after the event line, after the data line and for the blank
  // line that ends it. A second event would raise the count to six.
  responses_events::reasoning_done(out, 0, "rs", "t", item, false);
  EXPECT_EQ(std::ranges::count(out, '\n'), 3);  // one event only
}

// Call b has no result: a Chat upstream refuses a call without one, so it is left out.
TEST(ResponsesToChatRequest, MessagesSystemAndLimits) {
  // The input mixes items that convert with items that must vanish. The blank system message, the
  // web_search_call item and call b leave no trace. Since the web_search tool has no Chat form
  // here, tool_choice and parallel_tool_calls go with it, as neither means anything without a
  // tools list.
  const Json out =
      chat_request(R"({"model":"o3-mini","instructions":"I","max_output_tokens":1000,"stream":true,
      "input":[{"type":"message","role":"developer","content":"D"},{"role":"system","content":"  "},
               {"type":"function_call","call_id":"a","name":"f","arguments":"{\"b\":1,\"a\":2}","reasoning_content":"R"},
               {"type":"function_call","call_id":"b","name":"f","arguments":"","reasoning_content":"R"},
               {"type":"web_search_call"},
               {"type":"function_call_output","call_id":"a","output":"{ \"x\": 1 }"},
               {"type":"message","role":"assistant","content":[{"type":"output_text","text":"A"},{"type":"output_text","text":"B"}]}],
      "tools":[{"type":"web_search"}],"tool_choice":"auto","parallel_tool_calls":true})");
  // The instructions and the developer message become one system message with a blank line between
  // them, and the two assistant text parts join with a single line break. Call arguments are
  // rewritten with sorted keys and no spaces, so {"b":1,"a":2} becomes {"a":2,"b":1}, and the tool
  // output loses its spaces the same way. The token limit goes out as max_completion_tokens for
  // this model, and streaming also asks for usage.
  EXPECT_EQ(out, json(R"({"model":"o3-mini","messages":[
      {"role":"system","content":"I\n\nD"},
      {"role":"assistant","content":null,"tool_calls":[
        {"id":"a","type":"function","function":{"name":"f","arguments":"{\"a\":2,\"b\":1}"}}],"reasoning_content":"R"},
      {"role":"tool","tool_call_id":"a","content":"{\"x\":1}"},
      {"role":"assistant","content":"A\nB"}],
      "max_completion_tokens":1000,"stream":true,"stream_options":{"include_usage":true}})"));
}

// An image a tool gave goes to the model in a user message of its own, and the tool message keeps the
// text, never the JSON of its parts.
TEST(ResponsesToChatRequest, AToolsImageFollowsItsResultAsAUserImage) {
  const Json out = chat_request(R"({"model":"m","input":[
      {"type":"function_call","call_id":"a","name":"view_image","arguments":"{}"},
      {"type":"function_call_output","call_id":"a","output":[{"type":"input_text","text":"a cat"},
        {"type":"input_image","image_url":"data:image/png;base64,QQ"}]}]})");
  const JsonView messages = JsonView(out)["messages"];
  // The count must hold before the indexing below: the assistant's call, the tool message and the
  // added user message.
  ASSERT_EQ(messages.items().size(), 3u);
  EXPECT_EQ(messages[1]["role"], "tool");
  // The tool message is the part's own text, then a line break, then the fixed note that the media
  // was moved.
  EXPECT_EQ(messages[1]["content"], fmt::format("a cat\n{}", kToolMediaMovedText));
  EXPECT_EQ(messages[2]["role"], "user");
  // Index 1 shows that another part stands before the image in the user message.
  EXPECT_EQ(messages[2]["content"][1]["image_url"]["url"], "data:image/png;base64,QQ");
}

TEST(ResponsesToChatRequest, ReasoningProfiles) {
  // This profile takes an effort but has no thinking switch, so it writes one flat member. The
  // others vary one thing each: where the effort goes, how its value is mapped, or a switch in
  // place of an effort.
  ChatReasoningProfile effort_only{
      {.supports_effort = true, .thinking_param = "none", .effort_param = "reasoning_effort"}};
  ChatReasoningProfile openrouter{{.supports_effort = true,
                                   .thinking_param = "none",
                                   .effort_param = "reasoning.effort",
                                   .effort_value_mode = "openrouter"}};
  // The second member lists the levels this upstream accepts. A requested effort is fitted to that
  // list and sent in the list's own spelling, which is why High keeps its capital.
  ChatReasoningProfile zen{{.supports_effort = true, .thinking_param = "none", .effort_value_mode = "zen"},
                           std::vector<std::string>{"low", "High", "max"}};
  ChatReasoningProfile thinking{{.supports_thinking = true, .thinking_param = "enable_thinking"}};
  // expected holds just the reasoning members of the converted request, and {} means that the
  // converter must write none.
  struct Case {
    const ChatReasoningProfile* profile;
    std::string reasoning;
    std::string expected;
  };
  // Without a profile the effort passes unchanged, capital included. With one it is trimmed and
  // lower-cased, so " XHIGH " becomes xhigh, and an unknown word is dropped rather than sent. The
  // openrouter mode renames max to xhigh and off to none. The zen list has no medium, ultra or
  // minimal, so these land on High, max and low. A thinking switch is written as false when the
  // request has no reasoning at all.
  const std::vector<Case> cases = {
      {nullptr, R"({"effort":"High"})", R"({"reasoning_effort":"High"})"},
      {&effort_only, R"({"effort":" XHIGH "})", R"({"reasoning_effort":"xhigh"})"},
      {&effort_only, R"({"effort":"bogus"})", "{}"},
      {&openrouter, R"({"effort":"max"})", R"({"reasoning":{"effort":"xhigh"}})"},
      {&openrouter, R"({"effort":"off"})", R"({"reasoning":{"effort":"none"}})"},
      {&zen, R"({"effort":"medium"})", R"({"reasoning_effort":"High"})"},
      {&zen, R"({"effort":"ultra"})", R"({"reasoning_effort":"max"})"},
      {&zen, R"({"effort":"minimal"})", R"({"reasoning_effort":"low"})"},
      {&thinking, "null", R"({"enable_thinking":false})"},
  };
  for (const Case& c : cases) {
    JsonObject out = responses_to_chat_request(
        json(fmt::format(R"({{"model":"gpt-5.1","reasoning":{}}})", c.reasoning)), c.profile);
    // The model and the messages are the same in each case, so they are taken out and the
    // comparison covers reasoning alone. An unexpected extra member still fails it.
    remove_member(out, "model");
    remove_member(out, "messages");
    EXPECT_EQ(Json(out), json(c.expected)) << c.reasoning;
  }
}

TEST(ResponsesToolKinds, KindsFlatNamesAndChoices) {
  // The namespace has 40 characters and the tool 30. Joined by two underscores they make 72, more
  // than the 64 a function name may have, so this pair forces the shortened form.
  const std::string long_namespace(40, 'n');
  // Five tools go in but four definitions come out, because " f " and "f" are the same name once
  // trimmed. A bare string is a tool too, and its name is trimmed in the same way.
  const Json request = json(
      fmt::format(R"({{"tools":[" shell ",{{"type":"function","name":" f "}},{{"type":"function","name":"f"}},
      {{"type":"namespace","name":"{}","tools":[{{"type":"function","name":"{}"}}]}},{{"type":"tool_search"}}],
      "tool_choice":{{"type":"function","name":"{}","namespace":"{}"}}}})",
                  long_namespace, std::string(30, 'm'), std::string(30, 'm'), long_namespace));
  const ToolKindMap map = tool_kind_map_from_request(request);
  ASSERT_EQ(map.definitions.size(), 4u);
  // Both lookups are asserted first because the lines below dereference what they return.
  ASSERT_TRUE(find_tool_kind(map, "shell") && find_tool_kind(map, "f"));
  EXPECT_EQ(find_tool_kind(map, "shell")->kind, ToolKind::Custom);
  EXPECT_EQ(find_tool_kind(map, "f")->kind, ToolKind::Function);
  const std::string flat = flat_tool_name(long_namespace, std::string(30, 'm'));
  EXPECT_EQ(flat.size(), 64u);
  // The kept head is 40 letters n, two underscores and four letters m, which is 46, and two more
  // underscores bring it to 48. The last 16 characters fill the name up to 64 and are not compared
  // here.
  EXPECT_EQ(flat.substr(0, 48), long_namespace + "__mmmm__");
  EXPECT_EQ(find_tool_kind(map, flat)->kind, ToolKind::NamespacedFunction);
  // The choice names the tool by name and namespace apart. It has to arrive under the same
  // shortened name as the tool itself, or the upstream could not match the two.
  const Json out = responses_to_chat_request(request, nullptr);
  EXPECT_EQ(JsonView(out)["tool_choice"]["function"]["name"], flat);
}

TEST(ChatToResponsesReply, ItemsFailuresAndUsage) {
  // The map comes from the request, and it decides the item type each call in the reply turns
  // into: patch, given as a bare string, is a custom tool, and tool_search has an item type of its
  // own.
  const ToolKindMap tools = tool_kind_map_from_request(json(R"({"tools":[{"type":"tool_search"},"patch"]})"));
  // The reply packs several repairs into one message. The think block is split off as reasoning
  // and the text after it is trimmed. The first call has no name and is dropped, yet it still
  // counts for numbering: the next one has no id and gets call_1 from its place in the list. The
  // words cats are no JSON, so they become the query of the search, and the custom call gives up
  // its input wrapper.
  const Json reply = must(chat_to_responses_response(
      json(R"({"id":"x","created":5,"model":"m","choices":[{"finish_reason":"length","message":{
        "content":"<think> r </think>\n text","tool_calls":[{"function":{"arguments":"{}"}},
        {"function":{"name":"tool_search","arguments":"cats"}},{"id":"p","function":{"name":"patch","arguments":"{\"input\":\"diff\"}"}}]}}],
        "usage":{"prompt_tokens":10,"completion_tokens":5,"cache_read_input_tokens":4}})"),
      tools));
  // The finish reason length makes the reply incomplete, with max_output_tokens as the reason,
  // even though the items in it are completed. Each call also carries the reasoning text, so that
  // it can go back to a Chat upstream in a later turn. The total of 15 is worked out from 10 and
  // 5, since the upstream gave none.
  EXPECT_EQ(
      reply,
      json(R"({"id":"resp_x","object":"response","created_at":5,"status":"incomplete","model":"m","output":[
      {"id":"rs_resp_x","type":"reasoning","summary":[{"type":"summary_text","text":"r"}]},
      {"id":"resp_x_msg","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"text","annotations":[]}]},
      {"type":"tool_search_call","call_id":"call_1","status":"completed","execution":"client","arguments":{"query":"cats"},"reasoning_content":"r"},
      {"id":"ctc_p","type":"custom_tool_call","status":"completed","call_id":"p","name":"patch","input":"diff","reasoning_content":"r"}],
      "usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15,"input_tokens_details":{"cached_tokens":4,"cache_write_tokens":0},
               "output_tokens_details":{"reasoning_tokens":0},"cache_read_input_tokens":4},
      "incomplete_details":{"reason":"max_output_tokens"}})"));
  EXPECT_EQ(error_of(chat_to_responses_response(json(R"({"choices":[]})"), tools)),
            "格式转换错误: Empty choices in chat response");
  // Above, a nameless call was dropped beside two usable ones. Here it is the only call of a turn
  // that stopped for tool calls, so dropping it would leave the client waiting on nothing, and the
  // whole reply fails instead.
  EXPECT_EQ(
      error_of(chat_to_responses_response(
          json(R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[{"function":{}}]}}]})"),
          tools)),
      "格式转换错误: Upstream returned 1 tool call(s) without a function name, leaving no usable tool call "
      "in "
      "this turn");
}

TEST(CodexUpstreamErrors, NormalisedToTheOpenAiShape) {
  // Each body puts its message in a different place. A detail text and a base_resp status are both
  // lifted into message, and the number 1008 stays a number in code. Where message is not text,
  // the whole error object is written out as the message so that nothing is lost, and the
  // base_resp nested inside it is not read for a code. A body already in the right shape keeps its
  // own type, code and param.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"",
       R"({"message":"Upstream returned an empty error response","type":"upstream_error","code":null,"param":null})"},
      {R"({"detail":"nope"})", R"({"message":"nope","type":"upstream_error","code":null,"param":null})"},
      {R"({"base_resp":{"status_code":1008,"status_msg":"balance"}})",
       R"({"message":"balance","type":"upstream_error","code":1008,"param":null})"},
      {R"({"error":{"message":3,"code":null,"base_resp":{"status_code":1}}})",
       R"({"message":"{\"message\":3,\"code\":null,\"base_resp\":{\"status_code\":1}}","type":"upstream_error","code":null,"param":null})"},
      {R"({"error":{"message":"m","type":"invalid_request_error","code":"c","param":"p"}})",
       R"({"message":"m","type":"invalid_request_error","code":"c","param":"p"})"},
  };
  for (const auto& [body, expected] : cases) {
    // An empty text stands for a body that could not be parsed and reaches the converter as a null
    // pointer, which yields the fixed message.
    const std::optional<Json> parsed = body.empty() ? std::nullopt : std::optional<Json>(json(body));
    const Json error = codex_error_from_upstream_body(parsed ? &*parsed : nullptr);
    EXPECT_EQ(JsonView(error)["error"].copy(), json(expected)) << body;
  }
}

// Hands back the Result unopened, so that one helper serves both the tests that expect a request
// and those that expect a refusal.
Result<JsonObject, InvalidRequestError> anthropic_request(std::string_view request) {
  return responses_to_anthropic_request(json(request), kDefaultAnthropicMaxTokens);
}

TEST(ResponsesToAnthropicRequest, ThinkingDecisions) {
  struct Case {
    // An empty thinking or output_config means that the member must be absent, not that it is
    // empty.
    std::string model, extra, thinking, output_config;
  };
  // The first case trims and lower-cases the effort and gets a budget of 5000 under a limit of
  // 10000, as the budget must stay below the limit. With low effort and a limit of 2000 no
  // thinking is sent. The opus model takes adaptive thinking with the effort beside it, and its
  // xhigh is sent as max. The mythos model keeps thinking even for off, at low effort. A required
  // tool choice switches thinking off, because the Messages API does not accept a forced tool
  // together with thinking.
  const std::vector<Case> cases = {
      {"claude-x", R"("reasoning":{"effort":" HIGH "},"max_output_tokens":10000)",
       R"({"type":"enabled","budget_tokens":5000})", ""},
      {"claude-x", R"("reasoning":{"effort":"low"},"max_output_tokens":2000,"temperature":1)", "", ""},
      {"claude-opus-4.6", R"("reasoning":{"effort":"xhigh"})", R"({"type":"adaptive"})",
       R"({"effort":"max"})"},
      {"mythos-5", R"("reasoning":{"effort":"off"})", R"({"type":"adaptive"})", R"({"effort":"low"})"},
      {"claude-x",
       R"("reasoning":{"effort":"high"},"tools":[{"type":"function","name":"f"}],"tool_choice":"required")",
       R"({"type":"disabled"})", ""},
  };
  for (const Case& c : cases) {
    const JsonObject out =
        must(anthropic_request(fmt::format(R"({{"model":"{}","input":"hi",{}}})", c.model, c.extra)));
    // Both sides are written out by the same writer, so the spacing of the literals does not
    // matter, and an absent member compares as an empty text.
    EXPECT_EQ(member(out, "thinking").exists() ? write_json(member(out, "thinking").copy()) : "",
              c.thinking.empty() ? "" : write_json(json(c.thinking)))
        << c.model << c.extra;
    EXPECT_EQ(member(out, "output_config").exists() ? write_json(member(out, "output_config").copy()) : "",
              c.output_config.empty() ? "" : write_json(json(c.output_config)));
  }
  // With thinking on, the Messages API wants the turn that made a tool call to start with its
  // signed thinking block. This history has a call but no such block, and the model cannot go
  // without thinking, so the conversion fails here and not at the upstream.
  EXPECT_EQ(error_of(anthropic_request(R"({"model":"fable-5","input":[
      {"type":"function_call","call_id":"c","name":"f","arguments":"{}"},
      {"type":"function_call_output","call_id":"c","output":"o"}]})")),
            "无效的请求: Anthropic model requires thinking, but the tool history has no signed thinking "
            "block to replay");
  // The request names no tool_choice, yet one appears: in the Messages API the switch against
  // parallel calls lives inside tool_choice, so an auto choice is made to carry it.
  const JsonObject parallel = must(anthropic_request(
      R"({"input":"hi","tools":[{"type":"function","name":"f"}],"parallel_tool_calls":false})"));
  EXPECT_EQ(member(parallel, "tool_choice").copy(),
            json(R"({"type":"auto","disable_parallel_tool_use":true})"));
}

TEST(ResponsesToAnthropicRequest, MessagePairingAndFailures) {
  // The history opens with the assistant, so a short user message is put before it. The marker
  // text in a's output is taken out and turned into is_error. The user's words that follow join
  // the same user message, after the tool result. Call c is marked incomplete and is left out, and
  // the closing text loses its trailing spaces.
  const JsonObject out = must(anthropic_request(R"({"input":[
      {"type":"message","role":"assistant","content":[{"type":"output_text","text":"earlier"}]},
      {"type":"function_call","call_id":"a","name":"f","arguments":"{}"},
      {"type":"function_call","call_id":"b","name":"f","arguments":"{}"},
      {"type":"function_call_output","call_id":"a","output":[{"type":"input_text","text":"[quilvane:tool-result-error]"},
                                                              {"type":"input_text","text":"bad"}]},
      {"type":"message","role":"user","content":"then"},
      {"type":"function_call","call_id":"c","name":"f","arguments":"{}","status":"incomplete"},
      {"type":"message","role":"assistant","content":"done  "}]})"));
  // Call b went unanswered: it is left out, and the turn keeps its text and call a with its result.
  EXPECT_EQ(member(out, "messages").copy(), json(R"j([
      {"role":"user","content":[{"type":"text","text":"(continuing the conversation)"}]},
      {"role":"assistant","content":[{"type":"text","text":"earlier"},{"type":"tool_use","id":"a","name":"f","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"bad"}],"is_error":true},
                                {"type":"text","text":"then"}]},
      {"role":"assistant","content":[{"type":"text","text":"done"}]}])j"));
  // One of two parallel calls was cut short: only its result goes; the turn and the other call's pair stay.
  const JsonObject interrupted = must(anthropic_request(R"({"input":[
      {"type":"message","role":"user","content":"go"},
      {"type":"message","role":"assistant","content":[{"type":"output_text","text":"two calls"}]},
      {"type":"function_call","call_id":"k1","name":"f","arguments":"{}"},
      {"type":"function_call","call_id":"k2","name":"f","arguments":"{}","status":"incomplete"},
      {"type":"function_call_output","call_id":"k1","output":"one"},
      {"type":"function_call_output","call_id":"k2","output":"aborted"}]})"));
  // The output recorded for k2 goes as well, because a tool_result must answer a tool_use in the
  // message before it.
  EXPECT_EQ(member(interrupted, "messages").copy(), json(R"j([
      {"role":"user","content":[{"type":"text","text":"go"}]},
      {"role":"assistant","content":[{"type":"text","text":"two calls"},
                                     {"type":"tool_use","id":"k1","name":"f","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"k1","content":"one"}]}])j"));
  // Every call of a turn was cut short, with the user's next words after it or nothing: the turn keeps its
  // text, as on the Chat route.
  for (const std::string_view after : {R"(,{"type":"message","role":"user","content":"stop"})", ""}) {
    SCOPED_TRACE(after);
    // The braces are doubled because the text is a format string. The inserted piece brings its
    // own leading comma, so the list stays valid JSON when the piece is empty.
    const JsonObject all_cut = must(anthropic_request(fmt::format(R"({{"input":[
        {{"type":"message","role":"user","content":"go"}},
        {{"type":"message","role":"assistant","content":[{{"type":"output_text","text":"looking"}}]}},
        {{"type":"function_call","call_id":"k1","name":"f","arguments":"{{}}"}},
        {{"type":"function_call","call_id":"k2","name":"f","arguments":"{{}}"}}{}]}})",
                                                                  after)));
    // The reference points into all_cut, which therefore has to be a named value that lives to the
    // end of the loop body.
    const JsonArray& messages = *member(all_cut, "messages").array();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1], json(R"({"role":"assistant","content":[{"type":"text","text":"looking"}]})"));
    // The user's question and the assistant's text make two messages. The user's later words make
    // a third, which shows that no empty message is left where the calls were.
    EXPECT_EQ(messages.size(), after.empty() ? 2u : 3u);
  }
  const JsonObject error_result = must(anthropic_request(R"({"input":[{"role":"assistant","content":"first"},
      {"type":"function_call","call_id":"a","name":"f","arguments":"{}"},
      {"type":"function_call_output","call_id":"a","output":[{"type":"input_text","text":"[quilvane:tool-result-error]"},
                                                              {"type":"input_text","text":"bad"}]}]})"));
  // Index 2 follows from the added opening: the made-up user message is 0, the assistant turn is 1
  // and the tool result is 2. This time the failed result ends the input, with no user text to
  // merge into it.
  EXPECT_EQ(
      member(error_result, "messages")[2]["content"][std::size_t{0}].copy(),
      json(
          R"({"type":"tool_result","tool_use_id":"a","content":[{"type":"text","text":"bad"}],"is_error":true})"));
  // An input of spaces counts as no input, so there is no message left to send.
  EXPECT_EQ(error_of(anthropic_request(R"({"input":"   "})")),
            "无效的请求: cannot convert Codex request: empty messages");
  // The arguments parse as JSON, but a tool_use input has to be an object, so an array is refused
  // with the function's name in the message.
  EXPECT_EQ(
      error_of(anthropic_request(R"({"input":[{"type":"function_call","name":"g","arguments":"[1]"}]})")),
      "无效的请求: Function call arguments for 'g' must be a JSON object");
}

TEST(AnthropicToResponsesReply, ErrorsAndContentOrder) {
  // An empty map, as from a request that declared no tools. The tool_use below still becomes a
  // call, with its arguments as text.
  const ToolKindMap tools;
  EXPECT_EQ(
      error_of(anthropic_to_responses_response(
          json(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"), tools)),
      "格式转换错误: Anthropic upstream overloaded_error: Overloaded");
  // A good message that carries "error": null is no error envelope.
  const Json reply = must(anthropic_to_responses_response(
      json(
          R"({"id":"m","error":null,"content":[{"type":"text","text":"A"},{"type":"server_tool_use"},{"type":"text","text":"B"},
        {"type":"tool_use","id":"t","name":"Read","input":{"pages":"","file_path":"x"}},{"type":"text","text":"C"}],
        "stop_reason":"refusal","usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":100,"cache_creation_input_tokens":20}})"),
      tools));
  JsonView view(reply);
  // A and B end up as two parts of one message item, because the skipped server_tool_use between
  // them does not break the run. The tool call does break it, so C starts another message. The
  // number in an id is the item's place in the output: message 0, call 1, message 2.
  EXPECT_EQ(view["output"][std::size_t{0}]["id"], "resp_m_msg_0");
  EXPECT_EQ(view["output"][std::size_t{0}]["content"].items().size(), 2u);
  // The empty pages value is left out of the arguments, and file_path stays.
  EXPECT_EQ(view["output"][1]["arguments"], R"({"file_path":"x"})");
  EXPECT_EQ(view["output"][2]["id"], "resp_m_msg_2");
  EXPECT_EQ(view["incomplete_details"]["reason"], "content_filter");
  // Anthropic counts cached tokens apart from input_tokens, whereas Responses includes them. The
  // input is therefore 10 + 100 + 20 = 130, and with 5 output tokens the total is 135.
  EXPECT_EQ(view["usage"].copy(), json(R"({"input_tokens":130,"output_tokens":5,"total_tokens":135,
      "output_tokens_details":{"reasoning_tokens":0},"input_tokens_details":{"cached_tokens":100,"cache_write_tokens":20},
      "cache_creation_input_tokens":20})"));
}

TEST(AggregateAnthropicSse, JoinsTheMessageAndFailsWhenCut) {
  // The stream has several oddities that must not lose content. Block 0 opens with a string in
  // place of an object and never gets a stop event, yet its text delta counts. The tool starts
  // with an empty input that the JSON delta fills. The later usage reports 0 input tokens, which
  // must not replace the 9 from the start. The last event has no blank line after it and is still
  // read.
  const std::string body =
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"usage\":{\"input_tokens\":9}}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":\"odd\"}\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n\n"
      "data: "
      "{\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"input\":{}}}"
      "\n\n"
      "data: "
      "{\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_"
      "json\":\"{\\\"q\\\":1}\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
      "data: "
      "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"input_tokens\":0,"
      "\"output_tokens\":3}}\n\n"
      "data: {\"type\":\"message_stop\"}";
  EXPECT_EQ(must(aggregate_anthropic_sse(body)),
            json(R"({"id":"m","usage":{"input_tokens":9,"output_tokens":3},
      "content":[{"type":"text","text":"a"},{"type":"tool_use","input":{"q":1}}],"stop_reason":"end_turn"})"));
  // A message that has started but never stops is an error, not an empty reply.
  EXPECT_EQ(error_of(aggregate_anthropic_sse("data: {\"type\":\"message_start\",\"message\":{}}\n\n")),
            "格式转换错误: the Anthropic Messages upstream's stream ended before its last event");
  // Its text and its stop reason make no whole message without the last event.
  EXPECT_EQ(error_of(aggregate_anthropic_sse(body.substr(0, body.rfind("data:")))),
            "格式转换错误: the Anthropic Messages upstream's stream ended before its last event");
  // The error event has no error object, so a fixed text takes the place of the missing message.
  EXPECT_EQ(error_of(aggregate_anthropic_sse("data: {\"type\":\"error\"}\n\n")),
            "格式转换错误: anthropic SSE error event: upstream anthropic SSE error");
}

TEST(AnthropicContentParts, ImagesDocumentsMediaAndTools) {
  // The scheme of a data URL is matched whatever its case, and the URL is cut into its media type
  // and its payload.
  EXPECT_EQ(Json(*image_part_to_anthropic_block(held(R"({"image_url":"DATA:image/jpeg;base64,AAAA"})"))),
            json(R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAAA"}})"));
  // A URL with a scheme the converter does not take gives an empty result, which leaves the caller
  // to decide what to do with the part.
  EXPECT_FALSE(image_part_to_anthropic_block(held(R"({"image_url":"ftp://x/y"})")));
  EXPECT_EQ(
      Json(*file_part_to_anthropic_document(
          held(R"({"file_data":"data:application/pdf;base64,QQ","filename":"a.pdf"})"))),
      json(
          R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"QQ"},"title":"a.pdf"})"));
  // A data URL with nothing after the comma has no content to send, so no document is made.
  EXPECT_FALSE(file_part_to_anthropic_document(held(R"({"file_data":"data:application/pdf;base64,"})")));
  auto media = tool_result_media_to_anthropic_content(
      json(R"([{"type":"input_text","text":"[quilvane:tool-result-error]"},
      {"type":"input_text","text":"w"},{"type":"input_image","image_url":"data:image/png;base64,AAAA"}])"));
  ASSERT_TRUE(media);
  EXPECT_TRUE(media->is_error);
  // The marker sets the flag and is not among the blocks. A note stands between the text and the
  // image, so that the model knows the media follows as a block of its own.
  EXPECT_EQ(Json(media->blocks), json(R"([{"type":"text","text":"w"},
      {"type":"text","text":"[quilvane: tool result media attached as native media]"},
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}])"));
  // The name is trimmed. A tool's schema must describe an object, so a string schema is replaced
  // by the plainest object schema, and strict is not carried over when it is the text "true".
  EXPECT_EQ(Json(*anthropic_tool_from_chat_tool(
                held(R"({"function":{"name":" lookup ","parameters":{"type":"string"},"strict":"true"}})"))),
            json(R"({"name":"lookup","input_schema":{"type":"object"}})"));
  JsonArray content =
      json(R"([{"type":"text"},{"type":"thinking"},{"type":"Thinking"},{"type":"redacted_thinking"}])")
          .get_array();
  // Works on the array in place. The type must match exactly, so Thinking with a capital stays
  // while thinking and redacted_thinking go.
  remove_thinking_blocks(content);
  EXPECT_EQ(Json(content), json(R"([{"type":"text"},{"type":"Thinking"}])"));
  // Without a signature the upstream would refuse the block when it comes back, so there is
  // nothing worth encoding.
  EXPECT_FALSE(encode_thinking_replay(held(R"({"type":"thinking","signature":""})")));
}

}  // namespace
}  // namespace quilvane::test
