/*
 * Feeds chat completion streams to the converter and checks the Anthropic events that come out.
 * Most tests compare an outline, in which each entry gives an event with its block index and text,
 * as in "text_delta@0=Hel"; exact JSON is compared where ids or token counts matter. A stream
 * object keeps its state between calls: feed() takes input, fail() reports a read error, and
 * finish() marks the end of the input. The tests cover normal answers, tool calls in fragments,
 * odd chunks, and every way a stream can end early.
 */
#include "convert/chat_to_anthropic_stream.h"

#include "convert/stream_harness.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

using Outline = std::vector<std::string>;

// Chat streams have no event names, so each payload is only a data line closed by a blank line.
std::string sse(std::initializer_list<std::string_view> payloads) {
  std::string body;
  for (const auto payload : payloads) body.append("data: ").append(payload).append("\n\n");
  return body;
}

// Each conversion starts from a new stream object, so nothing carries over from one input to the
// next.
std::string convert(std::string_view input) { return converted_however_cut(ChatToAnthropicStream(), input); }

// The first chunk has empty content, which must not open a block. The usage arrives after the
// finish reason in a chunk without choices, so message_delta has to wait for it instead of going
// out at the finish.
TEST(ChatToAnthropicStream, TextAnswerWithUsageAfterTheFinish) {
  const std::string out = convert(sse({
      R"({"id":"chatcmpl-1","model":"m","choices":[{"delta":{"role":"assistant","content":""}}]})",
      R"({"choices":[{"delta":{"content":"Hel"}}]})",
      R"({"choices":[{"delta":{"content":"lo \u4e2d"}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2}})",
      "[DONE]",
  }));
  EXPECT_EQ(event_outline(out),
            (Outline{"message_start", "start:text@0", "text_delta@0=Hel", "text_delta@0=lo \xE4\xB8\xAD",
                     "stop@0", "message_delta:end_turn", "message_stop"}));
  const auto events = read_anthropic_events(out, nullptr);
  // message_start leaves before any count is known, so its usage is zero; the real numbers follow
  // in message_delta, which is event 5.
  EXPECT_EQ(
      write_json(events[0].data),
      R"({"type":"message_start","message":{"id":"chatcmpl-1","type":"message","role":"assistant",)"
      R"("model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})");
  EXPECT_EQ(write_json(events[5].data),
            R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
            R"("usage":{"input_tokens":10,"output_tokens":2}})");
}

// Reasoning is read from either key, and a null in one does not hide the other. The second chunk
// carries both kinds, so the thinking block gets "b" and is stopped before the text block opens.
// An empty arguments string still gives a delta, with no text in it.
TEST(ChatToAnthropicStream, ReasoningThenTextThenToolCall) {
  const std::string out = convert(sse({
      R"({"choices":[{"delta":{"reasoning":"a","reasoning_content":null}}]})",
      R"({"choices":[{"delta":{"reasoning_content":"b","content":"c"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"x\""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":30},"cache_creation_input_tokens":80}})",
      "[DONE]",
  }));
  EXPECT_EQ(event_outline(out),
            (Outline{"message_start", "start:thinking@0", "thinking_delta@0=a", "thinking_delta@0=b",
                     "stop@0", "start:text@1", "text_delta@1=c", "stop@1", "start:tool_use@2",
                     "input_json_delta@2=", "input_json_delta@2={\"x\"", "input_json_delta@2=:1}", "stop@2",
                     "message_delta:tool_use", "message_stop"}));
  const auto events = read_anthropic_events(out, nullptr);
  // Event 13 is the message_delta. 100 prompt tokens less 30 read and 80 written would be -10, so
  // the input is held at 0.
  EXPECT_EQ(
      events[13].data.as_object().at("usage"),
      json(
          R"({"input_tokens":0,"output_tokens":5,"cache_read_input_tokens":30,"cache_creation_input_tokens":80})"));
}

