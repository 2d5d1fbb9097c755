// What the reply builders do with an upstream body they did not expect: folding a whole event stream into
// one answer, and describing a body they cannot use without quoting it.
#include <array>

#include <gmock/gmock.h>

#include "convert/responses_to_anthropic_stream.h"
#include "proxy/handlers/reply_body.h"
#include "proxy/handlers/reply_conversion.h"
#include "proxy/handlers/reply_usage.h"
#include "proxy/handlers/sse_aggregation.h"
#include "support/expect.h"

namespace quilvane::proxy {
namespace {

using test::error_of;
using test::json;
using testing::HasSubstr;

using Counts = std::array<std::uint32_t, 4>;

// Fixes the order the expected arrays are written in: input, output, cache read, cache creation.
// {10, 2, 4, 3} therefore means 4 tokens read from the cache and 3 written to it.
Counts counts_of(const TokenCounts& tokens) {
  return {tokens.input, tokens.output, tokens.cache_read, tokens.cache_creation};
}

// Frames each payload as one event with no "event:" line, so a reader can name the event only by
// what the payload holds. A payload must stay on one line: a line break inside it would end its
// data field early.
std::string events(std::initializer_list<std::string_view> data) {
  std::string body;
  for (const auto payload : data) body += fmt::format("data: {}\n\n", payload);
  return body;
}

// Each field comes from the chunk that really holds it: the first chunk's created 0 and empty
// model give way to 17 and "m", and "Hel" and "lo" join to "Hello". The text of choice 1 is
// dropped. The usage arrives after the finish reason, in a chunk with no choices, so reading must
// not stop at the finish reason.
TEST(ChatSseAggregation, FoldsDeltasIntoOneCompletion) {
  const std::string deltas = events({
      R"({"id":"c1","created":0,"model":"","choices":[{"index":0,"delta":{"role":"assistant"}}]})",
      R"({"created":17,"model":"m","choices":[{"index":0,"delta":{"content":"Hel","reasoning_content":"think"}}]})",
      R"({"choices":[{"index":1,"delta":{"content":"other choice"}},{"index":0,"delta":{"content":"lo"}}]})",
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
  });
  // The byte-order mark sits right before the first "data:". If it were taken as part of the field
  // name, the first chunk would be lost, and with it the id "c1", which no other chunk repeats.
  EXPECT_EQ(test::must(aggregate_chat_sse("\xEF\xBB\xBF" + deltas + "data: [DONE]\n\n")),
            json(R"({"id":"c1","object":"chat.completion","created":17,"model":"m",
                     "choices":[{"index":0,"message":{"role":"assistant","content":"Hello","reasoning_content":"think"},
                                 "finish_reason":"stop"}],
                     "usage":{"prompt_tokens":3,"completion_tokens":2}})"));
  // The finish reason alone ends the stream well; "[DONE]" alone too, with no reason.
  EXPECT_TRUE(aggregate_chat_sse(deltas));
  // With no finish reason from the upstream, the answer holds null there; no "stop" is made up for
  // it.
  const auto done_only = test::must(aggregate_chat_sse(
      events({R"({"id":"c1","choices":[{"index":0,"delta":{"content":"x"}}]})", "[DONE]"})));
  EXPECT_TRUE(done_only.at("choices").at(0).at("finish_reason").is_null());
}

TEST(ChatSseAggregation, GathersToolCallsByIndex) {
  // Index 0 gets its arguments in two strings, {"pa and th":1}, which join to {"path":1}. Index 2
  // sends an object, which is written out as text, and lacks an id and a name, so it gets
  // tool_call_2 and unknown_tool. Index 1 carries nothing but its index and is left out of the
  // answer.
  const auto completion = test::must(aggregate_chat_sse(events({
      R"({"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"read","arguments":"{\"pa"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":1}"}},{"index":2,"function":{"arguments":{"q":1}}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1}]},"finish_reason":"tool_calls"}]})",
  })));
  EXPECT_EQ(completion.at("choices").at(0).at("message").at("tool_calls"),
            json(R"([{"id":"call_a","type":"function","function":{"name":"read","arguments":"{\"path\":1}"}},
                     {"id":"tool_call_2","type":"function","function":{"name":"unknown_tool","arguments":"{\"q\":1}"}}])"));
}

