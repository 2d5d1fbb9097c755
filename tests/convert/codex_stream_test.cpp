/*
 * Feeds upstream streams, Chat and Anthropic, through the two streaming converters and checks the
 * Responses events they write. The helpers chat and anthropic do more than convert: they repeat
 * each input cut at many sizes, demand the same output each time and check that output against the
 * event grammar. A test then looks at the event names in order, or at the response object inside
 * the last event. The cases also cover streams that end early, whole bodies sent in place of a
 * stream, and input that arrives after the end.
 */
#include <gtest/gtest.h>

#include "convert/anthropic_content_parts.h"
#include "convert/anthropic_to_responses_reply.h"
#include "convert/anthropic_to_responses_stream.h"
#include "convert/chat_to_responses_stream.h"
#include "responses_event_grammar.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

using ::testing::ElementsAre;

// One tool of each kind the streams call: a plain function, a custom tool with free text input,
// and a function in a namespace.
const Json kRequestWithTools = json(R"({"tools": [
  {"type": "function", "name": "lookup", "parameters": {"type": "object"}},
  {"type": "custom", "name": "apply_patch"},
  {"type": "namespace", "name": "crm", "tools": [{"type": "function", "name": "find"}]}]})");

// Chat chunks come as bare data lines, while the Anthropic events built with the next helper also
// carry a name.
std::string data(std::string_view json_text) { return fmt::format("data: {}\n\n", json_text); }
std::string event(std::string_view name, std::string_view json_text) {
  return fmt::format("event: {}\ndata: {}\n\n", name, json_text);
}

// Every stream case must give the same events however it is cut, and keep the grammar.
template <class Converter>
std::string converted_however_cut(const Converter& prototype, std::string_view input) {
  // The uncut output is the yardstick for the cut ones. The prototype is const, so no run can pass
  // its state on to the next.
  const std::string whole = run_stream(prototype, input, 0);
  // Steps run from one byte to one less than the whole. The small ones split field names, line
  // ends, JSON escapes and multi-byte letters. An empty input skips the loop and is checked once.
  for (std::size_t step = 1; step < input.size(); ++step) {
    EXPECT_EQ(run_stream(prototype, input, step), whole) << "cut every " << step << " bytes";
    // One bad cut usually means many, so the first failure ends the loop and keeps the log
    // readable.
    if (testing::Test::HasFailure()) break;
  }
  // Checking one output is enough, since the others were just found equal to it.
  const auto report = check_responses_stream(whole);
  EXPECT_TRUE(report.ok()) << report.describe() << "\n" << whole;
  return whole;
}

std::string chat(std::string_view input) {
  return converted_however_cut(ChatToResponsesStream(tool_kind_map_from_request(kRequestWithTools)), input);
}

std::string anthropic(std::string_view input) {
  return converted_however_cut(AnthropicToResponsesStream(tool_kind_map_from_request(kRequestWithTools)),
                               input);
}

// The result is a view into the given value, so tests that keep it store the last event in a
// variable first. Passing a temporary works only within a single expression.
JsonView final_response(const Json& last) { return JsonView(last)["response"]; }

