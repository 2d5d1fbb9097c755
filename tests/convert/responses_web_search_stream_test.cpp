// Hosted web search in a Responses stream: results sent after the answer's citations are known, ordered
// right after their calls, and text held back meanwhile with its citations rendered.
#include "convert/responses_to_anthropic_stream.h"
#include "convert/stream_harness.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

using Outline = std::vector<std::string>;

std::string events(std::initializer_list<std::string_view> payloads) { return responses_events(payloads); }

// The content of each web_search_tool_result block, as compact JSON.
std::vector<std::string> result_contents(std::string_view stream) {
  std::vector<std::string> contents;
  for (const auto& [name, data] : read_anthropic_events(stream, nullptr)) {
    const JsonView block = JsonView(data)["content_block"];
    if (block["type"] == "web_search_tool_result") contents.push_back(write_json(block["content"].copy()));
  }
  return contents;
}

std::vector<std::string> texts(std::string_view stream) {
  std::vector<std::string> found;
  for (const auto& [name, data] : read_anthropic_events(stream, nullptr)) {
    if (JsonView(data)["delta"]["type"] == "text_delta")
      found.emplace_back(JsonView(data)["delta"]["text"].text());
  }
  return found;
}

Outline without_pings(Outline outline) {
  std::erase(outline, "ping");
  return outline;
}

// One search, then an answer citing the page it found (with a better title) and a page it did not.
const std::string kSearchThenAnswer = events({
    R"({"type":"response.created","response":{"id":"resp_1","model":"gpt-5"}})",
    R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"ws1","status":"in_progress"}})",
    R"({"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws1","status":"completed","action":{"type":"search","query":"weather","sources":[{"url":"https://a.example/x"}]}}})",
    R"({"type":"response.output_item.added","output_index":1,"item":{"type":"message","id":"m1"}})",
    R"({"type":"response.content_part.added","item_id":"m1","output_index":1,"content_index":0,"part":{"type":"output_text","text":""}})",
    R"({"type":"response.output_text.delta","item_id":"m1","output_index":1,"content_index":0,"delta":"Sunny "})",
    R"({"type":"response.output_text.delta","item_id":"m1","output_index":1,"content_index":0,"delta":"today."})",
    R"({"type":"response.output_text.annotation.added","item_id":"m1","output_index":1,"content_index":0,"annotation":{"type":"url_citation","url":"https://a.example/x","title":"Forecast","start_index":0,"end_index":5}})",
    R"({"type":"response.output_text.annotation.added","item_id":"m1","output_index":1,"content_index":0,"annotation":{"type":"url_citation","url":"https://b.example/","title":"Bee","start_index":6,"end_index":12}})",
    R"({"type":"response.output_text.done","item_id":"m1","output_index":1,"content_index":0,"text":"Sunny today."})",
    R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"m1","content":[{"type":"output_text","text":"Sunny today.","annotations":[{"type":"url_citation","url":"https://a.example/x","title":"Forecast","start_index":0,"end_index":5},{"type":"url_citation","url":"https://b.example/","title":"Bee","start_index":6,"end_index":12}]}]}})",
    R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":9,"output_tokens":4},"output":[)"
    R"({"type":"web_search_call","id":"ws1","status":"completed","action":{"type":"search","query":"weather"}},)"
    R"({"type":"message","id":"m1","content":[{"type":"output_text","text":"Sunny today."}]}]}})",
});

constexpr std::string_view kResults =
    R"([{"type":"web_search_result","url":"https://a.example/x","title":"Forecast","encrypted_content":"","page_age":null},)"
    R"({"type":"web_search_result","url":"https://b.example/","title":"Bee","encrypted_content":"","page_age":null}])";

TEST(ResponsesWebSearchStream, DeclaredToolHoldsTheAnswerAndRendersItsCitations) {
  const std::string out = converted_however_cut(ResponsesToAnthropicStream("web_search"), kSearchThenAnswer);
  // Two pings for the held deltas, three for the released text waiting on the result block.
  EXPECT_EQ(
      event_outline(out),
      (Outline{"message_start", "start:server_tool_use@0", "input_json_delta@0={\"query\":\"weather\"}",
               "stop@0", "ping", "ping", "ping", "ping", "ping", "start:web_search_tool_result@1", "stop@1",
               "start:text@2", "text_delta@2=[Sunny](https://a.example/x) [today\\.](https://b.example/)",
               "stop@2", "message_delta:end_turn", "message_stop"}));
  // The found page takes the citation's title; the cited page no search listed is added after it.
  EXPECT_EQ(result_contents(out), (std::vector<std::string>{std::string(kResults)}));
  EXPECT_NE(out.find(R"("server_tool_use":{"web_search_requests":1})"), std::string::npos);
}

