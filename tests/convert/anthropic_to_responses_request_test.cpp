/*
 * Converts Anthropic requests into Responses API bodies and compares either the JSON or the error
 * text. The first tests take whole requests through the converter: the plain shape, the fixed
 * shape of the Codex backend, and hosted search settings that must be refused. The later ones pass
 * only messages, to show how content blocks become a flat list of input items. In that list order
 * matters, as text, calls, results and reasoning are separate items rather than parts of one
 * message. The last test calls the image, document and search helpers one by one.
 */
#include "convert/anthropic_to_responses_request.h"

#include "convert/reasoning_bridge.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

// Success and failure both come back as a string, so one comparison covers either. The options are
// given by position: the cache key, then the switch for the Codex shape, then the one that brings
// service_tier "priority".
std::string converted(std::string_view body, ResponsesRequestOptions options = {}) {
  const Json request = json(body);
  const auto result = anthropic_to_responses_request(request, options);
  return result ? write_json(*result) : result.error().text();
}

// Leaves the surrounding request out, so that the expected text holds only the input items.
std::string input_of(std::string_view messages) {
  Json value = json(messages);
  return write_json(anthropic_messages_to_responses_input(value.as_array()));
}

// The max_tokens string "10" passes through as it is, while BatchTool and metadata are dropped.
// The forced tool "search" is a hosted one, so the choice names its type instead of its name. The
// limits 5 and 3 come out as a single max_tool_calls of 3, and the sources are asked for in
// "include" because the results are needed later.
TEST(AnthropicToResponsesRequest, MapsFieldsToolsAndHostedSearch) {
  EXPECT_EQ(
      converted(
          R"({"model":"gpt-5","system":[{"text":"x-anthropic-billing-header: a"},{"type":"text","text":"S"}],
      "max_tokens":"10","stream":true,"thinking":{"type":"enabled","budget_tokens":20000},"metadata":{},
      "tools":[{"type":"BatchTool"},{"name":"f","input_schema":{}},
               {"type":"web_search_20250305","name":"search","max_uses":5,"allowed_domains":["a.org"]},
               {"type":"web_search","max_uses":3}],
      "tool_choice":{"type":"tool","name":"search"},"messages":[{"role":"user","content":"hi"}]})",
          {"key", false, false}),
      R"({"model":"gpt-5","instructions":"S","input":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}],)"
      R"("max_output_tokens":"10","stream":true,"reasoning":{"effort":"high"},)"
      R"("tools":[{"type":"function","name":"f","description":null,"parameters":{"type":"object","properties":{}}},)"
      R"({"type":"web_search","filters":{"allowed_domains":["a.org"]}},{"type":"web_search"}],)"
      R"("max_tool_calls":3,"tool_choice":{"type":"web_search"},"include":["web_search_call.action.sources"],)"
      R"("prompt_cache_key":"key"})");
}

// The sampling settings and the token limit are dropped, and stream is true although the request
// says false. Forcing the hosted search removes the function tool "f", which lets a plain
// "required" stand for that choice. The limit of 2 searches is put into the instructions, and the
// caller's own "include" entry stays in front of the added ones.
TEST(AnthropicToResponsesRequest, CodexBackendGetsItsFixedShape) {
  EXPECT_EQ(
      converted(R"({"model":"gpt-5","temperature":1,"top_p":1,"max_tokens":5,"stream":false,
      "tools":[{"name":"f"},{"type":"web_search","name":"ws","max_uses":2}],"tool_choice":{"type":"tool","name":"ws","disable_parallel_tool_use":true},
      "include":["x"]})",
                {std::nullopt, true, true}),
      R"({"model":"gpt-5","stream":true,"tools":[{"type":"web_search","external_web_access":true}],)"
      R"("instructions":"You must perform no more than 2 web search calls in this response.","tool_choice":"required",)"
      R"("parallel_tool_calls":false,"store":false,"service_tier":"priority",)"
      R"("include":["x","reasoning.encrypted_content","web_search_call.action.sources"]})");
  // The same limit without a forced search is refused with an error, not silently dropped.
  EXPECT_EQ(converted(R"({"tools":[{"type":"web_search","max_uses":2}]})", {std::nullopt, true, false}),
            "无效的请求: Anthropic WebSearch max_uses on the Codex OAuth backend requires forcing that "
            "hosted tool");
  // A body that is not an object is handled as an empty one and still gets the fixed fields.
  EXPECT_EQ(
      converted("[]", {std::nullopt, true, false}),
      R"({"store":false,"include":["reasoning.encrypted_content"],"instructions":"","tools":[],"parallel_tool_calls":true,"stream":true})");
}