TEST(ChatToResponsesStream, ThinkBlockTextAndToolCallsInOrder) {
  // The opening think tag is split over two chunks, so <thi has to be held back until the next
  // chunk decides whether it is a tag or text. The arguments of the first call are split as well,
  // while the second call arrives in one piece.
  const std::string out = chat(
      data(R"({"id":"c1","model":"m","choices":[{"delta":{"content":"<thi"}}]})") +
      data(R"({"choices":[{"delta":{"content":"nk> plan </think>Hi"}}]})") +
      data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"lookup","arguments":"{\"b\":1, "}}]}}]})") +
      data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a\":2}"}}]}}]})") +
      data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"p","function":{"name":"apply_patch","arguments":"{\"input\":\"x\"}"}}]}}]})") +
      data(
          R"({"choices":[{"finish_reason":"tool_calls","delta":{}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})") +
      "data: [DONE]\n\n");
  // The reasoning closes as soon as text begins, but the text and the calls stay open until the
  // finish reason and then close in output order. The function call streams its arguments as they
  // come. The custom call sends its input at its close instead, because the upstream wraps it in a
  // JSON object that has to be complete before the text can be taken out.
  EXPECT_THAT(
      event_names(out),
      ElementsAre("response.created", "response.in_progress", "response.output_item.added",
                  "response.reasoning_summary_part.added", "response.reasoning_summary_text.delta",
                  "response.reasoning_summary_text.done", "response.reasoning_summary_part.done",
                  "response.output_item.done", "response.output_item.added", "response.content_part.added",
                  "response.output_text.delta", "response.output_item.added",
                  "response.function_call_arguments.delta", "response.function_call_arguments.delta",
                  "response.output_item.added", "response.output_text.done", "response.content_part.done",
                  "response.output_item.done", "response.function_call_arguments.done",
                  "response.output_item.done", "response.custom_tool_call_input.delta",
                  "response.custom_tool_call_input.done", "response.output_item.done", "response.completed"));
  const Json last = last_event(out);
  JsonView response = final_response(last);
  EXPECT_EQ(response["id"], "resp_c1");
  EXPECT_EQ(response["output"][std::size_t{0}]["id"], "rs_resp_c1");
  EXPECT_EQ(response["output"][1]["id"], "resp_c1_msg");
  // The deltas passed the pieces on as they came, and the finished item has the joined arguments
  // with sorted keys and no spaces.
  EXPECT_EQ(response["output"][2]["arguments"], R"({"a":2,"b":1})");
  EXPECT_EQ(response["output"][3]["type"], "custom_tool_call");
  EXPECT_EQ(response["output"][3]["input"], "x");
  // The upstream gave no total, so it is summed: 3 + 4 = 7.
  EXPECT_EQ(response["usage"]["total_tokens"].u64(), 7u);
}

TEST(ChatToResponsesStream, EndingsAndFailures) {
  // names is the full list of events in order, so an extra event fails as surely as a missing one.
  // An empty error_type means that the response has no error type.
  struct Case {
    std::string input;
    std::vector<std::string> names;
    std::string status, error_type;
  };
  // A stream that ends properly without content is a completed, empty response, while no bytes at
  // all count as truncated. A stream that fails before its first chunk sends response.failed by
  // itself. After a first good chunk, the failure follows the two opening events.
  const std::vector<Case> cases = {
      {"data: [DONE]\n\n",
       {"response.created", "response.in_progress", "response.completed"},
       "completed",
       ""},
      {"", {"response.failed"}, "failed", "stream_truncated"},
      {data(R"({"error":{"message":"boom","type":"rate_limit"}})"),
       {"response.failed"},
       "failed",
       "rate_limit"},
      // A good chunk may carry "error": null.
      {data(R"({"error":null,"choices":[{"delta":{"content":"ok"},"finish_reason":"stop"}]})") +
           "data: [DONE]\n\n",
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_text.done",
        "response.content_part.done", "response.output_item.done", "response.completed"},
       "completed",
       ""},
      // Cut after text: incomplete.
      {data(R"({"choices":[{"delta":{"content":"partial"}}]})"),
       {"response.created", "response.in_progress", "response.output_item.added",
        "response.content_part.added", "response.output_text.delta", "response.output_text.done",
        "response.content_part.done", "response.output_item.done", "response.completed"},
       "incomplete",
       ""},
      // Nameless calls only: no usable call.
      {data(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"x","function":{"arguments":"{}"}}]},"finish_reason":"tool_calls"}]})") +
           "data: [DONE]\n\n",
       {"response.created", "response.in_progress", "response.failed"},
       "failed",
       "upstream_tool_call_dropped"},
      // Anything after [DONE], an error event included, sends nothing more.
      {"data: [DONE]\n\n" + event("error", R"({"error":{"message":"late"}})") +
           data(R"({"choices":[{"delta":{"content":"late"}}]})"),
       {"response.created", "response.in_progress", "response.completed"},
       "completed",
       ""},
  };
  for (const Case& c : cases) {
    const std::string out = chat(c.input);
    EXPECT_EQ(event_names(out), c.names) << c.input;
    const Json last = last_event(out);
    EXPECT_EQ(final_response(last)["status"], c.status) << c.input;
    EXPECT_EQ(final_response(last)["error"]["type"].text(), c.error_type) << c.input;
  }
}

