/*
 * Judges whether a 2xx reply is a real answer or a failure in disguise, before it counts as a
 * success. A stream goes through `feed` piece by piece: its head shows what kind of body it is,
 * then its events are judged until one decides, and `end` settles what is left. A complete body
 * goes to `whole_answer_verdict`, which parses JSON and hands other text to the stream check. The
 * stream check in turn gives a held JSON document back to it; the two cannot loop, since only text
 * that opens with a bracket is held. The remaining functions turn failures found in parsed answers
 * into short texts.
 */
#include "proxy/upstream/response_checks.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/json_index_view.h"
#include "base/text.h"
#include "convert/sse.h"
#include "convert/stream_events.h"

namespace quilvane::proxy {
namespace {

// A 2xx that failed is a failed attempt, as a gateway's 502 would have been: the next provider is tried.
StartVerdict failed(std::string text) {
  return {StartVerdict::Kind::Failed, ProxyError::forward_failed(std::move(text))};
}

// A default-built verdict is the undecided one, so a plain `return {}` further down means "keep
// reading".
constexpr StartVerdict kPending{};
constexpr StartVerdict::Kind kPassed = StartVerdict::Kind::Passed;

std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

/// What a body that is no answer looked like, never what it said.
std::string not_an_answer(std::string_view what) {
  return fmt::format("上游的 2xx 回答不是模型的回答: {}", what);
}

/// A JSON text read to be judged, as the reply reads it: a UTF-16 half without its partner (which a stream
/// may cut between two events) reads as U+FFFD, so that it cannot pass for a body that is no JSON.
JsonResult<Json> parse_for_verdict(std::string_view text) { return parse_event_json(text); }

bool is_event_field(std::string_view field) { return is_one_of(field, {"data", "event", "id", "retry"}); }

/// Another format's events where a turn's answer was asked for: no answer of the provider's format.
StartVerdict foreign_stream(const StreamEventReading& reading, ApiFormat format) {
  return failed(not_an_answer(fmt::format("an event stream of {} in place of {}",
                                          api_format_display_name(reading.foreign.value_or(format)),
                                          api_format_display_name(format))));
}

/// The type an event block names: its "event:" line, else its data's "type"; none for a comment.
std::optional<std::string> block_type(std::string_view event) {
  // Data that parses but names no type is still reported, as "an event"; data that does not parse
  // gives none.
  const SseFields fields = read_sse_fields(event);
  if (fields.event && !trim(*fields.event).empty()) return std::string(trim(*fields.event));
  if (!fields.data) return std::nullopt;
  const auto parsed = parse_event_json(*fields.data);
  if (!parsed) return std::nullopt;
  if (auto type = JsonView(*parsed)["type"].string()) return std::string(*type);
  return "an event";
}

/// The type an event names: its "event:" line, else its data's "type".
std::optional<std::string> event_type(std::optional<std::string_view> name, JsonView data) {
  if (name && !trim(*name).empty()) return std::string(trim(*name));
  if (auto type = data["type"].string()) return std::string(*type);
  return std::nullopt;
}

// Takes the words from the nested "error" if there is one, else from the subject itself.
// `status_code` lets the subject's status stand in for a missing code:
// {"status":"failed","error":{"message":"quota"}} gives "Responses upstream failed: quota" with it
// and "Responses upstream upstream_error: quota" without it.
StartVerdict failure_of(JsonView subject, std::string_view default_message, bool status_code) {
  const JsonView err = subject["error"].exists() ? subject["error"] : subject;
  std::string message(default_message);
  if (auto text = err["message"].string()) {
    message = *text;
  } else if (auto text = err.string()) {
    message = *text;
  }
  std::string code = "upstream_error";
  if (auto text = err["type"].string()) {
    code = *text;
  } else if (auto text = err["code"].string()) {
    code = *text;
  } else if (auto text = subject["status"].string(); status_code && text) {
    code = *text;
  }
  return failed(fmt::format("Responses upstream {}: {}", code, message));
}

// A template so that the parsed tree and the index scan are judged by the same rule. Returns none
// when the answer reports no error.
template <class View>
std::optional<std::string> answer_error_text_of(View subject) {
  // For an array of chunks only the first is examined for an error.
  if (subject.is_array()) subject = subject[std::size_t{0}];
  if (!subject.is_object()) return std::nullopt;
  const auto status = subject["status"].string();
  const bool failure = subject["type"].string() == std::optional<std::string_view>("error") ||
                       subject["error"].has_value() ||
                       (status && is_one_of(*status, {"failed", "cancelled"}));
  if (!failure) return std::nullopt;
  const View err = subject["error"].has_value() ? subject["error"] : subject;
  std::string code = "error";
  // A type of plain "error" tells nothing, so a more telling field is sought. The status word goes
  // before the number: {"error":{"code":429,"status":"RESOURCE_EXHAUSTED","message":"quota"}}
  // gives "RESOURCE_EXHAUSTED: quota".
  if (auto text = err["type"].string(); text && *text != "error") {
    code = *text;
  } else if (auto text = err["status"].string()) {
    code = *text;
  } else if (auto number = err["code"].u64()) {
    code = std::to_string(*number);
  } else if (auto text = err["code"].string()) {
    code = *text;
  }
  if (auto message = err["message"].string(); message && !is_blank(*message))
    return fmt::format("{}: {}", code, *message);
  // The error may be a bare string: {"error":"busy"} gives "error: busy". Failing that, its whole
  // JSON is shown, so that the cause is not lost.
  if (auto message = err.string()) return fmt::format("{}: {}", code, *message);
  return fmt::format("{}: {}", code, write_json(err.copy()));
}

// Looks only at the outer shape, not at whether the answer says anything: an empty "content" or
// "choices" array still counts.
template <class View>
bool is_answer_of_view(ApiFormat format, View view) {
  switch (format) {
    case ApiFormat::Anthropic: return view["content"].is_array();
    case ApiFormat::OpenAiChat: return view["choices"].is_array();
    case ApiFormat::OpenAiResponses: return view["output"].is_array() || view["object"] == "response";
    case ApiFormat::GeminiNative: {
      // Gemini's stream without "alt=sse" is one array of the chunks.
      const auto is_chunk = [](View chunk) {
        return chunk["candidates"].is_array() || chunk["promptFeedback"].is_object() ||
               chunk["usageMetadata"].is_object();
      };
      if (view.is_array()) {
        const auto chunks = view.items();
        // `all_of` is true for an empty range, so the first test is what keeps "[]" from passing
        // as an answer.
        return chunks.begin() != chunks.end() &&
               std::ranges::all_of(chunks, [&](const auto& chunk) { return is_chunk(View(chunk)); });
      }
      return is_chunk(view);
    }
  }
  return false;
}

/// The verdict on one JSON answer, read already.
template <class View>
StartVerdict read_answer_verdict(View answer, std::optional<ApiFormat> expected) {
  // Errors come before shape: an error body has no answer's shape either, and testing that first
  // would hide the provider's own message.
  if (auto error = answer_error_text_of(answer))
    return failed(fmt::format("上游在 2xx 回答中报错: {}", *error));
  // Without an expected format, any JSON that reports no error passes.
  if (expected && !is_answer_of_view(*expected, answer))
    return failed(
        not_an_answer(fmt::format("JSON that is no {} answer", api_format_display_name(*expected))));
  return {kPassed};
}

}  // namespace

std::optional<std::string> answer_error_text(const Json& value) {
  return answer_error_text_of(JsonView(value));
}

bool is_answer_of(ApiFormat format, const Json& value) { return is_answer_of_view(format, JsonView(value)); }

// Judges one event of a Responses stream. Missing or unreadable data leaves the matter open here,
// whereas `event_verdict` fails an event whose data is no JSON.
StartVerdict responses_event_verdict(std::string_view event_text) {
  const SseFields fields = read_sse_fields(event_text);
  if (!fields.data) return {};
  const auto parsed = parse_event_json(*fields.data);
  if (!parsed) return {};
  const JsonView value(*parsed);
  const auto type = event_type(fields.event, value);
  // Events may wrap the answer in "response" or carry its fields directly; the failure tests below
  // read whichever holds them.
  const JsonView subject = value["response"].exists() ? value["response"] : value;
  const auto status = subject["status"].string();
  // Tested before the event's type, so a failed status or an error counts even in an event such as
  // "response.created", which would otherwise be left undecided.
  if (subject.is_object() &&
      ((status && is_one_of(*status, {"failed", "cancelled"})) || subject["error"].has_value()))
    return failure_of(subject, "Responses upstream failed before output", true);
  const auto reading = read_stream_event(ApiFormat::OpenAiResponses, type, value);
  if (reading.role == EventRole::Foreign) return foreign_stream(reading, ApiFormat::OpenAiResponses);
  // These announce a response without any output, and a failure can still follow, so passing on
  // them would settle the attempt too early.
  if (!type || is_one_of(*type, {"response.created", "response.in_progress", "response.queued"})) return {};
  if (is_one_of(*type, {"error", "response.failed"}))
    return failure_of(subject, "Responses upstream emitted an error before output", false);
  if (!reading.decides_start()) return {};
  return {StartVerdict::Kind::Passed};
}

// Judges a complete body and never returns an undecided verdict. `parsed` receives the tree if the
// caller asks for it, even when the verdict is a failure. `indexed` is filled only when `parsed`
// is null and the index accepts the text. Both stay untouched for a body over the size limit or
// one that is not JSON, so callers must check them before use.
StartVerdict whole_answer_verdict(std::string_view text, std::optional<ApiFormat> expected,
                                  std::optional<Json>* parsed, std::optional<IndexedJson>* indexed) {
  const std::string_view rest = trim(without_byte_order_mark(text));
  if (rest.empty()) return failed(not_an_answer("an empty body"));
  if (rest.front() == '{' || rest.front() == '[') {
    // Too long to parse just for a verdict: only the closing bracket is matched against the
    // opening one, which catches a body cut short. Errors and format are not looked at.
    if (rest.size() > kWholeJudgeLimit) {
      if (rest.back() == (rest.front() == '{' ? '}' : ']')) return {kPassed};
      return failed(not_an_answer("JSON cut short or malformed"));
    }
    // Judged from one scan of the text where nobody takes the tree; a text the index does not take (a lone
    // UTF-16 half) is read as a tree.
    if (!parsed) {
      if (auto read = IndexedJson::read(rest)) {
        // The reading is moved to the caller's slot before it is judged, and `judged` refers to it
        // there, so the text is scanned once.
        const IndexedJson& judged = indexed ? indexed->emplace(std::move(*read)) : *read;
        return read_answer_verdict(judged.root(), expected);
      }
    }
    auto value = parse_for_verdict(rest);
    if (!value) return failed(not_an_answer("JSON cut short or malformed"));
    const Json& answer = parsed ? parsed->emplace(std::move(*value)) : *value;
    return read_answer_verdict(JsonView(answer), expected);
  }
  if (rest.front() == '<') return failed(not_an_answer("a page"));
  // Neither JSON nor a page, so it is read as an event stream that has already ended: what `feed`
  // leaves open, `end` decides.
  StreamStartCheck events(false, expected);
  if (auto verdict = events.feed(rest); verdict.kind != StartVerdict::Kind::Pending) return verdict;
  return events.end();
}

StartVerdict StreamStartCheck::feed(std::string_view chunk) {
  // A long chunk of events is judged a slice at a time, so that what follows the event that decides is
  // neither copied nor read. A Responses body that may be one JSON answer is judged whole.
  constexpr std::size_t kSlice = 4096;
  // Slicing would gain nothing here: a Responses body that is one JSON answer can be judged only
  // once all of it is in the buffer.
  if (responses_) return feed_slice(chunk);
  // A chunk of 10000 bytes is fed as 4096, 4096 and 1808, and the loop stops at the slice that
  // decides. Bytes after that slice never enter the buffer, so it cannot serve as a copy of the
  // stream.
  do {
    const std::string_view slice = chunk.substr(0, kSlice);
    chunk.remove_prefix(slice.size());
    if (auto verdict = feed_slice(slice); verdict.kind != StartVerdict::Kind::Pending) return verdict;
  } while (!chunk.empty());
  return kPending;
}

StartVerdict StreamStartCheck::feed_slice(std::string_view chunk) {
  // `tail_` carries a character cut at the end of a chunk over to the next call; `end` flushes it.
  append_sse_chunk(buffer_, tail_, chunk);
  if (!head_checked_) {
    // Two cases leave here: a verdict, and a head still too short to tell, whose bytes wait in the
    // buffer. A head just recognised falls through, so events in the same chunk are judged at
    // once.
    if (auto verdict = head_verdict(); verdict.kind != StartVerdict::Kind::Pending || !head_checked_)
      return verdict;
  }
  // A JSON document has no events to take out; it gathers in the buffer until `end` judges it
  // whole.
  if (document_) return kPending;
  if (responses_) {
    // Tried again on each chunk: a JSON body still incomplete does not parse and stays undecided,
    // and one that has become complete is decided without waiting for the stream to end.
    if (auto verdict = responses_body_verdict(buffer_); verdict.kind != StartVerdict::Kind::Pending)
      return verdict;
  }
  // Each event is taken out of the buffer as it is judged, so only an unfinished one remains for
  // the next call or for `end`.
  while (auto event = take_next_sse_event(buffer_)) {
    if (auto verdict = event_verdict(*event); verdict.kind != StartVerdict::Kind::Pending) return verdict;
    note_undecided(*event);
  }
  return kPending;
}

// Keeps a record of events that decided nothing, for `what_came` to report. A block counts as a
// comment if each of its lines is blank or starts with a colon. It adds one to the count however
// many lines it has, and nothing if it is all blank.
void StreamStartCheck::note_undecided(std::string_view event) {
  const bool comment = std::ranges::none_of(split(event, "\n"), [](std::string_view line) {
    return !trim(line).empty() && !line.starts_with(':');
  });
  if (comment) {
    if (!is_blank(event)) ++comments_;
    return;
  }
  saw_event_ = true;
  // Distinct names only, and at most four, which bounds the text however long the stream stays
  // quiet.
  constexpr std::size_t kNamed = 4;
  if (auto type = block_type(event);
      type && quiet_events_.size() < kNamed && std::ranges::find(quiet_events_, *type) == quiet_events_.end())
    quiet_events_.push_back(std::move(*type));
}

// With "message_start" and "ping" noted and two comments counted, this gives "message_start, ping
// (no output) and 2 keep-alive comments".
std::string StreamStartCheck::what_came() const {
  std::vector<std::string> parts;
  if (document_) parts.emplace_back("a JSON answer not yet ended");
  if (!quiet_events_.empty()) parts.push_back(fmt::format("{} (no output)", join(quiet_events_, ", ")));
  if (comments_ > 0)
    parts.push_back(fmt::format("{} keep-alive comment{}", comments_, comments_ == 1 ? "" : "s"));
  if (parts.empty()) return "blank lines only";
  return join(parts, " and ");
}

// The stream is over, so nothing may stay undecided: whatever has not passed by now becomes a
// failure. The cut character is added first because all the tests below read the buffer.
StartVerdict StreamStartCheck::end() {
  buffer_ += pending_character(tail_);  // a character cut short is judged as it came
  tail_.clear();
  if (document_) return whole_answer_verdict(buffer_, expected_);
  if (!head_checked_ && is_blank(without_byte_order_mark(buffer_)))
    return failed(not_an_answer("a stream that ended before its first event"));
  if (responses_) {
    // The last event may lack the blank line that closes it, so the rest of the buffer is judged
    // once more, as a JSON body and then as an event.
    auto verdict = responses_body_verdict(buffer_);
    if (verdict.kind == StartVerdict::Kind::Pending && !is_blank(buffer_))
      verdict = responses_event_verdict(buffer_);
    if (verdict.kind != StartVerdict::Kind::Pending) return verdict;
    return failed("Responses stream ended before producing output or a terminal event");
  }
  if (!is_blank(buffer_)) {
    if (auto verdict = event_verdict(buffer_); verdict.kind != StartVerdict::Kind::Pending) return verdict;
  }
  return failed(not_an_answer("a stream that ended before any output"));
}

/// The first line must be an event field (or a comment), or the start of one while it is cut short; one
/// JSON answer is held whole.
StartVerdict StreamStartCheck::head_verdict() {
  // Leaves `head_checked_` unset while the shape is undecided, which makes `feed_slice` ask again
  // with more text. A JSON head is held as a document except for Responses, whose body
  // `feed_slice` tries to parse as it grows.
  switch (body_shape_of(buffer_)) {
    case BodyShape::Undecided: return kPending;
    case BodyShape::Document:
      head_checked_ = true;
      saw_event_ = true;
      document_ = !responses_;
      return kPending;
    case BodyShape::Events: head_checked_ = true; return kPending;
    case BodyShape::Page: return failed(not_an_answer("a page"));
    case BodyShape::Text: return failed(not_an_answer("text that is no event stream"));
  }
  return kPending;
}

// Tells a body's kind from its first characters. ": ping" is Events because a comment has an empty
// field name, "da" is Undecided because it may become "data", and "dog" or "hello" followed by a
// line break is Text.
BodyShape body_shape_of(std::string_view start) {
  const std::string_view rest = trim_start(without_byte_order_mark(start));
  if (rest.empty()) return BodyShape::Undecided;
  if (rest.front() == '<') return BodyShape::Page;
  if (rest.front() == '{' || rest.front() == '[') return BodyShape::Document;
  const std::size_t line_end = rest.find('\n');
  std::string_view line = rest.substr(0, line_end);
  // Without this, a bare "data" line ending in CRLF would be read as the unknown field "data\r"
  // and taken for plain text.
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  // A colon or a line break means the field name is complete, so it must match exactly; before
  // that a prefix is enough.
  if (colon != std::string_view::npos || line_end != std::string_view::npos)
    return field.empty() || is_event_field(field) ? BodyShape::Events : BodyShape::Text;
  // Cut inside the first line: it can still become a field only while it is the start of one's name.
  const bool may_be_field =
      std::ranges::any_of(std::initializer_list<std::string_view>{"data", "event", "id", "retry"},
                          [&](std::string_view name) { return name.starts_with(field); });
  return may_be_field ? BodyShape::Undecided : BodyShape::Text;
}

// Judges one event of a stream that is not a Responses one. Errors are looked for before the
// format is worked out, so a provider's error is reported in its own words whichever format it
// comes in.
StartVerdict StreamStartCheck::event_verdict(std::string_view event) const {
  if (responses_) return responses_event_verdict(event);
  const SseFields fields = read_sse_fields(event);
  if (!fields.data) return kPending;
  // The end marker is met here only if no earlier event decided, so the stream finished without
  // output.
  if (trim(*fields.data) == "[DONE]") return failed(not_an_answer("a stream that ended before any output"));
  const auto parsed = parse_for_verdict(*fields.data);
  if (!parsed) return failed(not_an_answer("an event whose data is no JSON"));
  const JsonView value(*parsed);
  const auto type = event_type(fields.event, value);
  const bool error_event = type && is_one_of(*type, {"error", "response.failed"});
  const Json& subject = value["response"].exists() ? *value["response"].get() : *parsed;
  auto error = answer_error_text(subject);
  // An event named as an error may carry its details beside "response" rather than in it, so the
  // whole event is asked when the inner part reports none.
  if (!error && error_event) error = answer_error_text(*parsed);
  if (error_event || error)
    return failed(fmt::format("上游流在输出之前报错: {}", error.value_or("error: " + write_json(*parsed))));
  // A format already known wins; otherwise the event itself suggests one, and Anthropic is assumed
  // when it does not.
  const ApiFormat format =
      format_.value_or(stream_format_of_event(type, value).value_or(ApiFormat::Anthropic));
  const auto reading = read_stream_event(format, type, value);
  // Another format's event is a failure only where the caller expected a particular one; without
  // an expectation it shows that a stream has begun.
  if (reading.role == EventRole::Foreign)
    return expected_ ? foreign_stream(reading, format) : StartVerdict{kPassed};
  if (reading.role == EventRole::Error)
    return failed(fmt::format("上游流在输出之前报错: error: {}", write_json(*parsed)));
  if (!reading.decides_start()) return kPending;
  return {kPassed};
}

// Undecided for text that does not open with a bracket or does not parse yet, which lets
// `feed_slice` call it on a growing buffer.
StartVerdict responses_body_verdict(std::string_view text) {
  const auto trimmed = trim(text);
  if (trimmed.empty() || !(trimmed.starts_with('{') || trimmed.starts_with('['))) return {};
  const auto parsed = parse_json(trimmed);
  if (!parsed) return {};
  if (auto failure = responses_failure_of(*parsed))
    return failed(fmt::format("Responses upstream returned a 2xx failure: {}", *failure));
  return {StartVerdict::Kind::Passed};
}

// None means either no failure or text that is no JSON; the caller cannot tell the two apart.
std::optional<std::string> responses_failure_text(std::string_view text) {
  const auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  return responses_failure_of(*parsed);
}

// The code comes from the error's type, then its code, then the status. A missing or blank message
// gets a fixed sentence: {"status":"cancelled"} gives "cancelled: response generation was
// cancelled".
std::optional<std::string> responses_failure_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const JsonView body(answer);
  const auto status = body["status"].string();
  const bool failure = (status && is_one_of(*status, {"failed", "cancelled"})) || body["error"].has_value();
  if (!failure) return std::nullopt;
  const JsonView err = body["error"].exists() ? body["error"] : body;
  std::string code = "error";
  if (auto t = err["type"].string()) {
    code = *t;
  } else if (auto t = err["code"].string()) {
    code = *t;
  } else if (status) {
    code = *status;
  }
  std::optional<std::string_view> message = err["message"].string();
  if (!message) message = err.string();
  std::string chosen;
  if (message && !is_blank(*message)) {
    chosen = *message;
  } else {
    chosen = status == std::optional<std::string_view>("cancelled") ? "response generation was cancelled"
                                                                    : "response generation failed";
  }
  return fmt::format("{}: {}", code, chosen);
}