// Text that came before a break or an error is not returned as if it were the whole answer. An
// error event gives its message, or its data when that is a plain string, and a general text when
// there is neither. The event name counts in any letter case, as "ERROR" shows.
TEST(ChatSseAggregation, FailsOnWhatNoAnswerCanComeFrom) {
  struct Case {
    std::string body;
    std::string error;
  };
  for (const auto& [body, error] : std::vector<Case>{
           {": comment\n\ndata: [DONE]\n\n", "No chat completion choices in upstream SSE"},
           {events({R"({"choices":[{"index":0,"delta":{"content":"x"}}]})"}),
            "stream ended before its last event"},
           {events({R"({"choices":[{"index":0,"delta":{"content":"x"}}]})", R"({"error":{"code":1}})"}),
            "upstream error event in SSE stream"},
           {"event: error\ndata: {\"error\":{\"message\":\"overloaded\"}}\n\n", "overloaded"},
           {"event: ERROR\ndata: {\"code\":1}\n\n", "upstream error event in SSE stream"},
           {"event: error\ndata: \"plain words\"\n\n", "plain words"},
           {events({R"({"error":{"message":"quota"}})"}), "quota"},
           {events({"{not json"}), "Failed to parse upstream SSE chunk"},
       }) {
    // The error texts repeat between cases, so the body is what tells which case failed.
    SCOPED_TRACE(body);
    EXPECT_THAT(error_of(aggregate_chat_sse(body)), HasSubstr(error));
  }
  // A last block without its blank line is read when whole and ignored when cut.
  EXPECT_TRUE(aggregate_chat_sse(
      R"(data: {"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})"));
  // The cut block is not valid JSON, yet the error is about missing choices and not about parsing,
  // which shows that the block was skipped. The same kind of broken text closed by a blank line,
  // as in "{not json" above, is a parse error.
  EXPECT_THAT(error_of(aggregate_chat_sse("data: [DONE]\n\ndata: {\"choices\":[{\"ind")),
              HasSubstr("No chat completion choices"));
}

// The completed response arrives here with an empty output, so the items that finished earlier, r1
// and then m1, fill it in the order they came. The other members, such as usage, stay as the last
// event gave them.
TEST(ResponsesSseAggregation, TakesTheCompletedResponseWithTheFinishedItems) {
  const std::string body =
      "event: response.output_item.done\ndata: {\"item\":{\"type\":\"reasoning\",\"id\":\"r1\"}}\n\n"
      "event: response.output_item.done\ndata: {\"item\":{\"type\":\"message\",\"id\":\"m1\"}}\n\n"
      "event: response.completed\ndata: {\"response\":{\"id\":\"resp_1\",\"output\":[],\"usage\":{}}}\n\n";
  EXPECT_EQ(
      test::must(aggregate_responses_sse(body)),
      json(
          R"({"id":"resp_1","output":[{"type":"reasoning","id":"r1"},{"type":"message","id":"m1"}],"usage":{}})"));
  // An output that already holds something passes through unchanged, even when its entries are not
  // objects.
  EXPECT_EQ(test::must(aggregate_responses_sse(
                "event: response.completed\ndata: {\"response\":{\"id\":\"r\",\"output\":[1]}}\n\n")),
            json(R"({"id":"r","output":[1]})"));

  // A failed response becomes an error, with the message nested under response.error placed after
  // the prefix.
  EXPECT_THAT(
      error_of(aggregate_responses_sse(
          "event: response.failed\ndata: {\"response\":{\"error\":{\"message\":\"bad model\"}}}\n\n")),
      HasSubstr("上游流报错: bad model"));
  // Without event lines an event is named by its payload's type, as the relay reads it.
  EXPECT_EQ(
      test::must(aggregate_responses_sse(events({R"({"type":"response.completed","response":{"id":"r"}})"}))),
      json(R"({"id":"r"})"));
}

