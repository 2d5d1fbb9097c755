// A Gemini streamGenerateContent event stream converted, as it arrives, into an Anthropic Messages event
// stream. Text streams as it comes; tool calls are gathered and sent whole at the end, after which the turn
// is recorded for the next request of the session. A body that is one JSON answer (or a JSON array of
// chunks) instead of events is read as those chunks at its end.
//
// A plain state machine: `feed` bytes cut anywhere, `fail` on a read error, `finish` at the end.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/anthropic_events.h"
#include "convert/gemini_to_anthropic_response.h"
#include "convert/sse.h"

namespace quilvane {

/// The streamed text: Gemini may send each chunk's text whole so far or as an increment.
class GeminiStreamText {
 public:
  /// The part of `chunk_text` that the client has not seen yet.
  std::string_view delta_of(std::string_view chunk_text);
  void accept(std::string_view chunk_text, std::string_view delta);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool cumulative_ = false;
};

/// The tool calls of the stream, merged across chunks that repeat or complete them.
class GeminiStreamToolCalls {
 public:
  void merge(std::vector<GeminiShadowToolCall> calls);
  const std::vector<GeminiShadowToolCall>& calls() const { return calls_; }

 private:
  std::vector<GeminiShadowToolCall> calls_;
};

class GeminiToAnthropicStream {
 public:
  explicit GeminiToAnthropicStream(GeminiShadowTarget shadow = {}, const ToolSchemaIndex* index = nullptr)
      : shadow_(std::move(shadow)), index_(index) {}

  void feed(std::string_view bytes, std::string& out);
  void fail(std::string_view error, std::string& out);
  void finish(std::string& out);
  bool ended() const { return writer_.ended(); }

 private:
  void handle_chunk(const Json& chunk, std::string& out);
  /// Notes which candidates a chunk names and finishes, and whether its counts are whole.
  void note_candidates_and_counts(JsonView chunk);
  void start_message(JsonView usage, std::string& out);
  void send_text(std::string_view text, std::string& out);
  void record_turn();
  /// The answer's end: the text block closed, the tool calls sent whole, the stop reason and the counts.
  void complete(std::string& out);

  GeminiShadowTarget shadow_;
  const ToolSchemaIndex* index_;
  SseReader reader_;
  EventsOrDocument body_{"{["};  // an upstream may answer with JSON instead of events
  AnthropicEventWriter writer_;
  GeminiStreamText text_;
  GeminiStreamToolCalls tools_;
  std::optional<std::uint32_t> text_block_;
  std::optional<std::string> message_id_;
  std::optional<std::string> model_;
  std::optional<std::string> last_text_signature_;
  Json usage_metadata_;
  std::optional<std::string> finish_reason_;
  std::optional<std::string> blocked_message_;
  /// Whether the chunk that ends the answer came; the stream is complete once its counts have too.
  bool end_read_ = false;
  /// The candidates the chunks named and those that finished, a bit each by index, and whether the last
  /// counts given were whole (a prompt and a total count).
  std::uint64_t candidates_seen_ = 0;
  std::uint64_t candidates_finished_ = 0;
  bool counts_whole_ = false;
};

/// The stop reason at the end of a Gemini stream.
std::string_view gemini_stop_reason(const std::optional<std::string>& finish_reason, bool has_tool_calls,
                                    bool blocked);

}  // namespace quilvane