TEST(ResponsesWebSearchStream, UndeclaredToolStreamsTextButOrdersItAfterTheResult) {
  const std::string out = converted_however_cut(ResponsesToAnthropicStream(), kSearchThenAnswer);
  EXPECT_EQ(
      without_pings(event_outline(out)),
      (Outline{"message_start", "start:server_tool_use@0", "input_json_delta@0={\"query\":\"weather\"}",
               "stop@0", "start:web_search_tool_result@1", "stop@1", "start:text@2", "text_delta@2=Sunny ",
               "text_delta@2=today.", "stop@2", "message_delta:end_turn", "message_stop"}));
  // The text carries no citations, yet they still complete the results.
  EXPECT_EQ(result_contents(out), (std::vector<std::string>{std::string(kResults)}));
}

TEST(ResponsesWebSearchStream, TwoSearchesWithTextBetweenComeOutInIndexOrder) {
  const std::string input = events({
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"ws1"}})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws1","status":"completed","action":{"query":"one","sources":[{"url":"https://one.example/","title":"One","page_age":"2 days"}]}}})",
      R"({"type":"response.output_text.delta","item_id":"m1","output_index":1,"content_index":0,"delta":"First."})",
      R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"m1","content":[{"type":"output_text","text":"First."}]}})",
      R"({"type":"response.output_item.added","output_index":2,"item":{"type":"web_search_call","id":"ws2"}})",
      R"({"type":"response.output_item.done","output_index":2,"item":{"type":"web_search_call","id":"ws2","status":"completed","action":{"query":"two"}}})",
      R"({"type":"response.output_text.delta","item_id":"m3","output_index":3,"content_index":0,"delta":"Second"})",
      R"({"type":"response.completed","response":{"status":"completed","output":[)"
      R"({"type":"web_search_call","id":"ws1","status":"completed"},{"type":"message","id":"m1","content":[{"type":"output_text","text":"First."}]},)"
      R"({"type":"web_search_call","id":"ws2","status":"completed"},{"type":"message","id":"m3","content":[{"type":"output_text","text":"Second.","annotations":[{"type":"url_citation","url":"https://one.example/","title":"Better","start_index":0,"end_index":6}]}]}]}})",
  });
  const std::string out = converted_however_cut(ResponsesToAnthropicStream("web_search"), input);
  EXPECT_EQ(without_pings(event_outline(out)),
            (Outline{"message_start", "start:server_tool_use@0", "input_json_delta@0={\"query\":\"one\"}",
                     "stop@0", "start:web_search_tool_result@1", "stop@1", "start:text@2",
                     "text_delta@2=First.", "stop@2", "start:server_tool_use@3",
                     "input_json_delta@3={\"query\":\"two\"}", "stop@3", "start:web_search_tool_result@4",
                     "stop@4", "start:text@5", "text_delta@5=[Second](https://one.example/).", "stop@5",
                     "message_delta:end_turn", "message_stop"}));
  // A source keeps its own title and page age; a page the first search found is not added to the second.
  EXPECT_EQ(
      result_contents(out),
      (std::vector<std::string>{
          R"([{"type":"web_search_result","url":"https://one.example/","title":"One","encrypted_content":"","page_age":"2 days"}])",
          "[]"}));
  EXPECT_NE(out.find(R"("web_search_requests":2)"), std::string::npos);
}

