// Upstreams that answer 2xx and still fail: an Anthropic error object in the body, a failed or cancelled
// Responses response, a stream that opens with an error event. Caught before the first byte reaches the
// client, while the next provider can still be tried. Pure functions.
//
// While another provider would be asked if this one failed (automatic failover on and a next one in the
// queue), or the client waits for a whole answer anyway, every 2xx answer is judged before the client has a
// head: a stream is read, a coded one decoded as it comes, until an event that carries output, ends the
// answer or reports an error (by the format's table of events, `convert/stream_events.h`); its first chunk (a
// comment counts) must come within the first-byte limit, and that event within the idle limit from the head,
// or the attempt fails in words that say what came. Otherwise the stream goes on at once and the relay judges
// its start by the same rule as it passes. A page, text, an empty body, a 204 to a turn, JSON that is no
// answer of the provider's format, another format's event stream, an event whose data is no JSON, an error
// event or object in any format, or the body's end before the start is decided fails the attempt (502), so
// failover moves on from it. A whole answer is read once: its verdict's reading (an index of its text where
// it is handed on as it came, `CheckedAnswer` in `proxy/forwarder.h`) is the one the reply converts and reads
// usage from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_index_view.h"
#include "model/api_format.h"
#include "proxy/proxy_error.h"

namespace quilvane::proxy {

struct StartVerdict {
  enum class Kind { Pending, Passed, Failed };
  Kind kind = Kind::Pending;
  std::optional<ProxyError> error;
};

StartVerdict responses_event_verdict(std::string_view event_text);
StartVerdict responses_body_verdict(std::string_view text);

/// The error a 2xx JSON answer reports instead of answering, as "code: message": an object whose "type" is
/// "error", whose "error" is not null, or whose "status" is "failed" or "cancelled" (a Responses object), or
/// an array whose first element is one (Gemini's unlabelled stream). None for an answer.
std::optional<std::string> answer_error_text(const Json& value);

/// Whole answers up to this size are read through; a larger one is no error object, and is only told apart
/// from a page, text or a JSON text cut short.
inline constexpr std::size_t kWholeJudgeLimit = std::size_t{1} << 20;

/// A whole answer's decoded text, read before the client has anything: one JSON answer passes; an empty
/// body, a page, plain text, an error object, or, where `expected` names the format, JSON that is no answer
/// of that format (`{"success":false}`, another format's answer) fails with `ForwardFailed`. An event stream
/// that came without its content type is judged as a stream that ended there. The JSON read goes to
/// `parsed`, when given, whatever the verdict on it, so that the answer is not read twice; where no tree is
/// asked for, the index of the text the answer was judged from goes to `indexed`, when given.
StartVerdict whole_answer_verdict(std::string_view text, std::optional<ApiFormat> expected = std::nullopt,
                                  std::optional<Json>* parsed = nullptr,
                                  std::optional<IndexedJson>* indexed = nullptr);

/// JSON that is an answer of `format`, whatever it says: a message, a completion, a response, candidates.
bool is_answer_of(ApiFormat format, const Json& value);

/// What a body is by its first line, whatever it is labelled: one JSON answer, an event stream (its first
/// line a field or a comment), a page or other text; undecided while that line is still cut short.
enum class BodyShape { Undecided, Document, Events, Page, Text };
BodyShape body_shape_of(std::string_view start);

/// The start of a streamed answer, decoded, read chunk by chunk until it is decided: by the first event that
/// carries output (text, a tool call, a thought), ends the answer or reports an error, as the format's table
/// of events (`convert/stream_events.h`) reads it. Events that only open the stream (a role, an empty block
/// or part, an announced item) and comments decide nothing; an error event, a page, a first line that is no
/// event field, data that is no JSON, another format's events in a turn, or the end of the body before a
/// decided start fails with `ForwardFailed`. One JSON answer in place of the events is held until the body
/// ends and judged as a whole answer. Chunks may be cut anywhere, also inside a character.
class StreamStartCheck {
 public:
  /// `responses`: the upstream speaks Responses to a Claude client, whose own start rules decide.
  /// `expected`: the format a turn's answer must be of, as events or as one JSON answer. `format`: the
  /// format whose table reads the events, `expected` where not given; without either, each event is read
  /// by the format its shape shows.
  explicit StreamStartCheck(bool responses, std::optional<ApiFormat> expected = std::nullopt,
                            std::optional<ApiFormat> format = std::nullopt)
      : responses_(responses), expected_(expected), format_(format ? format : expected) {}
  /// The next bytes of the body; once the verdict is no longer pending the check is done with.
  StartVerdict feed(std::string_view chunk);
  /// The body ended.
  StartVerdict end();
  /// An event, or a JSON answer, has come: more than comments.
  bool saw_event() const { return saw_event_; }
  /// The body is one JSON answer in place of the events.
  bool is_document() const { return document_; }
  /// What came while the start was undecided, for the words of a start that took too long: "message_start
  /// and 12 keep-alive comments".
  std::string what_came() const;

 private:
  StartVerdict head_verdict();
  StartVerdict feed_slice(std::string_view slice);
  StartVerdict event_verdict(std::string_view event) const;
  void note_undecided(std::string_view event);

  bool responses_;
  std::optional<ApiFormat> expected_;
  std::optional<ApiFormat> format_;
  bool saw_event_ = false;
  bool head_checked_ = false;
  bool document_ = false;
  std::string buffer_;
  std::string tail_;
  std::size_t comments_ = 0;
  std::vector<std::string> quiet_events_;
};
/// A failed or cancelled Responses object, as "code: message"; none for anything else.
std::optional<std::string> responses_failure_text(std::string_view text);
std::optional<std::string> responses_failure_of(const Json& answer);
/// An Anthropic error object, as "type: message"; none for anything else.
std::optional<std::string> anthropic_error_envelope_text(std::string_view text);
std::optional<std::string> anthropic_error_envelope_of(const Json& answer);
/// 16 hex digits of the SHA-256 of the value's canonical text; "absent" for none.
std::string json_digest(const Json* value);

}  // namespace quilvane::proxy
