/*
 * Feeds hand-written Gemini event streams to the converter and checks the Anthropic events that
 * come out. Payloads are framed by sse, converted, and reduced by event_outline to short strings
 * such as "text_delta@0=A", where the number is the block index; details an outline leaves out,
 * such as ids and usage, are searched for in the raw output. The tests on cut points and late
 * counts drive run_converter with chosen step sizes. Tool-call merging and the shadow store are
 * also tested directly, without a stream around them.
 */
#include "convert/gemini_to_anthropic_stream.h"

#include "base/text.h"
#include "convert/stream_harness.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

using Outline = std::vector<std::string>;

// Payloads are framed as they stand, with no JSON check, so a test can also send an event whose
// data does not parse. CRLF is used for both the line end and the blank line that closes an event.
std::string sse(std::initializer_list<std::string_view> payloads) {
  std::string body;
  for (const auto payload : payloads) body.append("data: ").append(payload).append("\r\n\r\n");
  return body;
}

std::string convert(std::string_view input) {
  return converted_however_cut(GeminiToAnthropicStream(), input);
}

TEST(GeminiToAnthropicStream, StreamsTextWhetherCumulativeOrIncremental) {
  // The usage here has no candidatesTokenCount, so the output count must be worked out from the
  // total: 15 - 10 = 5.
  const std::string end =
      R"({"candidates":[{"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":10,"totalTokenCount":15}})";
  const Outline expected{"message_start", "start:text@0",           "text_delta@0=A", "text_delta@0=B",
                         "stop@0",        "message_delta:end_turn", "message_stop"};
  // The second chunk repeats the text so far ("AB" after "A"), and only the new "B" may go out as
  // a delta.
  EXPECT_EQ(
      event_outline(convert(
          sse({R"({"responseId":"r","modelVersion":"g","candidates":[{"content":{"parts":[{"text":"A"}]}}]})",
               R"({"candidates":[{"content":{"parts":[{"text":"AB"}]}}]})", end}))),
      expected);
  // Here each chunk carries only its new text. The thought part must leave no trace in the output,
  // and the event that is not JSON is passed over without ending the stream, so the outline equals
  // the cumulative one.
  const std::string out = convert(
      sse({R"({"candidates":[{"content":{"parts":[{"text":"secret","thought":true},{"text":"A"}]}}]})",
           "not json", R"({"candidates":[{"content":{"parts":[{"text":"B"}]}}]})", end}));
  EXPECT_EQ(event_outline(out), expected);
  EXPECT_EQ(out.find("secret"), std::string::npos);
  EXPECT_NE(out.find(R"("usage":{"input_tokens":10,"output_tokens":5})"), std::string::npos);
}

// The answer ends at the chunk with the finish reason, which the table reads as Gemini's last, however long
// the upstream keeps its body open after it; and a stream whose lines end in CR alone reads the same.
TEST(GeminiToAnthropicStream, EndsAtTheFinishReasonNotAtTheBodysEnd) {
  const std::string input = sse(
      {R"({"responseId":"r","candidates":[{"content":{"parts":[{"text":"A"}]}}]})",
       R"({"candidates":[{"content":{"parts":[{"text":"B"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}})"});
  const std::string whole = convert(input);
  EXPECT_EQ(event_outline(whole).back(), "message_stop");
  // Changing the piece size moves the cuts through the event framing and the JSON, and the output
  // must stay byte for byte the same.
  for (std::size_t step = 0; step < input.size(); ++step)
    EXPECT_EQ(run_converter(GeminiToAnthropicStream(), input, step, false), whole) << "cut every " << step;
  std::string cr_only = input;
  // With each LF turned into CR, an event ends in four CRs; halving the pairs leaves two, which
  // are one line end and one blank line.
  for (char& c : cr_only) c = c == '\n' ? '\r' : c;
  cr_only = std::string(replace_all(cr_only, "\r\r", "\r"));
  EXPECT_EQ(convert(cr_only), whole);
}

