/*
 * Checks the conversion of a whole Responses reply into an Anthropic message, along with the parts
 * it is built from: search errors, usage counts, Read arguments and citation links. Most results
 * are compared as exact JSON text, so member order matters as well as values. The helper converted
 * gives either that JSON or the error text as one string, which lets success and failure be tested
 * alike.
 */
#include "convert/responses_to_anthropic_response.h"

#include "base/text.h"
#include "convert/citations.h"
#include "convert/reasoning_bridge.h"
#include "convert/responses_reply_parts.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

// The name and max_uses arguments matter for web searches: the tool name that the blocks carry,
// and how many searches may succeed.
std::string converted(std::string_view body, std::optional<std::string_view> name = {},
                      std::optional<std::uint64_t> max_uses = {}) {
  const Json reply = json(body);
  const auto result = responses_to_anthropic_response(reply, name, max_uses);
  return result ? write_json(*result) : result.error().text();
}

std::string cited(std::string_view text, std::string_view annotations) {
  const Json list = json(annotations);
  return render_url_citations(text, list.as_array());
}

TEST(ResponsesToAnthropicResponse, RefusesErrorEnvelopes) {
  EXPECT_EQ(converted("[]"), "格式转换错误: No output in response");
  EXPECT_EQ(converted(R"({"status":"failed","error":{"message":"quota"}})"),
            "格式转换错误: Responses upstream failed: quota");
  // A message of spaces counts as none. The generic text is used, and the "message" beside the
  // error object is not looked at.
  EXPECT_EQ(converted(R"({"status":"failed","error":{"message":"   "},"message":"other"})"),
            "格式转换错误: Responses upstream failed: response generation failed");
  // An error member refuses the reply even when the status is completed and the error object is
  // empty.
  EXPECT_EQ(converted(R"({"status":"completed","error":{},"output":[]})"),
            "格式转换错误: Responses upstream returned an error envelope: unknown upstream error");
  EXPECT_EQ(converted(R"({"error":"boom","output":[]})"),
            "格式转换错误: Responses upstream returned an error envelope: boom");
  // With no status there is no stop reason, and the absent id, model and usage become empty
  // strings and zeros.
  EXPECT_EQ(
      converted(R"({"output":[]})"),
      R"({"id":"","type":"message","role":"assistant","content":[],"model":"","stop_reason":null,"stop_sequence":null,)"
      R"("usage":{"input_tokens":0,"output_tokens":0}})");
}

TEST(ResponsesToAnthropicResponse, OutputItemsInOrder) {
  // The empty refusal gives no block. Cached tokens are taken out of the input count: 100 - 30 =
  // 70. Dropping the empty "pages" from the Read arguments puts the last member in its place,
  // which is why "offset" comes before "file_path" in the result.
  const std::string out = converted(R"({"id":"r","model":"m","status":"completed","output":[
      {"type":"reasoning","id":"rs","summary":[{"type":"summary_text","text":"plan"}]},
      {"type":"message","content":[{"type":"output_text","text":"hi"},{"type":"refusal","refusal":""}]},
      {"type":"function_call","call_id":"c","name":"Read","arguments":"{\"pages\":\"\",\"file_path\":\"a\",\"offset\":1}"}],
      "usage":{"input_tokens":100,"output_tokens":20,"input_tokens_details":{"cached_tokens":30}}})");
  EXPECT_EQ(
      out,
      R"({"id":"r","type":"message","role":"assistant","content":[{"type":"thinking","thinking":"plan"},)"
      R"({"type":"text","text":"hi"},{"type":"tool_use","id":"c","name":"Read","input":{"offset":1,"file_path":"a"}}],)"
      R"("model":"m","stop_reason":"tool_use","stop_sequence":null,)"
      R"("usage":{"input_tokens":70,"output_tokens":20,"cache_read_input_tokens":30}})");
  // STATUS is replaced in each use, so the same broken arguments are tried twice. In a completed
  // reply they are an error; in an incomplete one the call may simply have been cut off, so its
  // input becomes {}.
  const std::string bad =
      R"({"status":"STATUS","output":[{"type":"function_call","name":"f","arguments":"{oops"}]})";
  EXPECT_TRUE(converted(replace_all(bad, "STATUS", "completed"))
                  .starts_with("格式转换错误: Invalid function_call arguments for 'f': "));
  EXPECT_NE(converted(replace_all(bad, "STATUS", "incomplete")).find(R"("input":{})"), std::string::npos);
  // Arguments that parse but are not an object are refused too.
  EXPECT_EQ(
      converted(R"({"status":"completed","output":[{"type":"function_call","name":"f","arguments":"[1]"}]})"),
      "格式转换错误: Function call arguments for 'f' must be a JSON object");
  EXPECT_NE(
      converted(R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"},"output":[]})")
          .find(R"("stop_reason":"refusal")"),
      std::string::npos);
  EXPECT_NE(converted(R"({"status":"incomplete","output":[]})").find(R"("stop_reason":"max_tokens")"),
            std::string::npos);
}