// A block start must carry both id and name. Call 0 has only a name at first, so its arguments are
// held back and sent as the first delta once the id arrives. Call 1 never gets either, so it
// starts at the finish with made-up values. Call 2 brings nothing at all and gives no block.
TEST(ChatToAnthropicStream, ToolCallsWaitForIdAndNameAndStartLateAtTheFinish) {
  const std::string out = convert(sse({
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{\"a\""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"arguments":":1}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}},{"index":2}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      "[DONE]",
  }));
  EXPECT_EQ(event_outline(out),
            (Outline{"message_start", "start:tool_use@0", "input_json_delta@0={\"a\"",
                     "input_json_delta@0=:1}", "start:tool_use@1", "input_json_delta@1={}", "stop@0",
                     "stop@1", "message_delta:tool_use", "message_stop"}));
  // The outline does not show ids or names, so the made-up ones are looked for in the raw output.
  EXPECT_NE(out.find(R"("id":"tool_call_1","name":"unknown_tool")"), std::string::npos);
}

TEST(ChatToAnthropicStream, FragmentsWithoutIndexContinueOrAppend) {
  // Upstreams that leave out "index" still stream parallel calls: a new id is a new call, no id continues
  // the last one.
  const std::string out = convert(sse({
      R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"id":"b","function":{"name":"g","arguments":"[]"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      "[DONE]",
  }));
  // The fragment without an id lands in block 0, and the new id "b" opens block 1. Tool blocks
  // stay open until the finish, which is why stop@0 comes after start@1.
  EXPECT_EQ(event_outline(out), (Outline{"message_start", "start:tool_use@0", "input_json_delta@0={",
                                         "input_json_delta@0=}", "start:tool_use@1", "input_json_delta@1=[]",
                                         "stop@0", "stop@1", "message_delta:tool_use", "message_stop"}));
}

// 499 spaces followed by a letter pass untouched, but a run of 500 ends the call's arguments.
// Neither that run nor the later "y" is written, while the block and the message still close in
// the normal way.
TEST(ChatToAnthropicStream, EndlessWhiteSpaceInArgumentsIsCutOff) {
  const std::string spaces499(499, ' ');
  const std::string first =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":")" +
      spaces499 + R"(x"}}]}}]})";
  const std::string second = R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" +
                             std::string(500, ' ') + R"("}}]}}]})";
  const std::string later =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"y"}}]}}]})";
  // Driven directly and without finish(): the [DONE] payload alone is enough to end the message.
  ChatToAnthropicStream stream;
  std::string out;
  stream.feed(
      sse({first, second, later, R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"}),
      out);
  EXPECT_EQ(event_outline(out),
            (Outline{"message_start", "start:tool_use@0", "input_json_delta@0=" + spaces499 + "x", "stop@0",
                     "message_delta:tool_use", "message_stop"}));
}

TEST(ChatToAnthropicStream, ReadsChunksThatCarryNullsAndOddShapes) {
  // Null ids, models and counts, a choice without delta, and both reasoning keys must not drop the chunk.
  const std::string out = convert(sse({
      R"({"id":null,"model":null,"choices":[{"delta":{"content":"a","reasoning":"","reasoning_content":"r"}}]})",
      R"({"choices":[{"finish_reason":"stop"}],"usage":{"prompt_tokens":null,"completion_tokens":3}})",
      R"({"choices":[{"delta":{"content":"lost"}}]} trailing)",
      "[done]",
      "[DONE]",
  }));
  // The empty "reasoning" gives way to "reasoning_content", and reasoning goes out before the text
  // of the same chunk. The payload with trailing words is not valid JSON, so "lost" never appears,
  // and "[done]" in lower case does not end the stream.
  EXPECT_EQ(event_outline(out),
            (Outline{"message_start", "start:thinking@0", "thinking_delta@0=r", "stop@0", "start:text@1",
                     "text_delta@1=a", "stop@1", "message_delta:end_turn", "message_stop"}));
  // A null count reads as 0 and leaves the other count of the same chunk in place.
  EXPECT_NE(out.find(R"("usage":{"input_tokens":0,"output_tokens":3})"), std::string::npos);
}

// The reader is strict about kinds even though it accepts nulls: a numeric id, a count written as
// 1.0, a negative index or a list at the top level makes the whole chunk unreadable.
TEST(ChatToAnthropicStream, RejectsChunksWithImpossibleKinds) {
  EXPECT_TRUE(read_chat_stream_chunk("{}"));
  EXPECT_FALSE(read_chat_stream_chunk(R"({"id":5})"));
  // A count beyond 32 bits is held at the largest one, not taken for a broken chunk.
  EXPECT_EQ(read_chat_stream_chunk(R"({"usage":{"prompt_tokens":5000000000}})")->usage->prompt_tokens,
            4294967295u);
  EXPECT_FALSE(read_chat_stream_chunk(R"({"usage":{"prompt_tokens":1.0}})"));
  EXPECT_FALSE(read_chat_stream_chunk(R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})"));
  EXPECT_FALSE(read_chat_stream_chunk("[1]"));
  // A key given twice is refused, at any depth, not read as its last value.
  EXPECT_FALSE(read_chat_stream_chunk(R"({"id":"a","id":"b"})"));
  EXPECT_FALSE(read_chat_stream_chunk(R"({"choices":[{"delta":{"content":"x","content":"y"}}]})"));
  // The same key in two different objects is no duplicate, so two choices may each have their
  // content.
  EXPECT_TRUE(read_chat_stream_chunk(R"({"choices":[{"delta":{"content":"x"}},{"delta":{"content":"y"}}]})"));
  // Null and missing look the same to the caller: neither the content nor the usage holds a value.
  const auto chunk = read_chat_stream_chunk(R"({"choices":[{"delta":{"content":null}}],"usage":null})");
  ASSERT_TRUE(chunk);
  EXPECT_FALSE(chunk->choices[0].delta.content);
  EXPECT_FALSE(chunk->usage);
}

// Either a finish reason or [DONE] is enough for a clean ending; with neither, the stream ends in
// an error event. Open blocks are stopped on a clean ending but left open before an error. When
// [DONE] comes without a finish reason, the stop reason is tool_use if a tool call was started,
// and end_turn otherwise.
TEST(ChatToAnthropicStream, EndsEveryUnfinishedOrFailedStreamAsSuch) {
  struct Case {
    std::string name;
    std::string input;
    Outline expected;
  };
  const std::string text = R"({"choices":[{"delta":{"content":"hi"}}]})";
  const std::string tool =
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]}}]})";
  const std::string thinking = R"({"choices":[{"delta":{"reasoning":"hm"}}]})";
  const Case cases[] = {
      {"empty body", "", {"error:api_error"}},
      {"no SSE at all", R"({"id":"x","choices":[]})", {"error:api_error"}},
      // Cut before the event the table reads as the last: broken, whatever it carried.
      {"text, no finish, no [DONE]",
       sse({text}),
       {"message_start", "start:text@0", "text_delta@0=hi", "error:api_error"}},
      {"tool call cut off", sse({tool}), {"message_start", "start:tool_use@0", "error:api_error"}},
      {"thinking cut off",
       sse({thinking}),
       {"message_start", "start:thinking@0", "thinking_delta@0=hm", "error:api_error"}},
      {"finish, no [DONE]",
       sse({text, R"({"choices":[{"delta":{},"finish_reason":"length"}]})"}),
       {"message_start", "start:text@0", "text_delta@0=hi", "stop@0", "message_delta:max_tokens",
        "message_stop"}},
      {"[DONE] without finish stops the blocks",
       sse({text, tool, "[DONE]"}),
       {"message_start", "start:text@0", "text_delta@0=hi", "stop@0", "start:tool_use@1", "stop@1",
        "message_delta:tool_use", "message_stop"}},
      {"error payload before [DONE]",
       sse({text, R"({"error":{"message":"rate limited","type":"rate_limit_error"}})", "[DONE]"}),
       {"message_start", "start:text@0", "text_delta@0=hi", "error:rate_limit_error"}},
      {"error payload with code only",
       sse({R"({"error":{"message":"bad","code":"server_error"}})"}),
       {"error:api_error"}},
      {"null error is no error",
       sse({R"({"error":null,"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})", "[DONE]"}),
       {"message_start", "start:text@0", "text_delta@0=hi", "stop@0", "message_delta:end_turn",
        "message_stop"}},
      {"later input after [DONE] is ignored",
       sse({text, "[DONE]", text, "[DONE]"}),
       {"message_start", "start:text@0", "text_delta@0=hi", "stop@0", "message_delta:end_turn",
        "message_stop"}},
  };
  // The name goes into the trace, so a failing outline can be matched to its case.
  for (const auto& [name, input, expected] : cases) {
    SCOPED_TRACE(name);
    const std::string out = convert(input);
    EXPECT_EQ(event_outline(out), expected);
  }
  // The outline holds only the error's type, so the upstream's own message is checked separately.
  const std::string out = convert(sse({R"({"error":{"message":"rate limited","type":"rate_limit_error"}})"}));
  EXPECT_NE(out.find(R"("message":"rate limited")"), std::string::npos);
}