// Where the provider's final counts come after the finish chunk (a finish chunk that counts the prompt alone,
// or a first candidate that finishes before the second), the answer ends with them, as a Gemini client's
// own stream does: the client's message_delta has the final output count.
TEST(GeminiToAnthropicStream, EndsWithTheFinalCountsThatComeAfterTheFinish) {
  const std::string final_counts =
      R"({"usageMetadata":{"promptTokenCount":30,"candidatesTokenCount":20,"totalTokenCount":50}})";
  // In the first input the finish chunk has no output count and a chunk without candidates brings
  // it. In the second, candidate 0 finishes at a count of 8 while candidate 1 is still open, and
  // the count of 20 comes with candidate 1's finish.
  const std::string inputs[] = {
      sse({R"({"candidates":[{"content":{"parts":[{"text":"A"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":30}})",
           final_counts}),
      sse({R"({"candidates":[{"content":{"parts":[{"text":"A"}]},"index":0},{"content":{"parts":[{"text":"x"}]},"index":1}]})",
           R"({"candidates":[{"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":30,"candidatesTokenCount":8,"totalTokenCount":38}})",
           R"({"candidates":[{"finishReason":"STOP","index":1}],"usageMetadata":{"promptTokenCount":30,"candidatesTokenCount":20,"totalTokenCount":50}})"}),
  };
  for (const std::string& input : inputs) {
    // Stepping by 7 samples the piece sizes 1, 8, 15 and so on, rather than trying each one.
    for (std::size_t step = 1; step <= input.size(); step += 7) {
      const std::string out = run_converter(GeminiToAnthropicStream(), input, step, false);
      EXPECT_EQ(event_outline(out).back(), "message_stop") << "cut every " << step;
      EXPECT_NE(out.find(R"("usage":{"input_tokens":30,"output_tokens":20})"), std::string::npos) << out;
    }
  }
}

// Calls are held until the finish, because a later chunk may still change an earlier call's id or
// arguments. Text is not held: its block opens first and is closed before the first tool block.
// Gemini's reason is STOP, yet the stop reason becomes tool_use because calls were made.
TEST(GeminiToAnthropicStream, ToolCallsComeWholeAtTheEnd) {
  const std::string out = convert(sse({
      R"({"candidates":[{"content":{"parts":[{"text":"let me look"},{"functionCall":{"name":"read","args":{"path":"a"}}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"real","name":"read","args":{"path":"a"}}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"grep","args":{"q":"x"}}}]}}]})",
      R"({"candidates":[{"finishReason":"STOP"}]})",
  }));
  // The repeated call at the same place takes over the synthetic id; a different call there is a new one.
  EXPECT_EQ(event_outline(out), (Outline{"message_start", "start:text@0", "text_delta@0=let me look",
                                         "stop@0", "start:tool_use@1", "input_json_delta@1={\"path\":\"a\"}",
                                         "stop@1", "start:tool_use@2", "input_json_delta@2={\"q\":\"x\"}",
                                         "stop@2", "message_delta:tool_use", "message_stop"}));
  EXPECT_NE(out.find(R"("id":"real","name":"read")"), std::string::npos);
  // The grep call never got an id from upstream, so it keeps the generated one.
  EXPECT_NE(out.find(R"("id":"gemini_synth_)"), std::string::npos);
}

TEST(GeminiToAnthropicStream, ParallelCallsInSeparateChunksAreKept) {
  // Each merge passes a list of one call, so the three calls share position 0 and only name and
  // arguments can tell them apart. "b" differs from "a" and is appended; the third call has the
  // name "a" and extends its arguments, so it updates the first entry in place and adds its
  // signature.
  GeminiStreamToolCalls calls;
  calls.merge({{std::nullopt, "a", json(R"({"x":1})"), std::nullopt}});
  calls.merge({{std::nullopt, "b", json(R"({"y":2})"), std::nullopt}});
  calls.merge({{std::nullopt, "a", json(R"({"x":1,"z":3})"), "sig"}});
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(calls.calls().size(), 2u);
  EXPECT_EQ(calls.calls()[0].args, json(R"({"x":1,"z":3})"));
  EXPECT_EQ(calls.calls()[0].thought_signature, "sig");
  EXPECT_EQ(calls.calls()[1].name, "b");
}

TEST(GeminiToAnthropicStream, EndingsForBlocksErrorsAndCuts) {
  struct Case {
    std::string name;
    std::string input;
    Outline expected;
  };
  // MAX_TOKENS wins over the tool_use stop reason, and a call without args gets an empty object as
  // input. After an error the outline ends at once, with neither a block stop nor message_stop, so
  // a client cannot take a cut answer for a complete one. An empty body fails before
  // message_start.
  const Case cases[] = {
      {"blocked prompt",
       sse({R"({"promptFeedback":{"blockReason":"SAFETY"}})"}),
       {"message_start", "start:text@0", "text_delta@0=Request blocked by Gemini safety filters: SAFETY",
        "stop@0", "message_delta:refusal", "message_stop"}},
      {"max tokens with a tool call",
       sse({R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}}]},"finishReason":"MAX_TOKENS"}]})"}),
       {"message_start", "start:tool_use@0", "input_json_delta@0={}", "stop@0", "message_delta:max_tokens",
        "message_stop"}},
      {"error object in the stream",
       sse({R"({"candidates":[{"content":{"parts":[{"text":"A"}]}}]})",
            R"({"error":{"code":429,"message":"Resource exhausted","status":"RESOURCE_EXHAUSTED"}})"}),
       {"message_start", "start:text@0", "text_delta@0=A", "error:api_error"}},
      {"cut before a finish reason",
       sse({R"({"candidates":[{"content":{"parts":[{"text":"A"}]}}]})"}),
       {"message_start", "start:text@0", "text_delta@0=A", "error:api_error"}},
      {"empty body", "", {"error:api_error"}},
  };
  for (const auto& [name, input, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(event_outline(convert(input)), expected);
  }
}