TEST(ResponsesToAnthropicResponse, WebSearchesWithinTheLimit) {
  const std::string out = converted(R"({"status":"completed","output":[
      {"type":"web_search_call","id":"ws1","status":"completed","action":{"type":"search","query":"q","sources":[{"url":"https://a"}]}},
      {"type":"message","content":[{"type":"output_text","text":"see","annotations":[
          {"type":"url_citation","url":"https://a","title":"A page","start_index":0,"end_index":3},
          {"type":"url_citation","url":"https://b","title":"B"}]}]},
      {"type":"web_search_call","status":"completed","action":{"type":"search","query":"r"}},
      {"type":"message","content":[{"type":"output_text","text":"dropped"}]}]})",
                                    "search", 1);
  // The text line uses the R"~( delimiter because its content has a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(
      out,
      R"({"id":"","type":"message","role":"assistant","content":[)"
      R"({"type":"server_tool_use","id":"ws1","name":"search","input":{"query":"q"},"caller":{"type":"direct"}},)"
      R"({"type":"web_search_tool_result","tool_use_id":"ws1","content":[)"
      R"({"type":"web_search_result","url":"https://a","title":"A page","encrypted_content":"","page_age":null},)"
      R"({"type":"web_search_result","url":"https://b","title":"B","encrypted_content":"","page_age":null}],"caller":{"type":"direct"}},)"
      R"~({"type":"text","text":"[see](https://a)\n\nSources: [B](https://b)"},)~"
      R"({"type":"server_tool_use","id":"ws_2","name":"search","input":{"query":"r"},"caller":{"type":"direct"}},)"
      R"({"type":"web_search_tool_result","tool_use_id":"ws_2","content":{"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"},)"
      R"("caller":{"type":"direct"}}],"model":"","stop_reason":"end_turn","stop_sequence":null,)"
      R"("usage":{"input_tokens":0,"output_tokens":0,"server_tool_use":{"web_search_requests":1}}})");
}

TEST(ResponsesReplyParts, SearchErrorsUsageAndRead) {
  // Reduces an item to its error code, or "none" when the search is taken as successful.
  const auto error_of = [](std::string_view item) {
    const Json value = json(item);
    const auto error = web_search_call_error(value);
    return error ? std::string(member(*error, "error_code").text()) : "none";
  };
  EXPECT_EQ(error_of(R"({"status":"completed"})"), "none");
  EXPECT_EQ(error_of(R"({"status":"in_progress"})"), "unavailable");
  // Codes and messages are matched without regard to case, and a message serves when there is no
  // code. In the max_uses case below, the code decides although the message speaks of a rate
  // limit.
  EXPECT_EQ(error_of(R"({"error":{"code":"RATE_LIMIT_EXCEEDED"}})"), "too_many_requests");
  EXPECT_EQ(error_of(R"({"error":{"message":"The Query Too Long"}})"), "query_too_long");
  EXPECT_EQ(error_of(R"({"error":"invalid input"})"), "invalid_tool_input");
  EXPECT_EQ(error_of(R"({"error":{"code":"max_uses","message":"rate limit"}})"), "max_uses_exceeded");
  // A completed status does not hide an error, and a code that is not a string falls back to
  // "unavailable".
  EXPECT_EQ(error_of(R"({"status":"completed","error":{"code":5}})"), "unavailable");

  const auto usage = [](std::string_view text) {
    const Json value = json(text);
    return write_json(responses_usage_to_anthropic(&value));
  };
  EXPECT_EQ(responses_usage_to_anthropic(nullptr),
            json(R"({"input_tokens":0,"output_tokens":0})").as_object());
  // The prompt and completion names are read like the input and output ones, with the same
  // subtraction of cached tokens.
  EXPECT_EQ(
      usage(R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}})"),
      R"({"input_tokens":70,"output_tokens":20,"cache_read_input_tokens":30})");
  // A negative count is not accepted, so prompt_tokens is used in its place. The cache count that
  // is not a number is copied as it stands and subtracts nothing.
  EXPECT_EQ(
      usage(R"({"input_tokens":-5,"prompt_tokens":50,"output_tokens":1,"cache_read_input_tokens":"x"})"),
      R"({"input_tokens":50,"output_tokens":1,"cache_read_input_tokens":"x"})");
  // 10 - 8 - 8 would be below zero, so the input count stops at 0.
  EXPECT_EQ(
      usage(
          R"({"input_tokens":10,"output_tokens":1,"input_tokens_details":{"cached_tokens":8,"cache_write_tokens":8}})"),
      R"({"input_tokens":0,"output_tokens":1,"cache_read_input_tokens":8,"cache_creation_input_tokens":8})");

  // Only Read arguments are rewritten, and only if they parse; the other two calls must return
  // their text unchanged.
  EXPECT_EQ(normalize_read_tool_arguments("Read", R"({ "file_path" : "a", "pages": "" })"),
            R"({"file_path":"a"})");
  EXPECT_EQ(normalize_read_tool_arguments("Read", "{bad"), "{bad");
  EXPECT_EQ(normalize_read_tool_arguments("Write", R"({"pages":""})"), R"({"pages":""})");
}