/// Gives its chunks, then fails as a connection that broke.
class BreakingBody final : public net::BodyReader {
 public:
  // Takes the chunks by value because next() moves each one out; a body can be read through only
  // once.
  explicit BreakingBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  Task<Result<std::optional<std::string>, net::HttpError>> next() override {
    // Checked before the index is used, so an empty list fails on the first call. next_ does not
    // advance on failure, so further calls fail too. The end of the body (an empty optional) is
    // never reported, which is what sets a broken connection apart from one that closed early.
    if (next_ == chunks_.size()) co_return fail(net::HttpError{net::HttpError::Kind::Protocol, "reset"});
    co_return std::move(chunks_[next_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

// Runs the coroutine to its end on the calling thread, so `body` only has to outlive this call.
// The tool name must be the one the direct converter is given below, or the two outputs could not
// be compared byte for byte. The default limit is 1 << 20, or 1048576 bytes, far above the streams
// used here.
Result<std::string, ProxyError> collect(net::BodyReader& body, std::optional<std::uint64_t> max_uses = {},
                                        std::size_t limit = 1 << 20) {
  return block_on(collect_responses_sse_as_anthropic_text(body, "web_search", max_uses, limit));
}

TEST(ResponsesSseCollection, GivesTheConvertersEventsOrOnlyItsFailure) {
  const std::string created =
      "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\","
      "\"model\":\"gpt-5\",\"output\":[]}}\n\n";
  const std::string text =
      "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"m1\","
      "\"output_index\":0,\"content_index\":0,\"delta\":\"h\u00e9llo\"}\n\n";
  const std::string completed =
      "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\","
      "\"model\":\"gpt-5\",\"status\":\"completed\",\"output\":[],\"usage\":{\"input_tokens\":3,"
      "\"output_tokens\":2}}}\n\n";
  const std::string whole = created + text + completed;

  // Cut anywhere, the stream gives what the converter gives for it whole, byte for byte.
  std::string expected;
  // The expected bytes come from the converter itself, fed the whole stream in one piece. feed()
  // and finish() append to the same string, so finish() has to come last to add what the converter
  // still holds.
  ResponsesToAnthropicStream direct(std::string("web_search"));
  direct.feed(whole, expected);
  direct.finish(expected);
  std::vector<std::string> pieces;
  // Seven bytes cut through field names, line ends and characters alike. In UTF-8 the é takes
  // bytes 251 and 252 of the stream; 251 = 35 * 7 + 6, so its first byte ends one piece and its
  // second starts the next.
  for (std::size_t at = 0; at < whole.size(); at += 7) pieces.push_back(whole.substr(at, 7));
  auto body = net::body_from_chunks(pieces);
  EXPECT_EQ(test::must(collect(*body)), expected);
  // Two equally incomplete outputs would also compare as equal; this makes sure that the expected
  // one reaches the end of the message.
  EXPECT_THAT(expected, HasSubstr("message_stop"));

  // The converter's own failures: the partial events are dropped, the upstream is blamed.
  const struct {
    std::string name;
    // The unique_ptr makes the struct impossible to copy, which is why the cases stand in a plain
    // array and not in a vector built from a list. A const unique_ptr still gives a reader that
    // can be advanced.
    std::unique_ptr<net::BodyReader> body;
    std::string message;
  } failures[] = {
      {"cut short", net::body_from_chunks({created}),
       "Failed to transform upstream Responses SSE: Responses upstream stream ended before a terminal event"},
      {"empty", net::body_from_chunks({}),
       "Failed to transform upstream Responses SSE: Responses upstream stream ended before a terminal event"},
      {"broken", std::make_unique<BreakingBody>(std::vector<std::string>{created, text}),
       "Failed to transform upstream Responses SSE: Stream error: reset"},
  };
  // Each reader is used up by its one collect() call. The messages are compared whole: "cut short"
  // and "empty" end alike, while "broken" carries the connection's own "reset".
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    const auto collected = collect(*failure.body);
    ASSERT_FALSE(collected);
    EXPECT_TRUE(collected.error().is(ProxyError::Kind::ForwardFailed));
    EXPECT_EQ(collected.error().message, failure.message);
  }

  auto large = net::body_from_chunks({whole});
  // A limit one byte below the size of the body is enough to fail, and the error has a kind of its
  // own, apart from the ForwardFailed of a stream that broke or was cut.
  const auto too_large = collect(*large, std::nullopt, whole.size() - 1);
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().is(ProxyError::Kind::UpstreamBodyTooLarge));
}

TEST(ReplyBody, RecognisesAnEventStreamWithoutItsContentType) {
  // A byte-order mark, blank lines and leading spaces may come before the first field name, and a
  // comment line, which starts with a colon, counts as well.
  for (const std::string_view body :
       {"data: {}", "\xEF\xBB\xBF\n\nevent: x", "  id: 1", "retry: 5", ": ping"})
    EXPECT_TRUE(looks_like_sse(body)) << body;
  // The first field name has to open the body: the JSON text here contains "data:" but only inside
  // a key, and an empty body is no stream.
  for (const std::string_view body : {"", "  {\"data:\":1}", "<html>", "ok"})
    EXPECT_FALSE(looks_like_sse(body)) << body;
}

TEST(ReplyBody, DescribesABodyByItsKindAndSizeOnly) {
  struct Case {
    std::string body;
    std::string kind;
  };
  // A tag that comes only after 300 other bytes does not make the body html; it stays text.
  const std::string late_tag = std::string(300, 'x') + "<html>";
  // The order of the tests shows where two kinds could fit: a body with a NUL or an invalid UTF-8
  // byte is binary-or-encoded even though it opens like JSON. The NUL case gives its length, 7,
  // because a string built from the literal alone would end before the NUL, after 5 bytes.
  for (const auto& [body, kind] : std::vector<Case>{
           {" \n\xEF\xBB\xBF", "empty"},
           {"\xEF\xBB\xBF\n\nevent: ping", "sse"},
           {"\n<!DOCTYPE HTML><html>", "html"},
           {late_tag, "text"},
           {std::string("{\"a\":\0}", 7), "binary-or-encoded"},
           {"{\"a\":\"\xFF\"}", "binary-or-encoded"},
           {"[1,2]", "json-like"},
           {"ok", "text"},
       }) {
    SCOPED_TRACE(kind);
    // body-bytes counts the raw body, with marks and blanks: the first case is 5 bytes long and
    // still of kind "empty".
    EXPECT_EQ(describe_body_for_log({}, body),
              fmt::format("(content-type: <none>; content-encoding: <none>; body-bytes: {}; body-kind: {}; "
                          "content omitted)",
                          body.size(), kind));
  }
  const net::HttpHeaders headers = {{"content-type", "text/plain; charset=\xC3\xA9"},
                                    {"content-encoding", "gzip"}};
  EXPECT_THAT(describe_body_for_log(headers, "x"),
              HasSubstr("(content-type: <none>; content-encoding: gzip;"));
}

TEST(ReplyBody, ErrorsCarryTheDescriptionAfterTheirOwnText) {
  // An upstream error changes its kind to TransformError but keeps its full text(), so the status
  // is not lost on the way.
  const auto upstream = transform_error_with_body(ProxyError::upstream(502, "bad gateway"), {}, "ok");
  EXPECT_TRUE(upstream.is(ProxyError::Kind::TransformError));
  EXPECT_EQ(upstream.message, fmt::format("{} {}", ProxyError::upstream(502, "bad gateway").text(),
                                          describe_body_for_log({}, "ok")));
  // An error that is already a transform error gives only its bare message, with no prefix added,
  // and an empty body is described too.
  EXPECT_EQ(transform_error_with_body(ProxyError::transform("no choices"), {}, "").message,
            "no choices " + describe_body_for_log({}, ""));
  EXPECT_EQ(parse_error_with_body("Failed to parse upstream response", "line 1", {}, "ok").message,
            "Failed to parse upstream response: line 1 " + describe_body_for_log({}, "ok"));
}

// A `connection` value names more hop-by-hop headers only when it is plain visible text.
TEST(ReplyBody, DropsTheHeadersAVisibleConnectionValueNames) {
  // The first connection value is plain text, so X-Custom goes, whatever its letter case. The
  // second contains the byte 0x80, which voids the whole value: x-other stays although its name is
  // readable there. Connection and Keep-Alive are dropped without being named by any value.
  const net::HttpHeaders upstream = {{"Connection", "close, X-Custom"},
                                     {"connection", "x-other, \x80"},
                                     {"X-Custom", "1"},
                                     {"x-other", "2"},
                                     {"Keep-Alive", "timeout=5"},
                                     {"content-type", "application/json"}};
  const net::HttpHeaders kept = upstream_headers_for_client(upstream, false);
  std::vector<std::string> names;
  for (const auto& header : kept) names.push_back(header.name);
  EXPECT_EQ(names, (std::vector<std::string>{"x-other", "content-type"}));
}

// How far a stream got, in each format: its end event, an error, an event beyond the limit, or a body
// that was one JSON answer after all.
TEST(StreamUsageReader, TellsHowTheStreamEnded) {
  // An error member fails the stream under any event type, also when its key is spelled with an
  // escape. A null finish_reason does not end a chat stream, and a space before the colon does not
  // hide a real one. JSON that breaks off is Failed, while a body that is neither JSON nor events
  // stays Open.
  const struct {
    ClientFormat format;
    std::string bytes;
    StreamEnding ending;
  } cases[] = {
      {ClientFormat::Anthropic, "event: message_start\ndata: {\"type\":\"message_start\"}\n\n",
       StreamEnding::Open},
      {ClientFormat::Anthropic, "data: {\"type\":\"message_stop\"}", StreamEnding::Complete},
      {ClientFormat::Anthropic, "data: {\"type\":\"error\",\"error\":{\"message\":\"x\"}}\r\n\r\n",
       StreamEnding::Failed},
      {ClientFormat::Anthropic,
       "event: content_block_delta\ndata: "
       "{\"type\":\"content_block_delta\",\"error\":{\"message\":\"x\"}}\n\n",
       StreamEnding::Failed},
      {ClientFormat::Anthropic,
       "event: ping\ndata: {\"type\":\"ping\",\"\\u0065rror\":{\"message\":\"x\"}}\n\n",
       StreamEnding::Failed},
      {ClientFormat::Responses, "data: {\"type\":\"response.completed\",\"response\":{}}\n\n",
       StreamEnding::Complete},
      {ClientFormat::Responses, "data: {\"type\":\"response.failed\",\"response\":{}}\n\n",
       StreamEnding::Failed},
      {ClientFormat::Chat, "data: {\"choices\":[{\"delta\":{}}]}\n\n", StreamEnding::Open},
      {ClientFormat::Chat,
       "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":null}],\"usage\":null}\n\n",
       StreamEnding::Open},
      {ClientFormat::Chat, "data: {\"choices\":[{\"delta\":{},\"finish_reason\" : \"stop\"}]}\n\n",
       StreamEnding::Complete},
      {ClientFormat::Chat, "data: {\"choices\":[{\"finish_reason\":\"stop\"}]}\n\n", StreamEnding::Complete},
      {ClientFormat::Chat, "data: [DONE]\n\n", StreamEnding::Complete},
      {ClientFormat::Gemini, "data: {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n",
       StreamEnding::Complete},
      {ClientFormat::Gemini, R"([{"candidates":[{"content":{}}]}])", StreamEnding::Complete},
      // A prompt its filters block is answered by its block reason, with no finish reason.
      {ClientFormat::Gemini, "data: {\"promptFeedback\":{\"blockReason\":\"SAFETY\"}}\n\n",
       StreamEnding::Complete},
      {ClientFormat::Anthropic, R"({"id":"m","usage":{"input_tokens":3,"output_tokens":4}})",
       StreamEnding::Complete},
      {ClientFormat::Anthropic, R"({"id":"m","usa)", StreamEnding::Failed},
      {ClientFormat::Anthropic, "<html>", StreamEnding::Open},
  };
  for (const auto& c : cases) {
    StreamUsageReader reader(c.format);
    reader.feed(c.bytes);
    // Must come before ending() is read: a last event without its blank line, like the bare
    // message_stop above, has no other sign that it is whole, and a JSON answer that was cut can
    // be told only once no more bytes will come.
    reader.finish();
    EXPECT_EQ(reader.ending(), c.ending) << c.bytes;
  }
  // The answer is split between two members of its usage, so neither piece can be parsed alone.
  StreamUsageReader whole(ClientFormat::Anthropic);
  whole.feed(R"({"id":"m","usage":{"input_tokens":3,)");
  whole.feed(R"("output_tokens":4}})");
  whole.finish();
  ASSERT_TRUE(whole.usage());
  EXPECT_EQ(whole.usage()->tokens.output, 4u);