// A connection may break at any time, but that matters only while the message is incomplete.
TEST(ChatToAnthropicStream, ReadErrorFailsOnlyAnUnfinishedMessage) {
  ChatToAnthropicStream cut;
  std::string out;
  cut.feed(sse({R"({"choices":[{"delta":{"content":"hi"}}]})"}), out);
  cut.fail("connection reset", out);
  // The error has already ended the stream, so finish() must not add a second error for the
  // missing end.
  cut.finish(out);
  EXPECT_EQ(event_outline(out),
            (Outline{"message_start", "start:text@0", "text_delta@0=hi", "error:api_error"}));
  EXPECT_NE(out.find("Stream error: connection reset"), std::string::npos);

  // Here [DONE] arrived before the read error. Both fail() and finish() must stay silent, or the
  // client would see an error after a complete answer.
  ChatToAnthropicStream complete;
  out.clear();
  complete.feed(sse({R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})", "[DONE]"}), out);
  complete.fail("connection reset", out);
  complete.finish(out);
  EXPECT_EQ(event_outline(out).back(), "message_stop");
  // The last event alone would not show a fault further up, so the whole output also goes through
  // the grammar check.
  EXPECT_TRUE(check_anthropic_stream(out).ok());
}

}  // namespace
}  // namespace quilvane::test