TEST(ResponsesWebSearchStream, CallsAndCitationsSettledAtTheEnd) {
  struct Case {
    std::string name;
    std::string input;
    Outline outline;
    std::vector<std::string> results;
    std::vector<std::string> texts;
    std::optional<std::uint64_t> max_uses = std::nullopt;
  };
  const std::string completed_empty =
      R"({"type":"response.completed","response":{"status":"completed","output":[]}})";
  const Case cases[] = {
      {"announced, never finished, missing from the final output",
       events(
           {R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"ws1","status":"in_progress"}})",
            completed_empty}),
       {"message_start", "start:server_tool_use@0", "input_json_delta@0={}", "stop@0",
        "start:web_search_tool_result@1", "stop@1", "message_delta:end_turn", "message_stop"},
       {R"({"type":"web_search_tool_result_error","error_code":"unavailable"})"},
       {}},
      {"listed only in the final output, without an id",
       events(
           {R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Hi"}]},{"type":"web_search_call","status":"completed","action":{"query":"q"}}]}})"}),
       {"message_start", "start:server_tool_use@0", "input_json_delta@0={\"query\":\"q\"}", "stop@0",
        "start:web_search_tool_result@1", "stop@1", "start:text@2", "text_delta@2=Hi", "stop@2",
        "message_delta:end_turn", "message_stop"},
       {"[]"},
       {"Hi"}},
      {"no ids at all: added and done meet through the output position",
       events(
           {R"({"type":"response.output_item.added","output_index":3,"item":{"type":"web_search_call"}})",
            R"({"type":"response.output_item.done","output_index":3,"item":{"type":"web_search_call","status":"completed"}})",
            completed_empty}),
       {"message_start", "start:server_tool_use@0", "input_json_delta@0={}", "stop@0",
        "start:web_search_tool_result@1", "stop@1", "message_delta:end_turn", "message_stop"},
       {"[]"},
       {}},
      {"the only search failed: cited pages are dropped, the text keeps its link",
       events(
           {R"({"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws1","status":"failed","error":{"code":"rate_limit_exceeded"}}})",
            R"({"type":"response.output_item.done","output_index":1,"item":{"type":"message","id":"m1","content":[{"type":"output_text","text":"See this.","annotations":[{"type":"url_citation","url":"https://c.example/","start_index":4,"end_index":8}]}]}})",
            completed_empty}),
       {"message_start", "start:server_tool_use@0", "input_json_delta@0={}", "stop@0",
        "start:web_search_tool_result@1", "stop@1", "start:text@2",
        "text_delta@2=See [this](https://c.example/).", "stop@2", "message_delta:end_turn", "message_stop"},
       {R"({"type":"web_search_tool_result_error","error_code":"too_many_requests"})"},
       {"See [this](https://c.example/)."}},
      {"text streamed before the search gets its citations listed after it, once",
       events(
           {R"({"type":"response.output_text.delta","item_id":"m0","output_index":0,"content_index":0,"delta":"Intro"})",
            R"({"type":"response.output_item.added","output_index":1,"item":{"type":"web_search_call","id":"ws1"}})",
            R"({"type":"response.output_item.done","output_index":1,"item":{"type":"web_search_call","id":"ws1","status":"completed"}})",
            R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","id":"m0","content":[{"type":"output_text","text":"Intro","annotations":[{"type":"url_citation","url":"https://d.example/","title":"Dee","start_index":0,"end_index":5}]}]}})",
            R"({"type":"response.completed","response":{"status":"completed","output":[{"type":"message","id":"m0","content":[{"type":"output_text","text":"Intro","annotations":[{"type":"url_citation","url":"https://d.example/","title":"Dee","start_index":0,"end_index":5}]}]}]}})"}),
       {"message_start", "start:text@0", "text_delta@0=Intro", "stop@0", "start:server_tool_use@1",
        "input_json_delta@1={}", "stop@1", "start:web_search_tool_result@2", "stop@2", "start:text@3",
        "text_delta@3=Sources: [Dee](https://d.example/)", "stop@3", "message_delta:end_turn",
        "message_stop"},
       {R"([{"type":"web_search_result","url":"https://d.example/","title":"Dee","encrypted_content":"","page_age":null}])"},
       {"Intro", "Sources: [Dee](https://d.example/)"}},
      {"a search beyond max_uses while thinking is open ends the message as truncated",
       events(
           {R"({"type":"response.reasoning_summary_text.delta","item_id":"rs","output_index":0,"delta":"hm"})",
            R"({"type":"response.output_item.added","output_index":1,"item":{"type":"web_search_call","id":"ws1"}})",
            R"({"type":"response.output_item.added","output_index":2,"item":{"type":"web_search_call","id":"ws2"}})",
            R"({"type":"response.output_text.delta","item_id":"m","output_index":3,"content_index":0,"delta":"never"})"}),
       {"message_start", "start:thinking@0", "thinking_delta@0=hm", "start:server_tool_use@1", "stop@1",
        "start:web_search_tool_result@2", "stop@2", "start:server_tool_use@3", "input_json_delta@3={}",
        "stop@3", "start:web_search_tool_result@4", "stop@4", "error:api_error"},
       {"[]", R"({"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"})"},
       {},
       1},
  };
  for (const auto& [name, input, outline, results, expected_texts, max_uses] : cases) {
    SCOPED_TRACE(name);
    const std::string out = converted_however_cut(ResponsesToAnthropicStream("web_search", max_uses), input);
    EXPECT_EQ(without_pings(event_outline(out)), outline);
    EXPECT_EQ(result_contents(out), results);
    EXPECT_EQ(texts(out), expected_texts);
  }
}

TEST(ResponsesWebSearchStream, HeldTextWithoutAFinalResponseEndsAsTruncated) {
  const std::string input = events({
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"web_search_call","id":"ws1","status":"completed"}})",
      R"({"type":"response.output_text.delta","item_id":"m1","output_index":1,"content_index":0,"delta":"half"})",
  });
  // The result can only come with the final response; without it the client must not see success, and is
  // told the stream was cut short of it.
  EXPECT_EQ(
      without_pings(event_outline(converted_however_cut(ResponsesToAnthropicStream("web_search"), input))),
      (Outline{"message_start", "start:server_tool_use@0", "input_json_delta@0={}", "stop@0",
               "error:stream_truncated"}));
}

}  // namespace
}  // namespace quilvane::test
