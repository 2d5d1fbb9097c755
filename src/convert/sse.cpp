#include "convert/sse.h"

#include <algorithm>

#include "base/text.h"

namespace quilvane {
namespace {

/// What `tail` holds after a chunk that ended in a carriage return, already written as a line feed: a line
/// feed that begins the next chunk is the second half of that line end. No cut character begins with it.
constexpr std::string_view kCrWritten = "\r";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

/// Appends valid UTF-8 text with every line end (CR LF, CR alone or LF alone) written as one LF, as an event
/// stream's lines end in any of them. Whether the text ends in a CR is the answer.
bool append_lines(std::string& buffer, std::string_view text) {
  for (std::size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r')) {
    buffer.append(text.substr(0, cr)).push_back('\n');
    if (cr + 1 == text.size()) return true;
    text.remove_prefix(cr + (text[cr + 1] == '\n' ? 2 : 1));
  }
  buffer.append(text);
  return false;
}

// Decodes `input` onto `buffer`; the valid start of a character cut off by the end goes to `tail`.
void decode_onto(std::string& buffer, std::string& tail, std::string_view input) {
  while (!input.empty()) {
    const std::size_t valid = valid_utf8_prefix(input);
    const bool ends_in_cr = append_lines(buffer, input.substr(0, valid));
    input.remove_prefix(valid);
    if (input.empty()) {
      if (ends_in_cr) tail.assign(kCrWritten);
      return;
    }
    const Utf8Char next = decode_utf8(input);
    if (next.status == Utf8Char::Status::Incomplete && next.size == input.size()) {
      tail.assign(input);
      return;
    }
    buffer.append(kReplacementCharacter);
    input.remove_prefix(next.size);
  }
}

// The position and length of the first separator at or after `from`, or none: the text's line ends are all
// line feeds by now.
std::optional<std::pair<std::size_t, std::size_t>> find_separator(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find('\n', from); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '\n') return std::pair{at, std::size_t{2}};
  }
  return std::nullopt;
}

/// Whether the last line end of `chunk` other than a CR it ends in is a CR LF, the chunk read on from a text
/// that ended in a CR where `after_cr`; `before` where the chunk has no such line end.
bool last_line_end_is_crlf(std::string_view chunk, bool after_cr, bool before) {
  std::string_view text = chunk;
  if (text.ends_with('\r')) text.remove_suffix(1);
  const std::size_t at = text.find_last_of("\r\n");
  // None: a CR the text ended in, and not followed by an LF here, was a line end of its own.
  if (at == std::string_view::npos) return before && (chunk.empty() || !after_cr);
  if (text[at] == '\r') return false;
  return at > 0 ? text[at - 1] == '\r' : after_cr;
}

}  // namespace

void append_sse_chunk(std::string& buffer, std::string& tail, std::string_view chunk) {
  // An empty read (a decoder's that gave nothing yet) keeps the note of a CR for the read after it.
  if (chunk.empty()) return;
  if (tail == kCrWritten) {
    tail.clear();
    if (chunk.starts_with('\n')) chunk.remove_prefix(1);
  }
  if (tail.empty()) {
    decode_onto(buffer, tail, chunk);
    return;
  }
  std::string input = std::move(tail);
  tail.clear();
  input.append(chunk);
  decode_onto(buffer, tail, input);
}

std::optional<std::string> take_next_sse_event(std::string& buffer) {
  const auto separator = find_separator(buffer, 0);
  if (!separator) return std::nullopt;
  std::string block = buffer.substr(0, separator->first);
  buffer.erase(0, separator->first + separator->second);
  return block;
}

std::optional<std::string_view> strip_sse_field_prefix(std::string_view line, std::string_view field) {
  if (!line.starts_with(field) || line.size() == field.size() || line[field.size()] != ':')
    return std::nullopt;
  line.remove_prefix(field.size() + 1);
  if (line.starts_with(' ')) line.remove_prefix(1);
  return line;
}

void SseReader::append(std::string_view chunk) {
  if (overflowed_) return;
  if (!opened_) {
    opening_.append(chunk);
    if (opening_.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(opening_)) return;
    opened_ = true;
    const std::string opening = std::move(opening_);
    std::string().swap(opening_);
    std::string_view text = opening;
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    if (!text.empty()) append(text);
    return;
  }
  if (start_ > 0) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  after_crlf_ = last_line_end_is_crlf(chunk, tail_ == kCrWritten, after_crlf_);
  append_sse_chunk(buffer_, tail_, chunk);
}

std::optional<std::string_view> SseReader::next() {
  if (overflowed_) return std::nullopt;
  const auto separator = find_separator(buffer_, std::max(start_, scanned_));
  if (!separator) {
    // A separator may still begin in the last three bytes once more text arrives.
    scanned_ = std::max(start_, buffer_.size() >= 3 ? buffer_.size() - 3 : 0);
    if (buffer_.size() - start_ > max_block_) {
      overflowed_ = true;
      std::string().swap(buffer_);
      tail_.clear();
      start_ = scanned_ = 0;
    }
    return std::nullopt;
  }
  const std::string_view block = std::string_view(buffer_).substr(start_, separator->first - start_);
  start_ = separator->first + separator->second;
  scanned_ = start_;
  return block;
}