// A setting that has no counterpart must give an error that names it, so that a search never runs
// under looser terms than were asked for. The list of callers has to be exactly "direct": an extra
// entry fails, and so does leaving the list out for web_search_20260209. For max_uses, both 0 and
// 2.5 fail.
TEST(AnthropicToResponsesRequest, RefusesHostedSearchSettingsItCannotExpress) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"web_search_2024"})",
       "Anthropic WebSearch version 'web_search_2024' is not supported by the Responses bridge"},
      {R"({"type":"web_search","response_inclusion":"x"})",
       "Anthropic WebSearch response_inclusion cannot be represented by the Responses bridge"},
      {R"({"type":"web_search_20260209","allowed_callers":["direct","code"]})",
       R"(Anthropic WebSearch allowed_callers must be exactly ["direct"] for the Responses bridge)"},
      {R"({"type":"web_search_20260209"})",
       R"(Anthropic WebSearch version 'web_search_20260209' defaults to code execution; set allowed_callers to ["direct"] for the Responses bridge)"},
      {R"({"type":"web_search","blocked_domains":["x"]})",
       "Anthropic WebSearch blocked_domains cannot be represented by the Responses API"},
      {R"({"type":"web_search","max_uses":0})", "Anthropic WebSearch max_uses must be a positive integer"},
      {R"({"type":"web_search","max_uses":2.5})", "Anthropic WebSearch max_uses must be a positive integer"},
  };
  for (const auto& [tool, message] : cases) {
    // Each tool is placed alone in a request, and the expected text carries the prefix that text()
    // puts before the message.
    EXPECT_EQ(converted(fmt::format(R"({{"tools":[{}]}})", tool)), fmt::format("无效的请求: {}", message));
  }
  // The accepted counterpart: the same version passes once its callers are stated, and a max_uses
  // of null counts as not given.
  EXPECT_EQ(
      converted(R"({"tools":[{"type":"web_search_20260209","allowed_callers":["direct"],"max_uses":null}]})"),
      R"({"tools":[{"type":"web_search"}],"include":["web_search_call.action.sources"]})");
}

// Text on either side of a tool_use becomes two messages, so the call keeps its place between
// them. A failed result turns into a list that opens with a marker, which carries the is_error
// flag. A result without content gives an empty list, but a null content gives the text "null".
// The last three messages hold nothing usable and leave two bare user entries.
TEST(AnthropicToResponsesInput, TurnsBlocksIntoItemsInOrder) {
  EXPECT_EQ(
      input_of(
          R"([{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"c","name":"f","input":{"b":1,"a":2}},{"type":"text","text":"b"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"out"},{"type":"text","text":"next"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"d","is_error":true,"content":"bad"},{"type":"tool_result","tool_use_id":"e"},
                                {"type":"tool_result","tool_use_id":"f","content":null}]},
      {"content":5},7,{"role":"user","content":[]}])"),
      R"([{"role":"assistant","content":[{"type":"output_text","text":"a"}]},)"
      R"({"type":"function_call","call_id":"c","name":"f","arguments":"{\"a\":2,\"b\":1}"},)"
      R"({"role":"assistant","content":[{"type":"output_text","text":"b"}]},)"
      R"({"type":"function_call_output","call_id":"c","output":"out"},{"role":"user","content":[{"type":"input_text","text":"next"}]},)"
      R"({"type":"function_call_output","call_id":"d","output":[{"type":"input_text","text":"[quilvane:tool-result-error]"},{"type":"input_text","text":"bad"}]},)"
      R"({"type":"function_call_output","call_id":"e","output":[]},)"
      R"({"type":"function_call_output","call_id":"f","output":[{"type":"input_text","text":"null"}]},)"
      R"({"role":"user"},{"role":"user"}])");
}