// A whole completion in place of the stream is replayed as one, also behind a byte-order mark however the
// mark is cut.
TEST(ChatToResponsesStream, AWholeCompletionBehindAByteOrderMarkIsReplayedAsAStream) {
  const std::string completion =
      R"({"id":"c","model":"m9","choices":[{"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":1}})";
  const std::string plain = chat(completion);
  // Asserted first, because otherwise two equal failures would satisfy the comparison below.
  ASSERT_EQ(final_response(last_event(plain))["status"], "completed") << plain;
  // The second input puts a line break before the mark and a space after it, so blanks on both
  // sides of the mark have to be skipped.
  for (const std::string& input : {"\xEF\xBB\xBF" + completion, "\n\xEF\xBB\xBF " + completion})
    EXPECT_EQ(chat(input), plain) << input;
}

TEST(ChatToResponsesStream, ToolCallCutOffEndsIncompleteWithoutArgumentsDone) {
  // The stream ends inside the arguments, with neither a finish reason nor [DONE].
  const std::string out = chat(data(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"lookup","arguments":"{\"q\":"}}]}}]})"));
  const auto names = event_names(out);
  // A done event would tell the client that the arguments are whole, and it might run the tool
  // with half of them.
  EXPECT_EQ(std::ranges::count(names, "response.function_call_arguments.done"), 0);
  const Json last = last_event(out);
  JsonView response = final_response(last);
  EXPECT_EQ(response["status"], "incomplete");
  EXPECT_EQ(response["output"][std::size_t{0}]["status"], "incomplete");
  // The fragment cannot be parsed, so it is handed on exactly as received and not rewritten.
  EXPECT_EQ(response["output"][std::size_t{0}]["arguments"], R"({"q":)");
}

TEST(ChatToResponsesStream, ReasoningAfterItsItemClosedSendsNoDelta) {
  const std::string out =
      chat(data(R"({"choices":[{"delta":{"reasoning_content":"a"}}]})") +
           data(R"({"choices":[{"delta":{"content":"text"}}]})") +
           data(R"({"choices":[{"delta":{"reasoning_content":"b"}}]})") +
           data(R"({"choices":[{"finish_reason":"stop","delta":{}}]})") + "data: [DONE]\n\n");
  // The first delta belongs to the open reasoning item. The text closes that item, and a delta for
  // a closed item would break the event grammar, so the later reasoning sends none.
  EXPECT_EQ(std::ranges::count(event_names(out), "response.reasoning_summary_text.delta"), 1);
}

TEST(ChatToResponsesStream, NamespacedCallGoesBackUnderItsOwnName) {
  // The name arrives flattened, as it was sent upstream, and the map built from the request's
  // tools gives the two parts back.
  const std::string out = chat(
      data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"n","function":{"name":"crm__find","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})") +
      "data: [DONE]\n\n");
  const Json last = last_event(out);
  JsonView call = final_response(last)["output"][std::size_t{0}];
  EXPECT_EQ(call["name"], "find");
  EXPECT_EQ(call["namespace"], "crm");
}