  // One JSON answer behind a byte-order mark is still one answer, wherever the reads cut it.
  const std::string marked =
      "\xEF\xBB\xBF"
      R"({"id":"m","usage":{"input_tokens":3,"output_tokens":4}})";
  // The cut runs from 0 up to and including the size, so either read may be empty, and cuts 1 and
  // 2 split the byte-order mark itself.
  for (std::size_t cut = 0; cut <= marked.size(); ++cut) {
    StreamUsageReader reader(ClientFormat::Anthropic);
    reader.feed(std::string_view(marked).substr(0, cut));
    reader.feed(std::string_view(marked).substr(cut));
    reader.finish();
    EXPECT_EQ(reader.ending(), StreamEnding::Complete) << "cut at " << cut;
    // A missing usage counts as 0 output tokens here, so it shows up as a failed comparison that
    // names the cut and not as a read of an empty optional.
    EXPECT_EQ(reader.usage() ? reader.usage()->tokens.output : 0u, 4u) << "cut at " << cut;
  }

  // The first piece is 45 bytes and already exceeds the limit of 32, and no blank line ever closes
  // the event. The stream counts as Failed at once, without a call to finish().
  StreamUsageReader bounded(ClientFormat::Anthropic, 32);
  bounded.feed("data: {\"type\":\"content_block_delta\",\"delta\":\"");
  bounded.feed(std::string(64, 'x'));
  EXPECT_TRUE(bounded.too_large());
  EXPECT_EQ(bounded.ending(), StreamEnding::Failed);
}