TEST(AnthropicToResponsesInput, ReasoningAndWebSearchComeBack) {
  const Json item = json(R"({"type":"reasoning","id":"rs","summary":[],"encrypted_content":"E"})");
  // The signature carries the whole reasoning item, which is how it survives a trip through a
  // client that knows only thinking blocks.
  const std::string signature = *encode_reasoning_signature(item);
  // The item comes back exactly as it was encoded, ahead of the text; the visible thinking "t" is
  // not used.
  const std::string before = input_of(fmt::format(
      R"([{{"role":"assistant","content":[{{"type":"thinking","thinking":"t","signature":"{}"}},{{"type":"text","text":"x"}}]}}])",
      signature));
  EXPECT_EQ(before,
            fmt::format(R"([{},{{"role":"assistant","content":[{{"type":"output_text","text":"x"}}]}}])",
                        write_json(item)));
  // With the blocks swapped, the thinking comes last and nothing follows it, so its item is left
  // out.
  const std::string after = input_of(fmt::format(
      R"([{{"role":"assistant","content":[{{"type":"text","text":"x"}},{{"type":"thinking","thinking":"t","signature":"{}"}}]}}])",
      signature));
  EXPECT_EQ(after, R"([{"role":"assistant","content":[{"type":"output_text","text":"x"}]}])");

  // Each search is joined to its result by id, giving one item from two blocks. For s1 the
  // repeated address A is listed once and the entry without one is skipped. For s2 the error makes
  // the status "failed", and its "url" input makes the action open_page. The search "lonely" has
  // no result and gives no item.
  EXPECT_EQ(
      input_of(R"([{"role":"assistant","content":[
      {"type":"server_tool_use","id":"s1","name":"web_search","input":{"query":"q"}},
      {"type":"web_search_tool_result","tool_use_id":"s1","content":[{"url":"A"},{"url":"B"},{"url":"A"},{"title":"none"}]},
      {"type":"server_tool_use","id":"s2","input":{"url":"u"}},
      {"type":"web_search_tool_result","tool_use_id":"s2","content":{"type":"web_search_tool_result_error","error_code":"x"}},
      {"type":"server_tool_use","id":"lonely","input":{}}]}])"),
      R"([{"type":"web_search_call","id":"s1","status":"completed","action":{"type":"search","query":"q",)"
      R"("sources":[{"type":"url","url":"A"},{"type":"url","url":"B"}]}},)"
      R"({"type":"web_search_call","id":"s2","status":"failed","action":{"type":"open_page","url":"u"}}])");
}

TEST(AnthropicToResponsesInput, ImagesDocumentsAndToolSettings) {
  // No media type is given, so image/png is assumed.
  const Json image = json(R"({"type":"image","source":{"type":"base64","data":"D"}})");
  EXPECT_EQ(write_json(*anthropic_image_to_input_image(image)),
            R"({"type":"input_image","image_url":"data:image/png;base64,D"})");
  // The title is a number and the "filename" key is not used, which leaves the default name. The
  // scheme is matched in any case, and the address is passed on unchanged.
  const Json document = json(
      R"({"type":"document","title":5,"filename":"f.pdf","source":{"type":"url","url":"HTTPS://x/a.pdf"}})");
  EXPECT_EQ(write_json(*anthropic_document_to_input_file(document)),
            R"({"type":"input_file","file_url":"HTTPS://x/a.pdf","filename":"document.pdf"})");
  // With no tool forced, the name comes from the first search tool, yet the limit is 3 and not
  // that tool's 5. These helpers do not check the version, so web_search_x counts as a search
  // tool.
  const Json request = json(
      R"({"tools":[{"type":"web_search_x","name":"A","max_uses":5},{"type":"web_search","name":"B","max_uses":3}]})");
  EXPECT_EQ(web_search_tool_name(request), "A");
  EXPECT_EQ(web_search_max_uses(request), 3u);
  // Forcing "A" makes its own limit the one that counts, so the answer changes from 3 to 5.
  const Json forced = json(
      R"({"tool_choice":{"type":"tool","name":"A"},"tools":[{"type":"web_search_x","name":"A","max_uses":5},{"type":"web_search","name":"B","max_uses":3}]})");
  EXPECT_EQ(web_search_max_uses(forced), 5u);
}

}  // namespace
}  // namespace quilvane::test