// A complete message with a signed thinking block, a text with a two-byte letter, and a tool call
// whose arguments come in two pieces. The ping between them must produce no event. Two tests below
// use it, so a change here moves the expectations of both.
const std::string kAnthropicStream =
    event(
        "message_start",
        R"({"type":"message_start","message":{"id":"msg_1","model":"claude","usage":{"input_tokens":10,"cache_read_input_tokens":100}}})") +
    event("content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})") +
    event("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"t1"}})") +
    event("content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"t2"}})") +
    event(
        "content_block_delta",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})") +
    event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    event("ping", R"({"type":"ping"})") +
    event("content_block_start",
          R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
    event("content_block_delta",
          R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Héllo"}})") +
    event("content_block_stop", R"({"type":"content_block_stop","index":1})") +
    event(
        "content_block_start",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tu","name":"crm__find","input":{}}})") +
    event(
        "content_block_delta",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"b\":1,"}})") +
    event(
        "content_block_delta",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"a\":2}"}})") +
    event("content_block_stop", R"({"type":"content_block_stop","index":2})") +
    event("message_delta",
          R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":7}})") +
    event("message_stop", R"({"type":"message_stop"})");

TEST(AnthropicToResponsesStream, ThinkingTextAndNamespacedToolUse) {
  const std::string out = anthropic(kAnthropicStream);
  const Json last = last_event(out);
  JsonView response = final_response(last);
  EXPECT_EQ(response["id"], "resp_msg_1");
  JsonView reasoning = response["output"][std::size_t{0}];
  // The final 0 is the item's place in the output. The text item below ends in 1 for the same
  // reason.
  EXPECT_EQ(reasoning["id"], "rs_resp_msg_1_0");
  EXPECT_EQ(reasoning["summary"][std::size_t{0}]["text"], "t1t2");
  // The signed block travels in encrypted_content, so a client that sends the item back returns
  // the signature with it. The two thinking deltas are joined before encoding.
  auto block = decode_thinking_replay(reasoning["encrypted_content"].text());
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, json(R"({"type":"thinking","thinking":"t1t2","signature":"sig"})"));
  EXPECT_EQ(response["output"][1]["id"], "resp_msg_1_msg_1");
  EXPECT_EQ(response["output"][2]["name"], "find");
  EXPECT_EQ(response["output"][2]["namespace"], "crm");
  EXPECT_EQ(response["output"][2]["arguments"], R"({"a":2,"b":1})");
  // The cached tokens are added to the input, as Responses counts them: 10 + 100 = 110, and 7
  // output tokens make 117.
  EXPECT_EQ(response["usage"].copy(), json(R"({"input_tokens":110,"output_tokens":7,"total_tokens":117,
      "output_tokens_details":{"reasoning_tokens":0},"input_tokens_details":{"cached_tokens":100,"cache_write_tokens":0}})"));
}

TEST(AnthropicToResponsesStream, StreamAndWholeBodyGiveTheSameItemsAndUsage) {
  // The same stream takes two routes: joined into one message and converted as a whole, and
  // converted event by event. The whole-body result is the reference.
  const Json message = must(aggregate_anthropic_sse(kAnthropicStream));
  const ToolKindMap tools = tool_kind_map_from_request(kRequestWithTools);
  const Json buffered = must(anthropic_to_responses_response(message, tools));
  const Json streamed_last = last_event(anthropic(kAnthropicStream));
  JsonView streamed = final_response(streamed_last);
  // Compares the items with their ids, so both routes have to number them alike. A client may then
  // switch between streaming and not without seeing a difference.
  EXPECT_EQ(streamed["output"].copy(), JsonView(buffered)["output"].copy());
  EXPECT_EQ(streamed["usage"].copy(), JsonView(buffered)["usage"].copy());
  EXPECT_EQ(streamed["status"].text(), JsonView(buffered)["status"].text());
  // A whole JSON body sent to a streaming request is replayed as the same stream.
  const Json replayed_last = last_event(anthropic(" \n" + write_json(message)));
  EXPECT_EQ(final_response(replayed_last)["output"].copy(), JsonView(buffered)["output"].copy());
}

