/*
 * Tests the checker that judges an Anthropic event stream and the writer that produces one.
 * Hand-built SSE text goes to the checker first: one good stream, then broken ones that must each
 * be refused. The writer is then driven through repeated and late calls, and its output goes to
 * that same checker. The last tests compare the bytes of a delta with those of the general JSON
 * path, and look at the error types that reach the client.
 */
#include "convert/anthropic_event_grammar.h"

#include "convert/anthropic_events.h"
#include "convert/sse.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

std::string event(std::string_view name, std::string_view data) {
  // The blank line at the end closes an SSE event, so results can be joined with + to make a
  // stream.
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

const std::string kStart = event("message_start", R"({"type":"message_start","message":{}})");
const std::string kEnd = event("message_delta", R"({"type":"message_delta","delta":{},"usage":{}})") +
                         event("message_stop", R"({"type":"message_stop"})");
std::string block_start(int index, std::string_view type) {
  // Doubled braces are fmt's escape for literal ones; the single pairs take the index and the
  // type.
  return event("content_block_start",
               fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"{}"}}}})",
                           index, type));
}
std::string delta(int index, std::string_view type) {
  return event(
      "content_block_delta",
      fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"{}"}}}})", index, type));
}
std::string stop(int index) {
  return event("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", index));
}

TEST(AnthropicEventGrammar, CatchesEachKindOfViolation) {
  // The good stream comes first, so a checker that refused everything could not pass on the broken
  // ones alone.
  EXPECT_TRUE(
      check_anthropic_stream(kStart + block_start(0, "text") + delta(0, "text_delta") + stop(0) + kEnd).ok());
  // Each entry departs from the good stream in the way its name says. The first one closes block 0
  // before starting it again, so an index may not be reused even after its block has ended. In "no
  // ending" the block is closed, which leaves the missing end of the message as the fault.
  const std::pair<std::string, std::string> broken[] = {
      {"block started twice",
       kStart + block_start(0, "text") + stop(0) + block_start(0, "text") + stop(0) + kEnd},
      {"delta to a closed block", kStart + block_start(0, "text") + stop(0) + delta(0, "text_delta") + kEnd},
      {"delta of the wrong kind",
       kStart + block_start(0, "text") + delta(0, "input_json_delta") + stop(0) + kEnd},
      {"block left open", kStart + block_start(0, "text") + kEnd},
      {"no ending", kStart + block_start(0, "text") + stop(0)},
      {"two endings",
       kStart + kEnd + event("error", R"({"type":"error","error":{"type":"x","message":"y"}})")},
      {"no message start", block_start(0, "text") + stop(0) + kEnd},
      {"badly framed", kStart + "data: {}\n\n" + kEnd},
  };
  for (const auto& [name, stream] : broken) EXPECT_FALSE(check_anthropic_stream(stream).ok()) << name;
  // An error event may be the whole stream: it counts as an ending even though no message_start
  // came before it.
  EXPECT_EQ(
      check_anthropic_stream(event("error", R"({"type":"error","error":{"type":"x","message":"y"}})")).ending,
      StreamEnding::Error);
}

// Every step that would break the grammar is asked for on purpose. The writer has to drop or
// complete it, so that callers need not track what was already sent.
TEST(AnthropicEventWriter, KeepsTheGrammarWhateverItIsAsked) {
  AnthropicEventWriter writer;
  std::string out;
  writer.message_start(out, anthropic_stream_message("id", "m", Json()));
  writer.message_start(out, anthropic_stream_message("id", "m", Json()));
  const auto index = writer.allocate_index();
  writer.start_block(out, index, JsonObject{{"type", "text"}, {"text", ""}});
  writer.start_block(out, index, JsonObject{{"type", "text"}, {"text", ""}});
  writer.stop_block(out, index);
  // The block is closed by now, so the delta is refused, and the false result tells the caller
  // that its text was not written.
  EXPECT_FALSE(writer.delta(out, index, JsonObject{{"type", "text_delta"}, {"text", "late"}}));
  writer.start_block(out, index, JsonObject{{"type", "text"}, {"text", ""}});
  // This block is never stopped here. finish_message has to close it, or the checker would find a
  // block left open.
  writer.start_block(out, writer.allocate_index(), JsonObject{{"type", "thinking"}, {"thinking", ""}});
  writer.finish_message(out, "end_turn", Json());
  // The message has already ended, so this must add nothing: an error event here would be a second
  // ending, and the report below must still say Clean.
  writer.fail(out, "too late", "x");
  const GrammarReport report = check_anthropic_stream(out);
  EXPECT_TRUE(report.ok()) << report.describe() << out;
  EXPECT_EQ(report.ending, StreamEnding::Clean);

  // A message of spaces counts as missing, so the fallback is used; with no "type" given, the code
  // "c" takes its place.
  const Json payload = json(R"({"error":{"message":"  ","code":"c"}})");
  const auto [message, type] = read_upstream_error(payload, "fallback");
  EXPECT_EQ(message, "fallback");
  EXPECT_EQ(type, "c");
}