// Escaped texts read as they read, and an event the index does not take (a lone UTF-16 half, which a
// stream may send) is still read.
TEST(StreamUsageReader, ReadsEscapedTextsAndEventsWithALoneHalf) {
  StreamUsageReader reader(ClientFormat::Anthropic);
  reader.feed(events({
      R"({"type":"message_start","message":{"id":"m\u0031","model":"claude \ud800","usage":{"input_tokens":7,"output_tokens":1}}})",
      R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":5}})",
      R"({"type":"message_stop"})",
  }));
  reader.finish();
  ASSERT_TRUE(reader.usage());
  EXPECT_EQ(reader.usage()->response_id, "m1");
  EXPECT_EQ(reader.usage()->model, "claude \xEF\xBF\xBD");
  // The input count 7 comes from the start event, while the delta's output count 5 replaces the 1
  // given at the start.
  EXPECT_EQ(counts_of(reader.usage()->tokens), (Counts{7, 5, 0, 0}));
  // How the answer ended and how the stream ended are kept apart: the model ran into its token
  // limit, but the stream itself arrived whole.
  EXPECT_EQ(reader.end(), AnswerEnd::Length);
  EXPECT_EQ(reader.ending(), StreamEnding::Complete);
}

// Where each format reports its cache counts, and which place wins when several are there: the first one
// present decides, even when what it holds is no count.
TEST(UsageFromBody, ReadsTheCacheCountsWhereEachFormatPutsThem) {
  // In the third case cache_read_input_tokens is present but holds the string "5", so the cache
  // count is 0 and the 4 in the details is not consulted. In the last case prompt_tokens and
  // completion_tokens win over the two 99s next to them.
  const struct {
    ClientFormat format;
    std::string_view body;
    Counts tokens;
  } cases[] = {
      {ClientFormat::Chat,
       R"({"usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":3}}})",
       {10, 2, 4, 3}},
      {ClientFormat::Chat,
       R"({"usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_cache_hit_tokens":6}})",
       {10, 2, 6, 0}},
      {ClientFormat::Chat,
       R"({"usage":{"prompt_tokens":10,"completion_tokens":2,"cache_read_input_tokens":"5","prompt_tokens_details":{"cached_tokens":4}}})",
       {10, 2, 0, 0}},
      {ClientFormat::Responses,
       R"({"usage":{"input_tokens":9,"output_tokens":1,"input_tokens_details":{"cached_tokens":7,"cache_write_tokens":2}}})",
       {9, 1, 7, 2}},
      {ClientFormat::Responses,
       R"({"usage":{"prompt_tokens":8,"completion_tokens":3,"input_tokens":99,"output_tokens":99,"prompt_tokens_details":{"cached_tokens":5}}})",
       {8, 3, 5, 0}},
  };
  for (const auto& c : cases) {
    const auto usage = usage_from_body(c.format, json(c.body));
    ASSERT_TRUE(usage) << c.body;
    EXPECT_EQ(counts_of(usage->tokens), c.tokens) << c.body;
  }
  // Names from the two pairs are not mixed: prompt_tokens without completion_tokens gives no usage
  // at all, even though input_tokens and output_tokens are both there.
  EXPECT_FALSE(usage_from_body(ClientFormat::Responses,
                               json(R"({"usage":{"prompt_tokens":8,"input_tokens":9,"output_tokens":1}})")));
}