TEST(AnthropicToResponsesStream, EndingsAndFailures) {
  struct Case {
    std::string input;
    std::string status, error_type, error_message;
  };
  const std::string start = event("message_start", R"({"type":"message_start","message":{"id":"m"}})");
  // The arguments break off inside a key, so they can never be parsed.
  const std::string tool_open =
      event(
          "content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"lookup"}})") +
      event(
          "content_block_delta",
          R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"q"}})");
  // What the upstream had sent before the cut decides the outcome. Nothing, or just the message's
  // start, is a failure, while an open tool call is worth keeping and gives an incomplete
  // response. A refusal also ends incomplete, and the error after message_stop changes nothing, as
  // the response is already closed.
  const std::vector<Case> cases = {
      {"", "failed", "stream_truncated", "Upstream Anthropic stream ended before message_stop"},
      {start, "failed", "stream_truncated", "Upstream Anthropic stream ended before message_stop"},
      {event("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "failed", "overloaded_error", "Overloaded"},
      {start + tool_open, "incomplete", "", ""},
      {start + event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})") +
           event("message_stop", R"({"type":"message_stop"})") +
           event("error", R"({"type":"error","error":{"message":"late"}})"),
       "incomplete", "", ""},
  };
  for (const Case& c : cases) {
    const std::string out = anthropic(c.input);
    const Json last = last_event(out);
    JsonView response = final_response(last);
    EXPECT_EQ(response["status"], c.status) << c.input;
    // A response without an error reads as an empty text here, so the empty strings in the cases
    // also check that no error type was set.
    EXPECT_EQ(response["error"]["type"].text(), c.error_type) << c.input;
    EXPECT_EQ(response["error"]["message"].text(), c.error_message) << c.input;
  }
  const std::string cut = anthropic(start + tool_open);
  // The open call is closed as incomplete, and no event claims that its arguments are whole.
  EXPECT_EQ(std::ranges::count(event_names(cut), "response.function_call_arguments.done"), 0);
  const Json cut_last = last_event(cut);
  EXPECT_EQ(final_response(cut_last)["output"][std::size_t{0}]["status"], "incomplete");
}

TEST(AnthropicToResponsesStream, DeltasAfterABlockClosedSendNothing) {
  // The text block opens and closes without content, and its delta comes afterwards. The block
  // index is still known, so the converter has to remember that the block is closed.
  const std::string out = anthropic(
      event("message_start", R"({"type":"message_start","message":{"id":"m"}})") +
      event("content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
      event("content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}})") +
      event("message_stop", R"({"type":"message_stop"})"));
  EXPECT_EQ(std::ranges::count(event_names(out), "response.output_text.delta"), 0);
}

TEST(AnthropicToResponsesStream, TransportErrorAfterCompletionSendsNothing) {
  // Drives the converters directly, because the helpers above only feed input and this needs a
  // transport error after it.
  AnthropicToResponsesStream stream(ToolKindMap{});
  std::string out;
  // A lone message_stop, with no message before it, is enough to end the stream.
  stream.feed(event("message_stop", R"({"type":"message_stop"})"), out);
  // The size is noted after the end. A dropped connection at that point must add nothing, or the
  // client would see a failure after its completed response.
  const std::size_t closed = out.size();
  stream.fail_transport("reset", out);
  EXPECT_EQ(out.size(), closed);
  ChatToResponsesStream chat_stream{ToolKindMap{}};
  std::string chat_out;
  // The Chat converter has to keep the same rule, with [DONE] as its end.
  chat_stream.feed("data: [DONE]\n\n", chat_out);
  const std::size_t chat_closed = chat_out.size();
  chat_stream.fail_transport("reset", chat_out);
  EXPECT_EQ(chat_out.size(), chat_closed);
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// Found by fuzzing: blank lines before a body that opens like JSON.
TEST(AnthropicToResponsesStream, BlankLinesBeforeAJsonBodyAreReadTheSameHoweverCut) {
  // The blank lines could belong to an event stream or stand before a JSON body, and a cut may
  // fall between them. The choice has to come out the same either way, with bare line feeds and
  // with carriage returns. The returned text is not needed, since the helper makes the checks
  // itself.
  for (const std::string_view input : {"\n\n[\n]", "\n\n{\"type\":\"message\"}", "\r\n\r\n[]"}) {
    converted_however_cut(AnthropicToResponsesStream(ToolKindMap()), input);
  }
}

}  // namespace
}  // namespace quilvane::test
