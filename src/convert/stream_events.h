// What each event of an answer stream says of the answer, one table a format: whether it only opens the
// stream (or keeps it alive), carries output, is the format's last event and how the answer ended, or
// reports an error; and what a stream cut before its last event is. The start check, the relay's judgement
// of a complete answer, the converters and the usage reader all read their events by it, so that they agree
// on when an answer has started and when it is whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_index_view.h"
#include "model/api_format.h"

namespace quilvane {

enum class EventRole : std::uint8_t {
  /// Says nothing of the answer yet: the stream's opening, a role, an empty block or part, an announced
  /// item, a block's end, a ping, a chunk of counts alone.
  Quiet,
  /// Output of any kind (text, a tool call, a thought, a citation), or how the answer is about to end.
  Output,
  /// The format's last event: the answer is whole, and `end` says how it ended where the event says so.
  Terminal,
  /// An error in place of the answer, or of its rest.
  Error,
  /// An event of another format's stream.
  Foreign,
};

/// How an answer ended.
enum class AnswerEnd : std::uint8_t { Completed, Length, Refusal, ToolUse, Error };

struct StreamEventReading {
  EventRole role = EventRole::Quiet;
  std::optional<AnswerEnd> end;
  /// Of a foreign event: the format it belongs to.
  std::optional<ApiFormat> foreign;

  /// Whether the event decides that the answer has started: output, an end or an error.
  bool decides_start() const { return role != EventRole::Quiet; }
};

/// One event of a `format` stream: its "event:" name, when it has one, and its data read as JSON. The name
/// counts before the data's "type". An event of a shape the table does not know is taken as output, so that
/// a new kind of event is never held back.
StreamEventReading read_stream_event(ApiFormat format, std::optional<std::string_view> name, JsonView data);
/// The same reading of an event's data read into an index.
StreamEventReading read_stream_event(ApiFormat format, std::optional<std::string_view> name,
                                     JsonIndexView data);

/// Whether an event is known by its name and text alone to carry only output: an Anthropic block's start,
/// delta or stop or a ping, or a Chat chunk whose finish reason and usage are null where it names them, that
/// holds no error; one the table reads as output or quiet, that ends nothing and counts nothing. Its data
/// need not be read. A text with a `\u` escape may spell any key, and is never known so; an event of the
/// other formats never is.
bool is_plain_output_event(ApiFormat format, std::optional<std::string_view> name, std::string_view data);

/// A data line of "[DONE]": the last event of a Chat Completions stream, nothing in the other formats.
StreamEventReading read_done_marker(ApiFormat format);

/// The format whose stream an event belongs to by its shape alone; none for an error event, or a shape no
/// format has.
std::optional<ApiFormat> stream_format_of_event(std::optional<std::string_view> name, JsonView data);

/// A stream that ends before its last event is a broken answer, whatever it carried: these are the words
/// for it where no converter has words of its own ("the Anthropic Messages upstream's stream ended before
/// its last event").
std::string stream_cut_text(ApiFormat format);

/// How the reasons each format gives for the end of an answer read: Anthropic's `stop_reason`, Chat's
/// `finish_reason`, Gemini's `finishReason`, a Responses `incomplete_details.reason`.
AnswerEnd answer_end_of_reason(ApiFormat format, std::string_view reason);

/// How a whole answer of `format` says it ended: Anthropic's `stop_reason`, the first choice's
/// `finish_reason`, a Responses object's status (a completed one that calls a tool uses tools), the first
/// candidate's `finishReason` (a blocked prompt is a refusal). None where it does not say.
std::optional<AnswerEnd> answer_end_of_whole(ApiFormat format, JsonView answer);

/// The Anthropic `stop_reason` that says the same: "end_turn", "max_tokens", "refusal", "tool_use".
std::string_view anthropic_stop_reason(AnswerEnd end);

/// The Responses status that says the same: "completed", or "incomplete" for the reason
/// "max_output_tokens" or "content_filter".
struct ResponsesStatus {
  std::string_view status;
  std::optional<std::string_view> incomplete_reason;
};
ResponsesStatus responses_status(AnswerEnd end);

}  // namespace quilvane