// An answer read from its index records what its tree records: the same counts, model and id, in each
// format, for numbers a tree holds otherwise (a fraction, an exponent, below zero, beyond 64 bits) and for
// escaped texts.
TEST(UsageFromBody, ReadsTheSameFromTheIndexAsFromTheTree) {
  // The odd numbers sit at the edges of the integer types: 4294967296 is 2^32, one more than a
  // 32-bit count can hold, and 18446744073709551616 is 2^64, one more than 64 bits can. The case
  // with two usage members checks that both readers pick the same one of them.
  const struct {
    ClientFormat format;
    std::string_view body;
  } cases[] = {
      {ClientFormat::Anthropic,
       R"({"id":"msg_\u0031","model":"claude \"x\"","usage":{"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4}})"},
      {ClientFormat::Anthropic, R"({"id":"m","usage":{"input_tokens":10.0,"output_tokens":-1}})"},
      {ClientFormat::Anthropic,
       R"({"id":"m","usage":{"input_tokens":1e3,"output_tokens":18446744073709551616}})"},
      {ClientFormat::Anthropic, R"({"id":"m","usage":{"input_tokens":4294967296,"output_tokens":"2"}})"},
      {ClientFormat::Anthropic, R"({"id":"m","usage":{"input_tokens":1},"usage":{"input_tokens":9}})"},
      {ClientFormat::Chat,
       R"({"id":"c1","model":"gpt","usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":4}}})"},
      {ClientFormat::Responses,
       R"({"id":"r1","model":"m","usage":{"input_tokens":9,"output_tokens":1,"input_tokens_details":{"cached_tokens":7}}})"},
      {ClientFormat::Gemini,
       R"({"responseId":"g1","modelVersion":"gemini-2.5-pro","usageMetadata":{"promptTokenCount":10,"totalTokenCount":15,"cachedContentTokenCount":2}})"},
      {ClientFormat::Gemini, R"({"usageMetadata":{"promptTokenCount":10}})"},
      {ClientFormat::Chat, R"({"choices":[]})"},
      {ClientFormat::Gemini, R"([{"usageMetadata":{"promptTokenCount":10}}])"},
  };
  for (const auto& c : cases) {
    // The tree's result is the reference, so no expected counts are written out; a case may also
    // yield no usage, as long as both ways agree on that.
    const auto tree = usage_from_body(c.format, json(c.body));
    const auto indexed = IndexedJson::read(c.body);
    ASSERT_TRUE(indexed) << c.body;
    const auto read = usage_from_body(c.format, indexed->root());
    ASSERT_EQ(read.has_value(), tree.has_value()) << c.body;
    // Both are empty at this point, since the presence was compared just above, and there is
    // nothing left to read through the pointers.
    if (!tree) continue;
    EXPECT_EQ(read->model, tree->model) << c.body;
    EXPECT_EQ(read->response_id, tree->response_id) << c.body;
    EXPECT_EQ(counts_of(read->tokens), counts_of(tree->tokens)) << c.body;
  }
}

// A delta's input below the start's is the count without the cache, given with it; one above it only fills
// a cache count the start left at 0.
TEST(StreamUsageReader, TakesADeltasInputOnlyWhenItIsTheSmaller) {
  // Takes the two usage objects as raw JSON and puts them into a start and a delta event. No
  // message_stop follows, so the counts must be readable from a stream that never reached its end
  // event. With no usage at all the result is the counts of a default TokenUsage.
  const auto read = [](std::string_view start_usage, std::string_view delta_usage) {
    StreamUsageReader reader(ClientFormat::Anthropic);
    reader.feed(
        events({fmt::format(R"({{"type":"message_start","message":{{"id":"m","usage":{}}}}})", start_usage),
                fmt::format(R"({{"type":"message_delta","usage":{}}})", delta_usage)}));
    reader.finish();
    return counts_of(reader.usage().value_or(TokenUsage{}).tokens);
  };
  // 200 is below 1000, so it replaces it: the start had counted the cached part as input, 1000 =
  // 200 + 800.
  EXPECT_EQ(read(R"({"input_tokens":1000,"output_tokens":1})",
                 R"({"input_tokens":200,"cache_read_input_tokens":800,"output_tokens":50})"),
            (Counts{200, 50, 800, 0}));
  // 1200 is above 1000, so the input stays at 1000, but the 800 is still taken because the start
  // gave no cache count.
  EXPECT_EQ(read(R"({"input_tokens":1000,"output_tokens":1})",
                 R"({"input_tokens":1200,"cache_read_input_tokens":800,"output_tokens":50})"),
            (Counts{1000, 50, 800, 0}));
  // Here the start already gave 30 for the cache, so neither the larger input nor the 800 is
  // taken; only the output count moves, from 1 to 50.
  EXPECT_EQ(read(R"({"input_tokens":1000,"output_tokens":1,"cache_read_input_tokens":30})",
                 R"({"input_tokens":1200,"cache_read_input_tokens":800,"output_tokens":50})"),
            (Counts{1000, 50, 30, 0}));
}

// What the converters read of a Claude client's tools is the same whether its body was taken in as a tree or
// as an index, whose tools are read only once a converter asks: the schemas' property names and required
// ones, the hosted web search tool the choice forces and the smallest use limit.
TEST(RequestFacts, ReadTheSameToolsFromAnIndexAsFromATree) {
  const std::string text = R"({"model":"m","stream":false,"tool_choice":{"type":"tool","name":"search"},
    "tools":[{"name":"Read","description":"d","input_schema":{"type":"object","properties":{"path":{"type":"string"},"line":{"type":"integer"}},"required":["path"]}},
             {"type":"web_search_20250305","name":"other","max_uses":2},
             {"type":"web_search_20250305","name":"search","max_uses":5},
             {"name":"Empty","input_schema":{"type":"object","properties":{}}},
             {"name":"B\u0061sh","input_schema":{"type":"object","properties":{"c\u006fmmand":{}},"required":["command",1]}}]})";
  Intake tree;
  tree.body = json(text);
  Intake indexed;
  indexed.text = std::make_shared<const std::string>(text);
  // Built from the string that the intake itself holds, not from `text`, so the index and the text
  // it describes stay together. The text must therefore be set first.
  indexed.index = std::make_shared<const JsonIndex>(test::must(index_json(*indexed.text)));
  // The body holds only the small members and no tools, so whatever the facts report about tools
  // has to come from the index.
  indexed.body = json(R"({"model":"m","stream":false})");
  const auto from_tree = facts_of(ClientFormat::Anthropic, false, tree);
  const auto from_index = facts_of(ClientFormat::Anthropic, false, indexed);
  // References into the facts: from_tree and from_index must stay alive as long as these are used.
  const RequestFacts::ClientTools& expected = from_tree->client_tools();
  const RequestFacts::ClientTools& read = from_index->client_tools();
  // Checked against the literal name first, so that two readers that both found nothing would not
  // pass as equal.
  EXPECT_EQ(read.web_search_tool, "search");
  EXPECT_EQ(read.web_search_tool, expected.web_search_tool);
  EXPECT_EQ(read.web_search_max_uses, expected.web_search_max_uses);
  ASSERT_EQ(read.schemas.size(), expected.schemas.size());
  // Two of the five tools count, Read and Bash: the web search tools have no schema, and "Empty"
  // has one without properties.
  EXPECT_EQ(read.schemas.size(), 2U);
  // With the sizes equal, finding each expected name on the other side is enough to show that the
  // two sets of names are the same.
  for (const auto& [name, entry] : expected.schemas) {
    ASSERT_TRUE(read.schemas.contains(name)) << name;
    EXPECT_EQ(read.schemas.at(name).properties, entry.properties) << name;
    EXPECT_EQ(read.schemas.at(name).required, entry.required) << name;
  }
  // A client of another format, or a relayed route, has none to read.
  EXPECT_TRUE(facts_of(ClientFormat::Chat, false, indexed)->client_tools().schemas.empty());
  // The same intake as above, so the tool "search" is there in the index; the relayed route alone
  // makes the answer empty.
  EXPECT_FALSE(facts_of(ClientFormat::Anthropic, true, indexed)->client_tools().web_search_tool);
}

}  // namespace
}  // namespace quilvane::proxy
