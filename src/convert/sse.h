// Server-sent events: cutting a byte stream into event blocks, and writing one event.
//
// Every stream reader of the proxy cuts its upstream body with these same operations, so all of them agree
// on what one event is. They know nothing of event names, "[DONE]" or comments; the caller reads the lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quilvane {

/// Appends the chunk to `buffer` as UTF-8 text, each line end (CR LF, CR or LF: an event stream's lines end
/// in any of them) written as one LF. A character that the chunk ends in the middle of waits in `tail` (1 to
/// 3 bytes) for the next chunk, and so does the note that the chunk ended in a CR (whose LF may begin the
/// next); each malformed sequence becomes one U+FFFD.
void append_sse_chunk(std::string& buffer, std::string& tail, std::string_view chunk);
/// The bytes of a character cut short that `tail` holds, without the note of a CR.
std::string_view pending_character(std::string_view tail);

/// Removes the first complete block and its blank line from the front of `buffer` (which
/// `append_sse_chunk` filled) and returns the block; none, and `buffer` unchanged, when no block is
/// complete.
std::optional<std::string> take_next_sse_event(std::string& buffer);

/// The value of a line of `field` ("data: x" or "data:x" give "x"), else none. One blank is removed.
std::optional<std::string_view> strip_sse_field_prefix(std::string_view line, std::string_view field);

/// Where a stream's text stands between two chunks, as the next chunk's bytes go on from it.
struct SseLineState {
  /// The text ends in a line end that did not end a block: a line end next ends one.
  bool after_line_end = false;
  /// The text ends in a CR, whose LF may begin the next chunk.
  bool after_cr = false;
  /// The last line end before that CR, or the last of all where there is none, was a CR LF.
  bool after_crlf = false;
};

/// Where a block ends in a chunk's bytes as they came: just past the line end of its blank line. A blank
/// line that is a CR the chunk ends in, after a line that ended in CR LF (in this chunk or one before), may
/// have its LF in the next chunk.
struct SseBlockEnd {
  std::size_t offset = 0;
  bool lf_may_follow = false;
};

/// Where the `n`th block (from 1) to end in `chunk` ends, the chunk read on from `before` as the readers
/// below cut blocks; none where fewer end in it.
std::optional<SseBlockEnd> nth_sse_block_end(std::string_view chunk, SseLineState before, std::size_t n);

/// The most one event block may hold: the limit of a whole answer.
inline constexpr std::size_t kMaxSseBlock = 134'217'728;

/// The same cutting for a long stream: consumed blocks are dropped in bulk and no byte is searched twice,
/// so the cost stays in proportion to the bytes however the stream is cut. A byte-order mark the stream
/// opens with is no part of its first line, as event streams have it. A block that grows beyond the
/// limit without ending is dropped with all that follows, and the reader says it overflowed.
class SseReader {
 public:
  explicit SseReader(std::size_t max_block = kMaxSseBlock) : max_block_(max_block) {}
  void append(std::string_view chunk);
  bool overflowed() const { return overflowed_; }
  /// The next complete block, valid until the next call of either method.
  std::optional<std::string_view> next();
  /// What is left after the last complete block (a final block without its blank line), trailing
  /// UTF-8 tail not included.
  std::string_view rest() const { return std::string_view(buffer_).substr(start_); }
  /// Whether anything at all is pending: text of an incomplete block or bytes of a cut character.
  bool has_pending() const;
  /// Where the text read so far stands, for the bytes of the next chunk.
  SseLineState line_state() const;

 private:
  std::string buffer_;
  std::string tail_;
  std::size_t start_ = 0;    // where the unread text begins
  std::size_t scanned_ = 0;  // no separator starts before this offset
  std::size_t max_block_;
  bool overflowed_ = false;
  /// The last line end other than a CR the text ends in was a CR LF.
  bool after_crlf_ = false;
  /// The stream's first bytes while they may still be a byte-order mark, which the stream's text leaves out.
  std::string opening_;
  bool opened_ = false;
};

/// A body's text past the white space and UTF-8 byte-order marks it opens with, in any order; empty while
/// nothing else has come, or nothing but the start of a mark cut short.
std::string_view past_opening_marks(std::string_view text);

/// A body asked for as events that may come as one JSON document instead, told apart by its first character
/// other than white space and a byte-order mark: one of `opening` starts a document. A document is held
/// whole; events go on to the reader as they come.
class EventsOrDocument {
 public:
  explicit EventsOrDocument(std::string_view opening) : opening_(opening) {}
  /// Holds `bytes` until the body shows which it is, then hands events to `events`.
  void feed(std::string_view bytes, SseReader& events);
  bool decided() const { return decided_; }
  bool is_document() const { return document_; }
  /// The document's text, trimmed of its white space and marks; from then on the body holds none.
  std::string take_document();

 private:
  std::string_view opening_;
  std::string held_;
  /// How much of `held_` is white space and marks, looked at already.
  std::size_t passed_ = 0;
  bool decided_ = false;
  bool document_ = false;
};

/// One event block read into its parts: the last "event" line and the "data" lines joined by "\n".
struct SseFields {
  std::optional<std::string_view> event;
  std::optional<std::string> data;
};
SseFields read_sse_fields(std::string_view block);

/// Appends "event: <name>\ndata: <compact JSON>\n\n".
void append_sse_event(std::string& out, std::string_view name, const Json& data);
void append_sse_event(std::string& out, std::string_view name, const JsonObject& data);
/// The same event as a new text.
std::string format_sse_event(std::string_view name, const Json& data);

}  // namespace quilvane
