/*
 * Checks the stage that keeps a hosted web-search call and its result together in an Anthropic
 * event stream. Payloads are framed as events, passed through the stage, and compared as a short
 * outline of what came out. Once a search call starts, events of other blocks are held back and a
 * ping is sent for each, until the matching result block has closed. An error or an early end of
 * the stream drops what is held.
 */
#include "convert/web_search_ordering.h"

#include "convert/sse.h"
#include "convert/stream_harness.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

using Outline = std::vector<std::string>;

// Names each event by its payload's own "type", so the name and the data cannot disagree.
std::string framed(std::initializer_list<std::string_view> payloads) {
  std::string out;
  for (const auto payload : payloads) {
    const Json data = json(payload);
    append_sse_event(out, JsonView(data)["type"].text(), data);
  }
  return out;
}

// The payloads share fixed numbers: block 0 is the call, 1 its result and 2 the text. The call's
// id "ws1" is what the result's "tool_use_id" must repeat, and its name must equal the one the
// stage is built with.
constexpr std::string_view kMessageStart = R"({"type":"message_start","message":{}})";
constexpr std::string_view kToolStart =
    R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"ws1","name":"web_search","input":{}}})";
constexpr std::string_view kToolDelta =
    R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})";
constexpr std::string_view kToolStop = R"({"type":"content_block_stop","index":0})";
constexpr std::string_view kTextStart =
    R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})";
constexpr std::string_view kTextDelta =
    R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"hi"}})";
constexpr std::string_view kTextStop = R"({"type":"content_block_stop","index":2})";
constexpr std::string_view kResultStart =
    R"({"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result","tool_use_id":"ws1","content":[]}})";
constexpr std::string_view kResultStop = R"({"type":"content_block_stop","index":1})";
// The delta is empty, so the outline shows this event as "message_delta:null".
constexpr std::string_view kEnd = R"({"type":"message_delta","delta":{},"usage":{}})";

Outline staged(const std::string& produced, bool finish = true) {
  // Blocks of another tool name pass through without starting a wait.
  WebSearchOrderingStage stage("web_search");
  std::string out;
  // Event by event, as the converter hands them over.
  for (const auto& [name, data] : read_anthropic_events(produced, nullptr))
    stage.pass(format_sse_event(name, data), out);
  if (finish) stage.finish(out);
  return event_outline(out);
}

// In the second case the call's three events pass at once. The text's start, delta and stop and
// the message_delta are held, giving four pings. Then the result's start and stop pass, and the
// four held events follow in their old order.
TEST(WebSearchOrdering, HoldsWhatComesBetweenACallAndItsResult) {
  struct Case {
    std::string name;
    std::string produced;
    Outline expected;
  };
  // The wait ends when the result block closes, not when it opens, and the block is followed by
  // its index. A result start with index -1 is passed on but cannot be followed, so its stop and
  // the later text are held until the end reports a truncated stream. After an error nothing more
  // comes out, not even the truncation error from finishing.
  const Case cases[] = {
      {"no search: everything passes",
       framed({kMessageStart, kTextStart, kTextDelta, kTextStop, kEnd}),
       {"message_start", "start:text@2", "text_delta@2=hi", "stop@2", "message_delta:null"}},
      {"text after a call waits for the result, answered by pings",
       framed({kMessageStart, kToolStart, kToolDelta, kToolStop, kTextStart, kTextDelta, kTextStop, kEnd,
               kResultStart, kResultStop}),
       {"message_start", "start:server_tool_use@0", "input_json_delta@0={}", "stop@0", "ping", "ping", "ping",
        "ping", "start:web_search_tool_result@1", "stop@1", "start:text@2", "text_delta@2=hi", "stop@2",
        "message_delta:null"}},
      {"a result for another call does not end the wait",
       framed(
           {kMessageStart, kToolStart, kToolStop,
            R"({"type":"content_block_start","index":1,"content_block":{"type":"web_search_tool_result","tool_use_id":"other","content":[]}})"}),
       {"message_start", "start:server_tool_use@0", "stop@0", "ping", "error:stream_truncated"}},
      {"a call of another tool, or without a text id, starts no wait",
       framed(
           {kMessageStart,
            R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"x","name":"code","input":{}}})",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","id":7,"name":"web_search","input":{}}})",
            kTextStart}),
       {"message_start", "start:server_tool_use@0", "start:server_tool_use@1", "start:text@2"}},
      {"an error drops what waits and ends the stream",
       framed({kMessageStart, kToolStart, kTextStart,
               R"({"type":"error","error":{"type":"e","message":"m"}})", kTextDelta}),
       {"message_start", "start:server_tool_use@0", "ping", "error:e"}},
      {"a result start without an unsigned index never opens the result",
       framed(
           {kMessageStart, kToolStart, kToolStop,
            R"({"type":"content_block_start","index":-1,"content_block":{"type":"web_search_tool_result","tool_use_id":"ws1","content":[]}})",
            R"({"type":"content_block_stop","index":-1})", kTextStart}),
       {"message_start", "start:server_tool_use@0", "stop@0", "start:web_search_tool_result@-1", "ping",
        "ping", "error:stream_truncated"}},
  };
  for (const auto& [name, produced, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(staged(produced), expected);
  }
}

// The converter ended while a result was awaited: the stream was cut short of it, and says so.
TEST(WebSearchOrdering, AnEndWhileAResultIsAwaitedIsATruncatedStream) {
  WebSearchOrderingStage stage("web_search");
  std::string out;
  // All four events go in as one piece here, while the helper above passes them one at a time.
  stage.pass(framed({kMessageStart, kToolStart, kToolStop, kTextStart}), out);
  stage.finish(out);
  const auto events = read_anthropic_events(out, nullptr);
  // Calling back() on an empty vector is undefined, so the test has to stop here if nothing came
  // out.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data,
            json(R"({"type":"error","error":{"type":"stream_truncated","message":"Responses upstream ended )"
                 R"(before a hosted web-search result could be ordered"}})"));
}

}  // namespace
}  // namespace quilvane::test