// A delta is written without a tree of its event, byte for byte as the event's tree is written, whatever
// its text holds.
TEST(AnthropicEventWriter, WritesADeltaAsItsEventsTreeIsWritten) {
  const std::pair<std::string_view, std::string_view> kinds[] = {{"text_delta", "text"},
                                                                 {"thinking_delta", "thinking"},
                                                                 {"signature_delta", "signature"},
                                                                 {"input_json_delta", "partial_json"}};
  // The texts cover the empty string, JSON escapes, control characters, UTF-8 sequences of two,
  // three and four bytes, and JSON inside a string.
  const std::string_view texts[] = {"",
                                    "plain words ",
                                    "a \"quote\" and a \\ back",
                                    "line\nand\ttab\r\x01\x1f\x7f",
                                    "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80</script>",
                                    R"({"path":"a\b"})"};
  for (const auto& [type, member] : kinds) {
    for (const std::string_view text : texts) {
      for (const std::uint32_t index : {0u, 1234u}) {
        SCOPED_TRACE(fmt::format("{} {} {}", type, index, text));
        const JsonObject delta{{"type", type}, {member, text}};
        std::string tree;
        append_sse_event(tree, "content_block_delta",
                         JsonObject{{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
        AnthropicEventWriter writer;
        std::string direct;
        std::string from_object;
        // A delta needs an open block, so one is started and its bytes are cleared away, leaving
        // only the delta to compare. A text block serves all four kinds, as delta() takes each of
        // them here.
        writer.start_block(direct, index, JsonObject{{"type", "text"}, {"text", ""}});
        direct.clear();
        ASSERT_TRUE(writer.delta(direct, index, type, member, text));
        ASSERT_TRUE(writer.delta(from_object, index, delta));
        EXPECT_EQ(direct, tree);
        EXPECT_EQ(from_object, tree);
      }
    }
  }
}

// Types that clients know pass unchanged, other spellings of overload and rate limits map to their
// known type, and the remaining ones fall back to api_error, as stream_truncated does.
TEST(AnthropicEventWriter, ErrorsCarryATypeThatAnthropicClientsKnow) {
  // Claude Code retries an "api_error" or "overloaded_error" event, and gives up on a type it does not know.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"overloaded_error", "overloaded_error"},
      {"invalid_request_error", "invalid_request_error"},
      {"stream_error", "api_error"},
      {"stream_truncated", "api_error"},
      {"server_error", "api_error"},
      {"Overloaded", "overloaded_error"},
      {"UNAVAILABLE", "overloaded_error"},
      {"rate_limit_exceeded", "rate_limit_error"},
      {"insufficient_quota", "rate_limit_error"},
      {"RESOURCE_EXHAUSTED", "rate_limit_error"},
  };
  for (const auto& [given, expected] : cases) {
    AnthropicEventWriter writer;
    std::string out;
    writer.fail(out, "cut", given);
    const auto events = read_anthropic_events(out, nullptr);
    // On a fresh writer, fail() gives the error event alone, with no message_start before it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(JsonView(events[0].data)["error"]["type"].text(), expected) << given;
  }
}

}  // namespace
}  // namespace quilvane::test