TEST(Citations, LinksSpansOutsideCodeAndListsTheRest) {
  // The end index is exclusive: 0 to 3 covers "one".
  EXPECT_EQ(cited("one two three",
                  R"([{"type":"url_citation","url":"https://u","title":"T","start_index":0,"end_index":3}])"),
            "[one](https://u) two three");
  EXPECT_EQ(cited("one two", R"([{"type":"url_citation","url":"https://u","title":"T"}])"),
            "one two\n\nSources: [T](https://u)");
  // With no title the URL is its own label, with its punctuation escaped so that Markdown shows it
  // literally; the link target stays unescaped.
  EXPECT_EQ(cited("x", R"([{"type":"url_citation","url":"https://u/a_b.c"}])"),
            "x\n\nSources: [https\\:\\/\\/u\\/a\\_b\\.c](https://u/a_b.c)");
  EXPECT_EQ(cited("x", R"([{"type":"url_citation","url":"ftp://u"}])"), "x");
  // Characters 4 to 10 are the code span with its backticks. A link there would show as code, so
  // the source is listed instead.
  EXPECT_EQ(
      cited("use `code` here",
            R"([{"type":"url_citation","url":"https://u","title":"T","start_index":4,"end_index":10}])"),
      "use `code` here\n\nSources: [T](https://u)");
  // The text already links to this URL, so the citation on "now" adds neither a second link nor a
  // sources line.
  EXPECT_EQ(
      cited("see [site](https://u) now",
            R"([{"type":"url_citation","url":"https://u","title":"T","start_index":22,"end_index":25}])"),
      "see [site](https://u) now");
  // Indices count characters, not bytes: the cited word runs from 6 to 11, but from 7 to 13 in
  // UTF-8 bytes. The literals are split because the letters after \xA9 are hex digits and would be
  // read as part of the escape.
  EXPECT_EQ(
      cited("\xC3\xA9"
            "abcd \xC3\xA9"
            "efgh",
            R"([{"type":"url_citation","url":"https://u","title":"T","start_index":6,"end_index":11}])"),
      "\xC3\xA9"
      "abcd [\xC3\xA9"
      "efgh](https://u)");
  // The unclosed fence is closed first, or the sources line would become part of the code. The
  // space and parentheses in the URL are percent-encoded so that they cannot end the link target
  // early.
  EXPECT_EQ(cited("```\ncode", R"~([{"type":"url_citation","url":"https://u a(b)","title":"T"}])~"),
            "```\ncode\n```\n\nSources: [T](https://u%20a%28b%29)");
  // One URL is linked once, at its first span; the repeat on "b" is neither linked nor listed.
  EXPECT_EQ(cited("a b", R"([{"type":"url_citation","url":"https://u","start_index":0,"end_index":1},
                            {"type":"url_citation","url":"https://u","start_index":2,"end_index":3}])"),
            "[a](https://u) b");
}

}  // namespace
}  // namespace quilvane::test
