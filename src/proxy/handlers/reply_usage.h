// Reading the token usage of an answer in the format the client receives it: a whole body, or the events
// of a stream as they pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_index_view.h"
#include "convert/sse.h"
#include "convert/stream_events.h"
#include "model/api_format.h"
#include "usage/request_log.h"

namespace quilvane::proxy {

/// The wire format of what a route's client speaks.
enum class ClientFormat { Anthropic, Responses, Chat, Gemini };

/// The API format a client format is, and back.
ApiFormat api_format_of(ClientFormat format);
ClientFormat client_format_of(ApiFormat format);

/// The words of an error event or error chunk in that format.
std::string error_message_of(ClientFormat format, JsonView event);

/// None when the body carries no usage in that format.
std::optional<TokenUsage> usage_from_body(ClientFormat format, const Json& body);
/// The same, of an answer read into an index.
std::optional<TokenUsage> usage_from_body(ClientFormat format, JsonIndexView body);

/// Usage read in one format as another counts it: Anthropic's input leaves out the cached tokens, which the
/// input of the other formats includes. A row takes its client's convention, whoever's events counted it.
std::optional<TokenUsage> usage_as_counted_by(ClientFormat client, ClientFormat read_in,
                                              std::optional<TokenUsage> usage);

/// How far a stream got: still open, ended by the event its format ends with, or failed (an error event,
/// an event beyond the size limit, a body that is neither events nor JSON).
enum class StreamEnding { Open, Complete, Failed };

/// Watches a stream's bytes without holding more than one event. A body that opens like JSON is one whole
/// answer (an upstream that did not stream after all), read at `finish`, within the same limit.
class StreamUsageReader {
 public:
  explicit StreamUsageReader(ClientFormat format, std::size_t limit = kMaxSseBlock)
      : format_(format), reader_(limit), limit_(limit) {}

  void feed(std::string_view bytes);
  /// At the end of the bytes: a last block without its blank line is read, and a JSON body whole.
  void finish();
  /// What the events said so far; none when no event carried usage.
  const std::optional<TokenUsage>& usage() const { return usage_; }
  StreamEnding ending() const { return ending_; }
  /// How the answer says it ended, as its format's table reads its events (or its whole body); none where
  /// it did not say.
  std::optional<AnswerEnd> end() const { return end_; }
  /// Why it failed: the error event's message, or what was wrong with the bytes.
  const std::string& failure() const { return failure_; }
  /// Whether it failed by an event or answer beyond the limit.
  bool too_large() const { return too_large_; }
  /// Whether the stream's very last event came: the one ending the answer, in Chat Completions the
  /// "[DONE]" after it (the counts come between the two), in Gemini the chunk by which every candidate has
  /// finished and the counts are whole (a prompt and a total count). Nothing is sent after it.
  bool last_event_seen() const { return last_event_seen_; }
  /// Where that event ended in the bytes of the `feed` it came whole in; none after any other `feed`.
  const std::optional<SseBlockEnd>& last_event_end() const { return last_event_end_; }

 private:
  void handle_block(std::string_view block);
  /// One event's data, read as a tree (`JsonView`) or an index (`JsonIndexView`).
  template <class View>
  void handle_event(View event, std::optional<std::string_view> name = std::nullopt);
  /// A Gemini chunk's candidates and counts, and whether every candidate has finished with them whole.
  template <class View>
  void read_gemini_chunk(View event);
  void complete();
  void failed(std::string message);

  ClientFormat format_;
  SseReader reader_;
  std::size_t limit_;
  bool decided_ = false;
  bool json_mode_ = false;
  /// The start of a byte-order mark the bytes so far open with, until the body shows what it is.
  std::string opening_mark_;
  std::string json_body_;
  std::optional<TokenUsage> usage_;
  /// Whether a "message_delta" has given the input count in place of the start's.
  bool delta_replaced_ = false;
  StreamEnding ending_ = StreamEnding::Open;
  std::optional<AnswerEnd> end_;
  std::string failure_;
  bool too_large_ = false;
  bool finished_ = false;
  bool last_event_seen_ = false;
  std::optional<SseBlockEnd> last_event_end_;
  /// The Gemini candidates seen and those finished, by index (an index past 63 counts as 63), and whether
  /// the last counts given were whole.
  std::uint64_t candidates_seen_ = 0;
  std::uint64_t candidates_finished_ = 0;
  bool counts_whole_ = false;
};

}  // namespace quilvane::proxy