TEST(GeminiToAnthropicStream, RecordsTheTurnOnlyWhenItCompletes) {
  // The target holds a pointer to the store, so the store is declared before the converters that
  // use it.
  GeminiShadowStore store;
  const GeminiShadowTarget target{&store, "p", "s"};
  std::string out;
  GeminiToAnthropicStream failed(target);
  failed.feed(sse({R"({"candidates":[{"content":{"parts":[{"text":"A","thoughtSignature":"t"}]}}]})",
                   R"({"error":{"message":"boom"}})"}),
              out);
  failed.finish(out);
  // A signed text part did arrive before the error, but a turn that fails must leave no session
  // behind.
  EXPECT_FALSE(store.get_shadow_session("p", "s"));

  GeminiToAnthropicStream complete(target);
  // The two raw strings are one payload: the comma between the parts is inside the first literal.
  complete.feed(
      sse({R"({"candidates":[{"content":{"parts":[{"text":"A","thoughtSignature":"t"},)"
           R"({"functionCall":{"id":"c","name":"f","args":{}},"thoughtSignature":"u"}]},"finishReason":"STOP"}]})"}),
      out);
  complete.finish(out);
  const auto session = store.get_shadow_session("p", "s");
  ASSERT_TRUE(session);
  // Both converters share one session key, so turn 0 can only come from the completed stream. The
  // signatures must stay on their own parts.
  EXPECT_EQ(
      write_json(session->turns.at(0).content),
      R"({"parts":[{"text":"A","thoughtSignature":"t"},{"functionCall":{"id":"c","name":"f","args":{}},"thoughtSignature":"u"}]})");
}

TEST(GeminiShadowStore, KeepsRecentTurnsOfRecentSessions) {
  // Room for two sessions of three turns each. Recording 0 to 3 pushes out turn 0, so the front is
  // 1.
  GeminiShadowStore store(2, 3);
  for (int i = 0; i < 4; ++i) store.record_shadow_turn("p", "a", Json(i), {});
  EXPECT_EQ(store.get_shadow_session("p", "a")->turns.front().content, Json(1));
  store.record_shadow_turn("p", "b", Json(0), {});
  store.record_shadow_turn("q", "b", Json(0), {});  // same session id, other provider: a third session
  EXPECT_FALSE(store.get_shadow_session("p", "a"));
  EXPECT_TRUE(store.get_shadow_session("p", "b"));
  store.record_shadow_turn("r", "c", Json(0), {});
  EXPECT_TRUE(store.get_shadow_session("p", "b"));  // looked up just before, so it stays
  EXPECT_FALSE(store.get_shadow_session("q", "b"));
}

}  // namespace
}  // namespace quilvane::test