std::optional<std::string> anthropic_error_envelope_text(std::string_view text) {
  const auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  return anthropic_error_envelope_of(*parsed);
}

// Accepts an answer typed "error" or one with an "error" value.
// {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}} gives
// "overloaded_error: Overloaded", and {"error":"busy"} gives "error: busy".
std::optional<std::string> anthropic_error_envelope_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const JsonView body(answer);
  if (body["type"].string() != std::optional<std::string_view>("error") && !body["error"].has_value())
    return std::nullopt;
  const JsonView err = body["error"].exists() ? body["error"] : body;
  const std::string code(err.is_object() ? err["type"].string().value_or("error") : "error");
  if (auto m = err["message"].string()) return fmt::format("{}: {}", code, *m);
  if (auto m = err.string()) return fmt::format("{}: {}", code, *m);
  // With no message to quote, the error's whole JSON is shown.
  return fmt::format("{}: {}", code, write_json(*err.get()));
}

// Names a value by the first 16 hex digits of its hash, 64 bits, enough to compare values but no
// proof that they are equal. A null pointer gives "absent", which no digest can equal, so a
// missing value stays distinct from a JSON null.
std::string json_digest(const Json* value) {
  if (!value) return "absent";
  return sha256_hex(to_canonical_json(*value)).substr(0, 16);
}

}  // namespace quilvane::proxy