namespace {

/// How far `text` holds white space and whole byte-order marks from its start.
std::size_t opening_marks_length(std::string_view text) {
  const std::size_t size = text.size();
  for (;;) {
    text = trim_start(text);
    if (!text.starts_with(kByteOrderMark)) break;
    text.remove_prefix(kByteOrderMark.size());
  }
  return size - text.size();
}

}  // namespace

std::string_view past_opening_marks(std::string_view text) {
  text.remove_prefix(opening_marks_length(text));
  if (kByteOrderMark.starts_with(text)) return {};
  return text;
}

void EventsOrDocument::feed(std::string_view bytes, SseReader& events) {
  if (decided_ && !document_) return events.append(bytes);
  held_.append(bytes);
  if (decided_) return;
  // Only what came since the last read is looked at: the white space and marks before it were passed once.
  passed_ += opening_marks_length(std::string_view(held_).substr(passed_));
  const std::string_view head = std::string_view(held_).substr(passed_);
  if (kByteOrderMark.starts_with(head)) return;
  decided_ = true;
  document_ = opening_.contains(head.front());
  if (document_) return;
  // The marks among the white space the events open with are none of their text.
  std::string text;
  text.reserve(held_.size());
  for (std::string_view opening = std::string_view(held_).substr(0, passed_); !opening.empty();) {
    if (opening.starts_with(kByteOrderMark)) {
      opening.remove_prefix(kByteOrderMark.size());
    } else {
      text.push_back(opening.front());
      opening.remove_prefix(1);
    }
  }
  text.append(head);
  std::string().swap(held_);
  events.append(text);
}

std::string EventsOrDocument::take_document() {
  std::string text(trim(past_opening_marks(held_)));
  std::string().swap(held_);
  document_ = false;
  return text;
}

bool SseReader::has_pending() const {
  return start_ < buffer_.size() || (!tail_.empty() && tail_ != kCrWritten);
}

SseLineState SseReader::line_state() const {
  const bool cut_character = !tail_.empty() && tail_ != kCrWritten;
  return {.after_line_end = !cut_character && rest().ends_with('\n'),
          .after_cr = tail_ == kCrWritten,
          .after_crlf = after_crlf_};
}

std::optional<SseBlockEnd> nth_sse_block_end(std::string_view chunk, SseLineState before, std::size_t n) {
  // The LF of a CR LF the chunk before ended inside.
  const bool lf_first = before.after_cr && chunk.starts_with('\n');
  std::size_t at = lf_first ? 1 : 0;
  bool line_empty = before.after_line_end;
  bool last_crlf = lf_first || (!before.after_cr && before.after_crlf);
  // The next CR and the next LF, each found again only once passed: a stream's lines end in one or both.
  std::size_t cr = chunk.find('\r', at);
  std::size_t lf = chunk.find('\n', at);
  while (n > 0) {
    if (cr < at) cr = chunk.find('\r', at);
    if (lf < at) lf = chunk.find('\n', at);
    const std::size_t end = std::min(cr, lf);
    if (end == std::string_view::npos) return std::nullopt;
    const bool crlf = chunk[end] == '\r' && end + 1 < chunk.size() && chunk[end + 1] == '\n';
    const std::size_t next = end + (crlf ? 2 : 1);
    if (end == at && line_empty) {
      if (--n == 0)
        return SseBlockEnd{next, !crlf && chunk[end] == '\r' && next == chunk.size() && last_crlf};
      line_empty = false;
    } else {
      line_empty = true;
    }
    last_crlf = crlf;
    at = next;
  }
  return std::nullopt;
}

std::string_view pending_character(std::string_view tail) {
  return tail == kCrWritten ? std::string_view() : tail;
}

SseFields read_sse_fields(std::string_view block) {
  SseFields fields;
  // Line by line as they lie in the block, with nothing gathered for the lines themselves.
  for (std::size_t from = 0; from <= block.size();) {
    const std::size_t end = std::min(block.find('\n', from), block.size());
    const std::string_view line = block.substr(from, end - from);
    from = end + 1;
    const std::string_view bare = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    if (const auto name = strip_sse_field_prefix(bare, "event")) {
      fields.event = trim(*name);
    } else if (const auto data = strip_sse_field_prefix(bare, "data")) {
      if (fields.data) {
        fields.data->push_back('\n');
        fields.data->append(*data);
      } else {
        fields.data.emplace(*data);
      }
    }
  }
  return fields;
}

void append_sse_event(std::string& out, std::string_view name, const Json& data) {
  out.append("event: ").append(name).append("\ndata: ");
  append_json(out, data);
  out.append("\n\n");
}

void append_sse_event(std::string& out, std::string_view name, const JsonObject& data) {
  out.append("event: ").append(name).append("\ndata: ");
  append_json(out, data);
  out.append("\n\n");
}

std::string format_sse_event(std::string_view name, const Json& data) {
  std::string out;
  append_sse_event(out, name, data);
  return out;
}

}  // namespace quilvane
