#include "formats/toml_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"

namespace quilvane::toml {

// The document is kept as written: blocks (the root, then one per header line), each a list of key-value
// lines, each value a tree of tokens with the text between them. Nothing is normalised, so printing is
// concatenation. What the keys mean (which table a dotted key or a header opens) is worked out afresh by
// `Resolver` whenever an operation needs it.

struct Value;

struct Segment {
  std::string raw;   // as written: bare, or quoted with its escapes
  std::string name;  // decoded
};

struct Key {
  std::vector<Segment> segments;
  std::vector<std::string> dots;  // the text between two segments, dot and blanks

  std::string print() const {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) out += dots[i - 1];
      out += segments[i].raw;
    }
    return out;
  }
  KeyPath names() const {
    KeyPath out;
    for (const Segment& segment : segments) out.push_back(segment.name);
    return out;
  }
};

enum class DatetimeKind { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

// An inline-table member.
struct Item {
  std::string leading;  // before the key
  Key key;
  std::string eq;  // the blanks and '=' between key and value
  std::unique_ptr<Value> value;
  std::string trailing;  // after the value, up to the comma or the closing brace
  bool comma = false;
};

// A value as written. No edit reaches into an array, so an array is its text and its value, without a node
// for each element: reading a long one costs the value alone.
struct Value {
  ItemKind kind = ItemKind::String;
  bool inline_table = false;  // kind Table
  bool dated = false;         // an array holding a date or a time
  std::string raw;            // scalars and arrays
  // Strings, numbers, booleans and arrays; dates and times, also within arrays, hold their canonical text.
  Json scalar;
  std::vector<Item> items;  // inline tables
  std::string tail;         // after the last comma (or the opening brace) up to the closing one

  // `spanning`, where given, gets the values whose text spans lines inside a string.
  void print(std::string& out, std::vector<TextSpan>* spanning = nullptr) const {
    if (kind != ItemKind::Table) {
      if (spanning && raw.find('\n') != std::string::npos &&
          (raw.find("\"\"\"") != std::string::npos || raw.find("'''") != std::string::npos)) {
        spanning->push_back(TextSpan{out.size(), out.size() + raw.size()});
      }
      out += raw;
      return;
    }
    out += '{';
    for (const Item& item : items) {
      out += item.leading;
      out += item.key.print();
      out += item.eq;
      item.value->print(out, spanning);
      out += item.trailing;
      if (item.comma) out += ',';
    }
    out += tail;
    out += '}';
  }

  std::unique_ptr<Value> clone() const {
    auto copy = std::make_unique<Value>();
    copy->kind = kind;
    copy->inline_table = inline_table;
    copy->dated = dated;
    copy->raw = raw;
    copy->scalar = scalar;
    copy->tail = tail;
    copy->items.reserve(items.size());
    for (const Item& item : items) {
      copy->items.push_back(
          Item{item.leading, item.key, item.eq, item.value->clone(), item.trailing, item.comma});
    }
    return copy;
  }
};

struct Entry {
  std::string leading;  // blank and comment lines above, and the indentation
  Key key;
  std::string eq;
  // Shared with another document's line only while neither changes it (see `Document::owned`).
  std::shared_ptr<Value> value;
  std::string trailer;  // blanks, comment and line break after the value
};

struct Block {
  bool root = false;
  bool array = false;   // `[[...]]`
  std::string leading;  // comment lines right above the header, and its indentation
  std::string open;     // "[" or "[[" and the blanks after it
  Key key;
  std::string close;    // blanks, then "]" or "]]"
  std::string trailer;  // after the header up to and with the line break
  std::vector<Entry> entries;
  std::string tail;  // lines after the last entry that are not the next header's

  void print(std::string& out, std::vector<TextSpan>* spanning = nullptr) const {
    if (!root) {
      out += leading;
      out += open;
      out += key.print();
      out += close;
      out += trailer;
    }
    for (const Entry& entry : entries) {
      out += entry.leading;
      out += entry.key.print();
      out += entry.eq;
      entry.value->print(out, spanning);
      out += entry.trailer;
    }
    out += tail;
  }

  Block clone() const {
    Block copy{root, array, leading, open, key, close, trailer, {}, tail};
    copy.entries.reserve(entries.size());
    for (const Entry& entry : entries) {
      copy.entries.push_back(Entry{entry.leading, entry.key, entry.eq, entry.value->clone(), entry.trailer});
    }
    return copy;
  }
};

namespace {
class Resolver;
}  // namespace

struct DocumentData {
  std::vector<Block> blocks;
  std::vector<KeyPath> pending_implicit;  // implicit tables made by `create_table` with nothing below yet
  std::string newline = "\n";
  // The meaning of `blocks` as the queries see it: made once after a read, dropped by every edit. A clone
  // starts without one, as its nodes would point into the other's blocks.
  std::shared_ptr<const Resolver> resolved;

  /// A copy whose lines hold the same values as these.
  DocumentData share() const {
    DocumentData copy{blocks, pending_implicit, newline, nullptr};
    return copy;
  }

  DocumentData clone() const {
    DocumentData copy;
    for (const Block& block : blocks) copy.blocks.push_back(block.clone());
    copy.pending_implicit = pending_implicit;
    copy.newline = newline;
    return copy;
  }
};

namespace {

// ---------------------------------------------------------------------------------------------------------
// Reading

// How deep a key may reach, its table's path and inline tables included: as deep as a value may nest, so that
// reading a document, and every walk over it, stays shallow.
constexpr std::size_t kMaxKeyDepth = 100;

bool is_bare_key_char(char c) { return is_ascii_alphanumeric(c) || c == '_' || c == '-'; }

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// What a number, date or time is written with.
bool is_number_char(char c) {
  return is_ascii_alphanumeric(c) || c == '_' || c == '+' || c == '-' || c == '.' || c == ':';
}

class Parser {
 public:
  /// With `canonical_datetimes`, a date or a time within an array reads as its canonical text, else as
  /// written.
  explicit Parser(std::string_view text, bool canonical_datetimes = true)
      : text_(text), canonical_datetimes_(canonical_datetimes) {}

  Result<DocumentData, std::string> run() {
    if (!is_valid_utf8(text_)) return fail(std::string("the text is not valid UTF-8"));
    // The values of a file's arrays live as long as its document and are only read once made: they are
    // made in memory of their own, taken in blocks and given back at once.
    storage_ = document_storage(text_.size());
    DocumentData data;
    if (text_.find("\r\n") != std::string_view::npos) data.newline = "\r\n";
    data.blocks.emplace_back().root = true;
    std::size_t pending = 0;  // start of the text not yet given to anything
    while (true) {
      const std::size_t line_start = pos_;
      skip_blanks();
      if (at_end()) {
        data.blocks.back().tail += text_.substr(pending);
        break;
      }
      const char c = peek();
      if (c == '#' || c == '\n' || c == '\r') {
        TRY(end_of_line());
        continue;
      }
      if (c == '[') {
        Block block;
        const std::size_t attached = attached_comments_start(pending, line_start);
        data.blocks.back().tail += text_.substr(pending, attached - pending);
        block.leading = std::string(text_.substr(attached, pos_ - attached));
        TRY(parse_header(block));
        data.blocks.push_back(std::move(block));
        pending = pos_;
        continue;
      }
      Entry entry;
      entry.leading = std::string(text_.substr(pending, pos_ - pending));
      TRY(parse_entry(entry));
      data.blocks.back().entries.push_back(std::move(entry));
      pending = pos_;
    }
    return data;
  }

  // A value on its own, such as one generated for an edit.
  Result<std::unique_ptr<Value>, std::string> run_value() {
    auto value = TRY(parse_value());
    if (!at_end()) return error("text after the value");
    return value;
  }

  // An array read before, as its value alone.
  Result<Json, std::string> run_array() {
    bool dated = false;
    return parse_array(dated);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool looking_at(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  std::unexpected<std::string> error(std::string_view what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(fmt::format("{} at line {}, column {}", what, line, column));
  }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++pos_;
  }

  // Blanks, a comment, then a line break or the end.
  Result<void, std::string> end_of_line() {
    skip_blanks();
    if (peek() == '#') {
      ++pos_;
      while (!at_end() && peek() != '\n') {
        const unsigned char c = static_cast<unsigned char>(peek());
        if (c == '\r' && peek(1) == '\n') break;
        if (is_control(c)) return error("control character in a comment");
        ++pos_;
      }
    }
    if (at_end()) return {};
    if (peek() == '\n') {
      ++pos_;
      return {};
    }
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      return {};
    }
    return error("expected the end of the line");
  }

  // Where the run of comment lines right above a header starts (no blank line between).
  std::size_t attached_comments_start(std::size_t from, std::size_t header_line) const {
    std::size_t start = header_line;
    while (start > from) {
      const std::size_t previous = start >= 2 ? text_.rfind('\n', start - 2) : std::string_view::npos;
      const std::size_t begin = (previous == std::string_view::npos || previous < from) ? from : previous + 1;
      if (!trim_start(text_.substr(begin, start - begin), " \t").starts_with('#')) break;
      start = begin;
    }
    return start;
  }

  Result<void, std::string> parse_header(Block& block) {
    const std::size_t open_start = pos_;
    ++pos_;
    if (peek() == '[') {
      block.array = true;
      ++pos_;
    }
    skip_blanks();
    block.open = std::string(text_.substr(open_start, pos_ - open_start));
    block.key = TRY(parse_key());
    const std::size_t close_start = pos_;
    skip_blanks();
    if (peek() != ']') return error("expected ']'");
    ++pos_;
    if (block.array) {
      if (peek() != ']') return error("expected ']]'");
      ++pos_;
    }
    block.close = std::string(text_.substr(close_start, pos_ - close_start));
    const std::size_t trailer_start = pos_;
    TRY(end_of_line());
    block.trailer = std::string(text_.substr(trailer_start, pos_ - trailer_start));
    return {};
  }

  Result<void, std::string> parse_entry(Entry& entry) {
    entry.key = TRY(parse_key());
    const std::size_t eq_start = pos_;
    skip_blanks();
    if (peek() != '=') return error("expected '=' after a key");
    ++pos_;
    skip_blanks();
    entry.eq = std::string(text_.substr(eq_start, pos_ - eq_start));
    entry.value = TRY(parse_value());
    const std::size_t trailer_start = pos_;
    TRY(end_of_line());
    entry.trailer = std::string(text_.substr(trailer_start, pos_ - trailer_start));
    return {};
  }

  Result<Key, std::string> parse_key() {
    Key key;
    while (true) {
      const std::size_t start = pos_;
      Segment segment;
      if (peek() == '"') {
        if (looking_at("\"\"\"")) return error("a key cannot be a multi-line string");
        segment.name = TRY(parse_basic_string());
      } else if (peek() == '\'') {
        if (looking_at("'''")) return error("a key cannot be a multi-line string");
        segment.name = TRY(parse_literal_string());
      } else {
        while (!at_end() && is_bare_key_char(peek())) ++pos_;
        if (pos_ == start) return error("expected a key");
        segment.name = std::string(text_.substr(start, pos_ - start));
      }
      segment.raw = std::string(text_.substr(start, pos_ - start));
      key.segments.push_back(std::move(segment));
      if (key.segments.size() > kMaxKeyDepth) return error("nested too deep");
      const std::size_t dot_start = pos_;
      skip_blanks();
      if (peek() != '.') {
        pos_ = dot_start;
        return key;
      }
      ++pos_;
      skip_blanks();
      key.dots.emplace_back(text_.substr(dot_start, pos_ - dot_start));
    }
  }

  // Line break inside a multi-line string or an array.
  bool take_newline() {
    if (peek() == '\n') {
      ++pos_;
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }

  Result<void, std::string> parse_escape(std::string& out) {
    ++pos_;  // the backslash
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'b': out += '\b'; return {};
      case 't': out += '\t'; return {};
      case 'n': out += '\n'; return {};
      case 'f': out += '\f'; return {};
      case 'r': out += '\r'; return {};
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case 'u':
      case 'U': {
        const std::size_t digits = c == 'u' ? 4 : 8;
        std::uint32_t code = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          const char h = peek();
          int v = -1;
          if (h >= '0' && h <= '9') v = h - '0';
          if (h >= 'a' && h <= 'f') v = h - 'a' + 10;
          if (h >= 'A' && h <= 'F') v = h - 'A' + 10;
          if (v < 0) return error("bad unicode escape");
          code = code * 16 + static_cast<std::uint32_t>(v);
          ++pos_;
        }
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
          return error("escape is not a scalar value");
        append_utf8(out, static_cast<char32_t>(code));
        return {};
      }
      default: --pos_; return error("bad escape");
    }
  }

  Result<std::string, std::string> parse_basic_string() {
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) return error("unterminated string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        TRY(parse_escape(out));
        continue;
      }
      if (is_control(static_cast<unsigned char>(c))) return error("control character in a string");
      out += c;
      ++pos_;
    }
  }

  Result<std::string, std::string> parse_literal_string() {
    ++pos_;
    const std::size_t start = pos_;
    while (true) {
      if (at_end()) return error("unterminated string");
      const char c = peek();
      if (c == '\'') {
        ++pos_;
        return std::string(text_.substr(start, pos_ - 1 - start));
      }
      if (is_control(static_cast<unsigned char>(c))) return error("control character in a string");
      ++pos_;
    }
  }

  Result<std::string, std::string> parse_multiline(char quote) {
    pos_ += 3;
    take_newline();
    std::string out;
    while (true) {
      if (at_end()) return error("unterminated multi-line string");
      const char c = peek();
      if (c == quote && peek(1) == quote && peek(2) == quote) {
        // Up to two more quotes belong to the content.
        std::size_t run = 3;
        while (peek(run) == quote) ++run;
        if (run > 5) return error("too many quotes");
        out.append(run - 3, quote);
        pos_ += run;
        return out;
      }
      if (take_newline()) {
        out += '\n';
        continue;
      }
      if (quote == '"' && c == '\\') {
        // A backslash at the end of a line swallows the line break and the blanks after it.
        std::size_t look = pos_ + 1;
        while (look < text_.size() && (text_[look] == ' ' || text_[look] == '\t')) ++look;
        if (look < text_.size() && (text_[look] == '\n' || (text_[look] == '\r' && look + 1 < text_.size() &&
                                                            text_[look + 1] == '\n'))) {
          pos_ = look;
          while (true) {
            if (take_newline()) continue;
            if (peek() == ' ' || peek() == '\t') {
              ++pos_;
              continue;
            }
            break;
          }
          continue;
        }
        TRY(parse_escape(out));
        continue;
      }
      if (is_control(static_cast<unsigned char>(c))) return error("control character in a string");
      out += c;
      ++pos_;
    }
  }

  Result<std::unique_ptr<Value>, std::string> parse_value() {
    auto value = std::make_unique<Value>();
    if (peek() == '{') {
      TRY(parse_inline_table(*value));
      return value;
    }
    const std::size_t start = pos_;
    replace_value(value->scalar, TRY(parse_plain_value(value->kind, value->dated)));
    value->raw = std::string(text_.substr(start, pos_ - start));
    return value;
  }

  // A value as what it reads as alone: a string, number, boolean, date or time, an array, or an inline table
  // within one. `dated` is set where a date or a time is read.
  Result<Json, std::string> parse_plain_value(ItemKind& kind, bool& dated) {
    const std::size_t start = pos_;
    const char c = peek();
    if (c == '"' || c == '\'') {
      kind = ItemKind::String;
      if (looking_at(c == '"' ? "\"\"\"" : "'''")) return Json(TRY(parse_multiline(c)), storage_);
      return Json(c == '"' ? TRY(parse_basic_string()) : TRY(parse_literal_string()), storage_);
    }
    if (c == '[') {
      kind = ItemKind::Array;
      return parse_array(dated);
    }
    if (c == '{') {
      kind = ItemKind::Table;
      return parse_element_table(dated);
    }
    for (const bool truth : {true, false}) {
      const std::string_view word = truth ? "true" : "false";
      if (looking_at(word) && !is_bare_key_char(peek(word.size()))) {
        kind = ItemKind::Boolean;
        pos_ += word.size();
        return Json(truth, storage_);
      }
    }
    Json scalar(storage_);
    TRY(parse_number_or_datetime(kind, scalar));
    if (kind != ItemKind::Datetime) return scalar;
    dated = true;
    if (canonical_datetimes_) return scalar;
    return Json(text_.substr(start, pos_ - start), storage_);
  }

  // Blanks, line breaks and comments inside an array.
  Result<void, std::string> skip_array_space() {
    while (true) {
      skip_blanks();
      if (peek() == '#') {
        ++pos_;
        while (!at_end() && peek() != '\n' && !(peek() == '\r' && peek(1) == '\n')) {
          if (is_control(static_cast<unsigned char>(peek()))) return error("control character in a comment");
          ++pos_;
        }
        continue;
      }
      if (take_newline()) continue;
      return {};
    }
  }

  Result<Json, std::string> parse_array(bool& dated) {
    if (++depth_ > 100) return error("nested too deep");
    ++pos_;
    JsonArray array(storage_);
    while (true) {
      TRY(skip_array_space());
      if (peek() == ']') break;
      ItemKind kind = ItemKind::None;
      array.push_back(TRY(parse_plain_value(kind, dated)));
      TRY(skip_array_space());
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != ']') return error("expected ',' or ']' in an array");
      break;
    }
    ++pos_;
    --depth_;
    return Json(std::move(array));
  }

  // An inline table within an array, read to its value by the rules the resolver holds the others to.
  Result<Json, std::string> parse_element_table(bool& dated) {
    if (++depth_ > 100) return error("nested too deep");
    ++pos_;
    JsonObject table(storage_);
    std::vector<KeyPath> dotted;  // the tables that dotted keys of this one made
    skip_blanks();
    while (peek() != '}') {
      // Most keys are one bare name, read as it stands.
      const std::size_t key_start = pos_;
      while (!at_end() && is_bare_key_char(peek())) ++pos_;
      const std::string_view bare = text_.substr(key_start, pos_ - key_start);
      skip_blanks();
      std::optional<Key> key;
      if (bare.empty() || peek() != '=') {
        pos_ = key_start;
        key = TRY(parse_key());
        if (static_cast<std::size_t>(depth_) + key->segments.size() > kMaxKeyDepth)
          return error("nested too deep");
        skip_blanks();
        if (peek() != '=') return error("expected '=' after a key");
      }
      ++pos_;
      skip_blanks();
      const int below = key ? static_cast<int>(key->segments.size()) - 1 : 0;
      depth_ += below;
      ItemKind kind = ItemKind::None;
      Json value = TRY(parse_plain_value(kind, dated));
      depth_ -= below;
      if (key) {
        TRY(place_member(table, *key, std::move(value), dotted));
      } else if (!table.emplace(bare, std::move(value)).second) {
        return error(fmt::format("key '{}' is defined twice", bare));
      }
      skip_blanks();
      if (peek() == '}') break;
      if (peek() != ',') return error("expected ',' or '}' in an inline table");
      ++pos_;
      skip_blanks();
      if (peek() == '}') return error("trailing comma in an inline table");
    }
    ++pos_;
    --depth_;
    return Json(std::move(table));
  }

  // A key once, and a dotted key reaching only into the tables that dotted keys of the same table made.
  Result<void, std::string> place_member(JsonObject& table, const Key& key, Json value,
                                         std::vector<KeyPath>& dotted) const {
    JsonObject* at = &table;
    KeyPath path;
    for (std::size_t i = 0; i + 1 < key.segments.size(); ++i) {
      const std::string& name = key.segments[i].name;
      path.push_back(name);
      Json* next = at->if_contains(name);
      if (!next) {
        next = &at->emplace(name, JsonObject(storage_)).first->value();
        dotted.push_back(path);
      } else if (!next->is_object() || std::ranges::find(dotted, path) == dotted.end()) {
        return error(fmt::format("dotted key '{}' reaches into a table defined elsewhere", name));
      }
      at = &next->as_object();
    }
    const std::string& last = key.segments.back().name;
    if (!at->emplace(last, std::move(value)).second)
      return error(fmt::format("key '{}' is defined twice", last));
    return {};
  }

  Result<void, std::string> parse_inline_table(Value& value) {
    if (++depth_ > 100) return error("nested too deep");
    value.kind = ItemKind::Table;
    value.inline_table = true;
    ++pos_;
    std::size_t start = pos_;
    skip_blanks();
    if (peek() == '}') {
      value.tail = std::string(text_.substr(start, pos_ - start));
      ++pos_;
      --depth_;
      return {};
    }
    while (true) {
      Item& item = value.items.emplace_back();
      item.leading = std::string(text_.substr(start, pos_ - start));
      item.key = TRY(parse_key());
      const std::size_t eq_start = pos_;
      skip_blanks();
      if (peek() != '=') return error("expected '=' after a key");
      ++pos_;
      skip_blanks();
      item.eq = std::string(text_.substr(eq_start, pos_ - eq_start));
      item.value = TRY(parse_value());
      start = pos_;
      skip_blanks();
      item.trailing = std::string(text_.substr(start, pos_ - start));
      if (peek() == ',') {
        item.comma = true;
        ++pos_;
        start = pos_;
        skip_blanks();
        if (peek() == '}') return error("trailing comma in an inline table");
        continue;
      }
      if (peek() != '}') return error("expected ',' or '}' in an inline table");
      ++pos_;
      break;
    }
    --depth_;
    return {};
  }

  static bool digits_with_underscores(std::string_view s, bool (*is_digit)(char)) {
    if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '_') {
        if (!is_digit(s[i + 1]) || !is_digit(s[i - 1])) return false;
      } else if (!is_digit(s[i])) {
        return false;
      }
    }
    return true;
  }
  static bool is_dec(char c) { return is_ascii_digit(c); }
  static bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  static bool is_oct(char c) { return c >= '0' && c <= '7'; }
  static bool is_bin(char c) { return c == '0' || c == '1'; }

  static std::string without_underscores(std::string_view s) {
    std::string out;
    for (char c : s)
      if (c != '_') out += c;
    return out;
  }

  static bool fixed_digits(std::string_view s, std::size_t at, std::size_t count, int& out) {
    if (at + count > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!is_ascii_digit(s[i])) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  }

  // "HH:MM:SS(.frac)?" at the start of `s`; returns the canonical text and the length read.
  static std::optional<std::size_t> parse_time(std::string_view s, std::string& canonical) {
    int hour = 0, minute = 0, second = 0;
    if (!fixed_digits(s, 0, 2, hour) || s.size() < 8 || s[2] != ':' || !fixed_digits(s, 3, 2, minute) ||
        s[5] != ':' || !fixed_digits(s, 6, 2, second)) {
      return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::size_t length = 8;
    std::uint32_t nanos = 0;
    if (length < s.size() && s[length] == '.') {
      std::size_t digits = 0;
      ++length;
      while (length < s.size() && is_ascii_digit(s[length])) {
        if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[length] - '0');
        ++digits;
        ++length;
      }
      if (digits == 0) return std::nullopt;
      for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    canonical = fmt::format("time:{:02}:{:02}:{:02}.{:09}", hour, minute, second, nanos);
    return length;
  }

  static bool parse_datetime(std::string_view s, std::string& canonical) {
    int year = 0, month = 0, day = 0;
    std::string time;
    if (s.size() >= 3 && s[2] == ':') {
      const auto length = parse_time(s, time);
      if (!length || *length != s.size()) return false;
      canonical = time;
      return true;
    }
    if (!fixed_digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !fixed_digits(s, 5, 2, month) ||
        s[7] != '-' || !fixed_digits(s, 8, 2, day)) {
      return false;
    }
    static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1]) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    canonical = fmt::format("date:{:04}-{:02}-{:02}", year, month, day);
    if (s.size() == 10) return true;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
    const std::string_view rest = s.substr(11);
    const auto length = parse_time(rest, time);
    if (!length) return false;
    canonical += ' ' + time;
    const std::string_view offset = rest.substr(*length);
    if (offset.empty()) return true;
    if (offset == "Z" || offset == "z") {
      canonical += " offset:0";
      return true;
    }
    int oh = 0, om = 0;
    if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || !fixed_digits(offset, 1, 2, oh) ||
        offset[3] != ':' || !fixed_digits(offset, 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    canonical += fmt::format(" offset:{}", (offset[0] == '-' ? -1 : 1) * (oh * 60 + om));
    return true;
  }

  Result<void, std::string> parse_number_or_datetime(ItemKind& kind, Json& scalar) {
    const std::size_t start = pos_;
    // Up to 18 plain digits, as most integers are written, read as they stand.
    std::int64_t small = 0;
    std::size_t digits_end = start;
    for (; digits_end < text_.size() && digits_end - start < 18 && is_ascii_digit(text_[digits_end]);
         ++digits_end)
      small = small * 10 + (text_[digits_end] - '0');
    if (digits_end > start && (text_[start] != '0' || digits_end - start == 1) &&
        (digits_end == text_.size() || !is_number_char(text_[digits_end]))) {
      pos_ = digits_end;
      kind = ItemKind::Integer;
      scalar = small;
      return {};
    }
    while (!at_end() && is_number_char(peek())) ++pos_;
    // A date and a time may be parted by one space.
    if (pos_ - start == 10 && peek() == ' ' && text_[start + 4] == '-' && is_ascii_digit(peek(1)) &&
        is_ascii_digit(peek(2)) && peek(3) == ':') {
      ++pos_;
      while (!at_end() && is_number_char(peek())) ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (token.empty()) return error("expected a value");

    std::string canonical;
    if ((token.size() >= 8 && token[2] == ':') ||
        (token.size() >= 10 && token[4] == '-' && token[0] != '+')) {
      if (!parse_datetime(token, canonical)) return error("invalid date or time");
      kind = ItemKind::Datetime;
      scalar = Json(canonical);
      return {};
    }

    std::string_view body = token;
    bool negative = false;
    const bool signed_ = body.front() == '+' || body.front() == '-';
    if (signed_) {
      negative = body.front() == '-';
      body.remove_prefix(1);
    }
    if (body == "inf" || body == "nan") {
      kind = ItemKind::Float;
      const double number =
          body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      scalar = negative ? -number : number;
      return {};
    }
    if (!signed_ && body.size() > 2 && body[0] == '0' &&
        (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      const char base_char = body[1];
      const std::string_view digits = body.substr(2);
      const int base = base_char == 'x' ? 16 : base_char == 'o' ? 8 : 2;
      const bool ok = digits_with_underscores(digits, base == 16 ? is_hex : base == 8 ? is_oct : is_bin);
      if (!ok) return error("invalid number");
      const std::string clean = without_underscores(digits);
      std::int64_t number = 0;
      const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), number, base);
      if (ec != std::errc() || end != clean.data() + clean.size()) return error("integer out of range");
      kind = ItemKind::Integer;
      scalar = number;
      return {};
    }
    // Decimal: integer part, then a fraction and an exponent.
    const std::size_t int_end = body.find_first_of(".eE");
    const std::string_view int_part = body.substr(0, int_end);
    if (!digits_with_underscores(int_part, is_dec)) return error("invalid number");
    if (int_part.size() > 1 && int_part[0] == '0') return error("leading zero in a number");
    if (int_end == std::string_view::npos && token.find('_') == std::string_view::npos) {
      // Plain digits, as most integers are written, read as they stand.
      std::int64_t number = 0;
      const auto [end, ec] =
          std::from_chars(token.data() + (token.front() == '+'), token.data() + token.size(), number);
      if (ec != std::errc() || end != token.data() + token.size()) return error("integer out of range");
      kind = ItemKind::Integer;
      scalar = number;
      return {};
    }
    if (int_end == std::string_view::npos) {
      const std::string clean = (negative ? "-" : "") + without_underscores(int_part);
      std::int64_t number = 0;
      const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), number);
      if (ec != std::errc() || end != clean.data() + clean.size()) return error("integer out of range");
      kind = ItemKind::Integer;
      scalar = number;
      return {};
    }
    std::string_view rest = body.substr(int_end);
    if (rest.front() == '.') {
      const std::size_t frac_end = rest.find_first_of("eE");
      if (!digits_with_underscores(
              rest.substr(1, frac_end == std::string_view::npos ? frac_end : frac_end - 1), is_dec)) {
        return error("invalid number");
      }
      rest = frac_end == std::string_view::npos ? std::string_view() : rest.substr(frac_end);
    }
    if (!rest.empty()) {
      std::string_view exponent = rest.substr(1);
      if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-'))
        exponent.remove_prefix(1);
      if (!digits_with_underscores(exponent, is_dec)) return error("invalid number");
    }
    const std::string clean = (negative ? "-" : "") + without_underscores(body);
    double number = 0;
    const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), number);
    // A number too small for a double reads as zero, as other TOML readers take it; one too large is refused.
    const bool underflow = ec == std::errc::result_out_of_range && rest.size() > 1 && rest[1] == '-';
    if (underflow) number = negative ? -0.0 : 0.0;
    if ((ec != std::errc() && !underflow) || end != clean.data() + clean.size())
      return error("invalid or out-of-range number");
    kind = ItemKind::Float;
    scalar = number;
    return {};
  }

  std::string_view text_;
  bool canonical_datetimes_ = true;
  boost::json::storage_ptr storage_;  // where values are made: the heap but for a whole file
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------------------------------------
// Meaning of the keys

struct Node {
  ItemKind kind = ItemKind::Table;
  TableStyle style = TableStyle::Root;
  // Where it sits: its table's node and its key there (an array's element shares the array's). A node keeps
  // no path of its own, so that a key of many parts costs its length and not its square.
  const Node* parent = nullptr;
  std::string key;
  std::size_t depth = 0;                              // the length of its path
  std::vector<Node*> children;                        // tables, in file order (each knows its key)
  std::unordered_map<std::string_view, Node*> index;  // the same, by key (into the nodes' own keys)
  std::vector<Node*> elements;                        // arrays of tables
  int block = -1;             // Standard and ArrayElement: the header's block; Dotted: the block of its keys
  Value* owner = nullptr;     // a member of an inline table: that table's value
  int entry = -1;             // a key-value line of `block` that made this node
  int member = -1;            // a member of `owner` that made this node
  std::size_t key_depth = 0;  // how many segments of that key lead here
  const Value* value = nullptr;  // values and inline tables

  Node* child(std::string_view name) const {
    const auto found = index.find(name);
    return found == index.end() ? nullptr : found->second;
  }
  KeyPath path() const {
    std::size_t depth = 0;
    for (const Node* node = this; node->parent; node = node->parent) ++depth;
    KeyPath out(depth);
    for (const Node* node = this; node->parent; node = node->parent) out[--depth] = node->key;
    return out;
  }
};

class Resolver {
 public:
  Node* root = nullptr;

  static Result<Resolver, std::string> run(DocumentData& data) {
    Resolver resolver;
    resolver.root = resolver.make(TableStyle::Root, nullptr, {});
    for (std::size_t b = 0; b < data.blocks.size(); ++b) {
      TRY(resolver.add_block(data.blocks[b], static_cast<int>(b)));
    }
    for (const KeyPath& path : data.pending_implicit) resolver.ensure_implicit(path);
    return resolver;
  }

  Node* find(const KeyPath& path) const {
    Node* node = root;
    for (const std::string& key : path) {
      if (node->kind == ItemKind::ArrayOfTables) {
        if (node->elements.empty()) return nullptr;
        node = node->elements.back();
      }
      if (node->kind != ItemKind::Table) return nullptr;
      node = node->child(key);
      if (!node) return nullptr;
    }
    return node;
  }

 private:
  std::deque<Node> nodes_;

  Node* make(TableStyle style, const Node* parent, std::string_view key) {
    Node& node = nodes_.emplace_back();
    node.style = style;
    node.parent = parent;
    node.key = key;
    node.depth = parent ? parent->depth + 1 : 0;
    return &node;
  }

  // A new node below `parent`, of the key given.
  Node* add_child(Node* parent, TableStyle style, const std::string& key) {
    Node* node = make(style, parent, key);
    parent->children.push_back(node);
    parent->index.emplace(node->key, node);
    return node;
  }

  Result<void, std::string> add_block(Block& block, int index) {
    Node* table = root;
    if (!block.root) table = TRY(open_header(block, index));
    for (std::size_t e = 0; e < block.entries.size(); ++e) {
      Entry& entry = block.entries[e];
      Node* node = TRY(add_key(table, entry.key, *entry.value, index, nullptr, static_cast<int>(e), -1));
      (void)node;
    }
    return {};
  }

  Result<Node*, std::string> open_header(const Block& block, int index) {
    Node* node = root;
    const KeyPath names = block.key.names();
    if (names.size() > kMaxKeyDepth) return fail(std::string("nested too deep"));
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      Node* next = node->child(names[i]);
      if (!next) {
        next = add_child(node, TableStyle::Implicit, names[i]);
      } else if (next->kind == ItemKind::ArrayOfTables) {
        next = next->elements.back();
      } else if (next->kind != ItemKind::Table || next->style == TableStyle::Inline) {
        return fail(fmt::format("'{}' is not a table that can be extended", names[i]));
      }
      node = next;
    }
    const std::string& last = names.back();
    Node* existing = node->child(last);
    if (block.array) {
      if (!existing) {
        existing = add_child(node, TableStyle::Root, last);
        existing->kind = ItemKind::ArrayOfTables;
      } else if (existing->kind != ItemKind::ArrayOfTables || existing->block < 0) {
        return fail(fmt::format("'{}' is already defined and is not an array of tables", last));
      }
      existing->block = index;  // marks an array made by headers, which more headers may extend
      Node* element = make(TableStyle::ArrayElement, existing->parent, existing->key);
      element->block = index;
      existing->elements.push_back(element);
      return element;
    }
    if (existing) {
      if (existing->kind != ItemKind::Table || existing->style != TableStyle::Implicit) {
        return fail(fmt::format("table '{}' is defined twice", last));
      }
      existing->style = TableStyle::Standard;
      existing->block = index;
      return existing;
    }
    Node* table = add_child(node, TableStyle::Standard, last);
    table->block = index;
    return table;
  }

  // A key-value line (or inline member) under `table`.
  Result<Node*, std::string> add_key(Node* table, const Key& key, Value& value, int block, Value* owner,
                                     int entry, int member) {
    Node* node = table;
    const KeyPath names = key.names();
    if (table->depth + names.size() > kMaxKeyDepth) return fail(std::string("nested too deep"));
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      Node* next = node->child(names[i]);
      if (!next) {
        next = add_child(node, TableStyle::Dotted, names[i]);
        next->block = block;
        next->owner = owner;
        next->entry = entry;
        next->member = member;
        next->key_depth = i + 1;
      } else if (next->kind != ItemKind::Table || next->style != TableStyle::Dotted) {
        return fail(fmt::format("dotted key '{}' reaches into a table defined elsewhere", names[i]));
      }
      node = next;
    }
    if (node->child(names.back())) return fail(fmt::format("key '{}' is defined twice", names.back()));
    Node* leaf = add_child(node, TableStyle::Root, names.back());
    leaf->kind = value.kind;
    leaf->value = &value;
    leaf->block = block;
    leaf->owner = owner;
    leaf->entry = entry;
    leaf->member = member;
    leaf->key_depth = names.size();
    if (value.kind == ItemKind::Table) {
      leaf->style = TableStyle::Inline;
      for (std::size_t m = 0; m < value.items.size(); ++m) {
        Item& item = value.items[m];
        TRY(add_key(leaf, item.key, *item.value, block, &value, -1, static_cast<int>(m)));
      }
    }
    return leaf;
  }

  void ensure_implicit(const KeyPath& path) {
    Node* node = root;
    for (const std::string& key : path) {
      Node* next = node->child(key);
      if (!next) next = add_child(node, TableStyle::Implicit, key);
      if (next->kind == ItemKind::ArrayOfTables && !next->elements.empty()) next = next->elements.back();
      if (next->kind != ItemKind::Table) return;
      node = next;
    }
  }
};

// ---------------------------------------------------------------------------------------------------------
// Values

// A copy in `storage`: what the document made lives in its own memory, which nothing outside it may hold.
Json value_json(const Value& value, bool tagged, const boost::json::storage_ptr& storage) {
  if (value.kind == ItemKind::Datetime && !tagged) return Json(value.raw, storage);
  // The dates and times of an array as written, read again from its text, which was read before.
  if (value.dated && !tagged) {
    if (auto read = Parser(value.raw, false).run_array()) return Json(std::move(*read), storage);
  }
  return Json(value.scalar, storage);
}

Json node_json(const Node* node, bool tagged, const boost::json::storage_ptr& storage = {}) {
  if (node->kind == ItemKind::ArrayOfTables) {
    JsonArray array(storage);
    for (const Node* element : node->elements) array.push_back(node_json(element, tagged, storage));
    return array;
  }
  if (node->kind == ItemKind::Table) {
    JsonObject object(storage);
    for (const Node* child : node->children) object[child->key] = node_json(child, tagged, storage);
    return object;
  }
  return value_json(*node->value, tagged, storage);
}

void append_value_text(std::string& out, const Json& value);

std::string format_float(double number) {
  if (std::isnan(number)) return "nan";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  return format_double(number);
}

void append_value_text(std::string& out, const Json& value) {
  switch (value.kind()) {
    case boost::json::kind::string: out += quote_basic_string(value.get_string()); return;
    case boost::json::kind::int64: out += std::to_string(value.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(value.get_uint64()); return;
    case boost::json::kind::double_: out += format_float(value.get_double()); return;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_array()) {
        if (!first) out += ", ";
        first = false;
        append_value_text(out, element);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      if (value.get_object().empty()) {
        out += "{}";
        return;
      }
      out += "{ ";
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ", ";
        first = false;
        out += format_key(member.key());
        out += " = ";
        append_value_text(out, member.value());
      }
      out += " }";
      return;
    }
    case boost::json::kind::null: return;
  }
}

bool contains_null(const Json& value) {
  if (value.is_null()) return true;
  if (const auto* array = value.if_array()) return std::ranges::any_of(*array, contains_null);
  if (const auto* object = value.if_object()) {
    return std::ranges::any_of(*object, [](const auto& member) { return contains_null(member.value()); });
  }
  return false;
}

Result<std::unique_ptr<Value>, std::string> make_value(const Json& value) {
  if (contains_null(value)) return fail(std::string("TOML has no null"));
  std::string text;
  append_value_text(text, value);
  return Parser(text).run_value();
}

Key make_key(const KeyPath& names) {
  Key key;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) key.dots.emplace_back(".");
    key.segments.push_back(Segment{format_key(names[i]), names[i]});
  }
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Document

std::string quote_basic_string(std::string_view text) { return toml_basic_string(text); }

std::string format_key(std::string_view key) {
  if (!key.empty() && std::ranges::all_of(key, is_bare_key_char)) return std::string(key);
  return quote_basic_string(key);
}

namespace {

const Resolver& resolved(DocumentData& data);

/// Shared data is only read: its reading of the keys is made before a second document holds it, so that no
/// query of either makes one.
std::shared_ptr<DocumentData> shared_data(const std::shared_ptr<DocumentData>& data) {
  if (data) resolved(*data);
  return data;
}

/// The thread's readings while a `SharedReadings` lives: the last texts read and what they read as, the
/// latest first.
struct KeptReadings {
  int depth = 0;
  std::deque<std::pair<std::string, Result<Document, std::string>>> texts;
  std::deque<std::pair<std::string, std::shared_ptr<const Json>>> values;  // see `keep_text_value`
};
thread_local KeptReadings kept_readings;
/// A few: a step reads a tool's file, the snippet, and what it makes of them.
constexpr std::size_t kKeptReadings = 4;

}  // namespace

Document::Document() : data_(std::make_shared<DocumentData>()) { data_->blocks.emplace_back().root = true; }
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::Document(const Document& other) : data_(shared_data(other.data_)) {}
Document& Document::operator=(const Document& other) {
  if (this != &other) data_ = shared_data(other.data_);
  return *this;
}
Document::~Document() = default;

DocumentData& Document::owned() {
  if (data_.use_count() > 1) data_ = std::make_shared<DocumentData>(data_->share());
  for (Block& block : data_->blocks) {
    for (Entry& entry : block.entries) {
      if (entry.value.use_count() > 1) entry.value = entry.value->clone();
    }
  }
  return *data_;
}

Result<void, std::string> Document::parse_into(std::string_view text) {
  DocumentData& data = owned();
  data = TRY(Parser(text).run());
  data.resolved = std::make_shared<const Resolver>(TRY(Resolver::run(data)));
  return {};
}

Result<Document, std::string> Document::parse(std::string_view text) {
  const auto read_document = [](std::string_view text) -> Result<Document, std::string> {
    Document document;
    TRY(document.parse_into(text));
    return document;
  };
  if (kept_readings.depth == 0) return read_document(text);
  auto& texts = kept_readings.texts;
  const auto kept =
      std::ranges::find(texts, text, [](const auto& reading) { return std::string_view(reading.first); });
  if (kept != texts.end()) {
    auto reading = std::move(*kept);
    texts.erase(kept);
    texts.push_front(std::move(reading));
    return texts.front().second;
  }
  texts.emplace_front(std::string(text), read_document(text));
  if (texts.size() > kKeptReadings) texts.pop_back();
  return texts.front().second;
}

SharedReadings::SharedReadings() : outermost_(kept_readings.depth++ == 0) {}

SharedReadings::~SharedReadings() {
  --kept_readings.depth;
  if (!outermost_) return;
  kept_readings.texts.clear();
  kept_readings.values.clear();
}

std::shared_ptr<const Json> kept_text_value(std::string_view text) {
  if (kept_readings.depth == 0) return nullptr;
  const auto& values = kept_readings.values;
  const auto kept =
      std::ranges::find(values, text, [](const auto& value) { return std::string_view(value.first); });
  return kept == values.end() ? nullptr : kept->second;
}

void keep_text_value(std::string_view text, const Document& reading) {
  if (kept_readings.depth == 0) return;
  auto& values = kept_readings.values;
  // Read on this thread alone, within the scope: made in memory of its own, given back at once.
  values.emplace_front(std::string(text),
                       std::make_shared<const Json>(reading.to_json(document_storage(text.size()))));
  if (values.size() > kKeptReadings) values.pop_back();
}

std::string Document::print() const {
  std::string out;
  for (const Block& block : data_->blocks) block.print(out);
  return out;
}

std::string Document::print(std::vector<TextSpan>& spanning) const {
  std::string out;
  for (const Block& block : data_->blocks) block.print(out, &spanning);
  return out;
}

Result<std::string, std::string> Document::print_checked() const {
  std::string text = print();
  TRY(Document::parse(text));  // first, as it refuses what nests too deep for the other reader
  TRY(check_with_toml_plus_plus(text));
  return text;
}

namespace {

// A resolver over a document that was valid when read; edits keep it so, or are refused before they land.
Resolver resolve(DocumentData& data) {
  auto resolver = Resolver::run(data);
  // Every edit checks its result, so this cannot fail; an empty tree is still safe to query.
  if (!resolver) {
    DocumentData empty;
    empty.blocks.emplace_back().root = true;
    return std::move(*Resolver::run(empty));
  }
  return std::move(*resolver);
}

// The resolver the queries share, made when the first one asks.
const Resolver& resolved(DocumentData& data) {
  if (!data.resolved) data.resolved = std::make_shared<const Resolver>(resolve(data));
  return *data.resolved;
}

// Held by every edit: the shared resolver goes before the blocks change, and again after.
// The document's data may be replaced meanwhile, by an edit within the edit that finds it shared.
class Edit {
 public:
  explicit Edit(const std::shared_ptr<DocumentData>& data) : data_(data) { data_->resolved.reset(); }
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;
  ~Edit() { data_->resolved.reset(); }

 private:
  const std::shared_ptr<DocumentData>& data_;
};

// Below an array of tables a path means its last element: blocks before that element are not touched.
std::size_t first_block_for(const Resolver& resolver, const KeyPath& path) {
  std::size_t first_block = 0;
  for (std::size_t depth = 1; depth < path.size(); ++depth) {
    const Node* prefix =
        resolver.find(KeyPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth)));
    if (prefix && prefix->kind == ItemKind::ArrayOfTables && !prefix->elements.empty()) {
      first_block = std::max(first_block, static_cast<std::size_t>(prefix->elements.back()->block));
    }
  }
  return first_block;
}

bool starts_with_path(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Where a new line goes in a block: before the blank lines that end it.
void insert_entry(DocumentData& data, Block& block, Entry entry) {
  std::string& tail = block.tail;
  std::size_t keep = tail.size();
  while (keep > 0 && tail[keep - 1] == '\n') {
    const std::size_t previous = keep >= 2 ? tail.rfind('\n', keep - 2) : std::string::npos;
    const std::size_t begin = previous == std::string::npos ? 0 : previous + 1;
    if (!is_blank(std::string_view(tail).substr(begin, keep - begin))) break;
    keep = begin;
  }
  const std::string after = tail.substr(keep);
  tail.resize(keep);
  // Whatever precedes the new line must end with a line break.
  std::string* last = nullptr;
  if (!tail.empty()) {
    last = &tail;
  } else if (!block.entries.empty()) {
    last = &block.entries.back().trailer;
  } else if (!block.root) {
    last = &block.trailer;
  }
  if (last && !last->ends_with('\n')) *last += data.newline;
  block.entries.push_back(std::move(entry));
  // Entries after the tail would print in the wrong order: fold the tail into the new entry's leading text.
  Entry& added = block.entries.back();
  added.leading = tail + added.leading;
  tail = after;
}

Entry new_entry(const KeyPath& key, std::unique_ptr<Value> value, const std::string& newline) {
  return Entry{"", make_key(key), " = ", std::move(value), newline};
}

// The end of the document must be a line break before a block is added after it.
void end_with_newline(DocumentData& data) {
  std::string text;
  data.blocks.back().print(text);
  if (text.empty()) return;
  if (!text.ends_with('\n')) {
    Block& block = data.blocks.back();
    if (!block.tail.empty()) {
      block.tail += data.newline;
    } else if (!block.entries.empty()) {
      block.entries.back().trailer += data.newline;
    } else if (!block.root) {
      block.trailer += data.newline;
    }
  }
}

bool document_empty(const DocumentData& data) {
  std::string text;
  for (const Block& block : data.blocks) block.print(text);
  return is_blank(text);
}

bool document_ends_with_blank_line(const DocumentData& data) {
  std::string text;
  for (const Block& block : data.blocks) block.print(text);
  return text.ends_with("\n\n") || text.ends_with("\n\r\n");
}

// Inserts a header block for `path` before block `before` (or at the end when it is the block count).
int insert_block(DocumentData& data, const KeyPath& path, bool array, std::size_t before) {
  Block block;
  block.array = array;
  block.open = array ? "[[" : "[";
  block.key = make_key(path);
  block.close = array ? "]]" : "]";
  block.trailer = data.newline;
  if (before >= data.blocks.size()) {
    end_with_newline(data);
    if (!document_empty(data) && !document_ends_with_blank_line(data)) block.leading = data.newline;
    data.blocks.push_back(std::move(block));
    return static_cast<int>(data.blocks.size() - 1);
  }
  block.tail = data.newline;
  data.blocks.insert(data.blocks.begin() + static_cast<std::ptrdiff_t>(before), std::move(block));
  return static_cast<int>(before);
}

// Just after the last block whose header lies under `path`, or at the end.
std::size_t after_subtree(const DocumentData& data, const KeyPath& path) {
  std::size_t position = data.blocks.size();
  if (path.empty()) return position;
  for (std::size_t b = 1; b < data.blocks.size(); ++b) {
    if (starts_with_path(data.blocks[b].key.names(), path)) position = b + 1;
  }
  return position;
}

void erase_pending(DocumentData& data, const KeyPath& path) {
  std::erase_if(data.pending_implicit,
                [&](const KeyPath& pending) { return starts_with_path(pending, path); });
}

void remove_item(std::vector<Item>& items, std::string& tail, std::size_t index) {
  Item removed = std::move(items[index]);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  if (items.empty()) {
    tail = removed.leading + tail;
  } else if (index == items.size()) {
    // It was the last: the one before takes over its comma (or lack of one) and the blanks before the brace.
    Item& previous = items[index - 1];
    previous.comma = removed.comma;
    if (!removed.comma) previous.trailing += removed.trailing;
  } else if (index == 0) {
    items[0].leading = removed.leading;
  }
}

std::string strip_indentation(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

}  // namespace

ItemKind Document::kind(const KeyPath& path) const {
  const Resolver& resolver = resolved(*data_);
  const Node* node = resolver.find(path);
  return node ? node->kind : ItemKind::None;
}

std::optional<TableStyle> Document::table_style(const KeyPath& path) const {
  const Resolver& resolver = resolved(*data_);
  const Node* node = resolver.find(path);
  if (!node || node->kind != ItemKind::Table) return std::nullopt;
  return node->style;
}

std::optional<Json> Document::get(const KeyPath& path, bool tagged_datetimes) const {
  const Resolver& resolver = resolved(*data_);
  const Node* node = resolver.find(path);
  if (!node) return std::nullopt;
  return node_json(node, tagged_datetimes);
}

std::optional<std::string> Document::get_string(const KeyPath& path) const {
  const auto value = get(path);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<bool> Document::get_bool(const KeyPath& path) const {
  const auto value = get(path);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->get_bool();
}

std::vector<std::string> Document::keys(const KeyPath& path) const {
  const Resolver& resolver = resolved(*data_);
  const Node* node = resolver.find(path);
  std::vector<std::string> out;
  if (!node || node->kind != ItemKind::Table) return out;
  for (const Node* child : node->children) out.push_back(child->key);
  return out;
}

std::vector<KeyPath> Document::header_tables() const {
  std::vector<KeyPath> out;
  for (std::size_t b = 1; b < data_->blocks.size(); ++b) out.push_back(data_->blocks[b].key.names());
  return out;
}

Json Document::to_json(bool tagged_datetimes) const {
  const Resolver& resolver = resolved(*data_);
  return node_json(resolver.root, tagged_datetimes);
}

Json Document::to_json(boost::json::storage_ptr storage) const {
  const Resolver& resolver = resolved(*data_);
  return node_json(resolver.root, false, storage);
}

Result<void, std::string> Document::set(const KeyPath& path, const Json& json) {
  owned();
  const Edit edit(data_);
  if (path.empty()) return fail(std::string("an empty key path"));
  auto value = TRY(make_value(json));
  DocumentData before = data_->clone();
  auto undo = [&](std::string message) -> Result<void, std::string> {
    *data_ = std::move(before);
    return fail(std::move(message));
  };
  {
    Resolver resolver = resolve(*data_);
    Node* node = resolver.find(path);
    if (node && node->kind != ItemKind::Table && node->kind != ItemKind::ArrayOfTables &&
        node->key_depth == (node->owner
                                ? node->owner->items[node->member].key.segments.size()
                                : data_->blocks[node->block].entries[node->entry].key.segments.size())) {
      // An existing value: only its text changes.
      if (node->owner) {
        node->owner->items[node->member].value = std::move(value);
      } else {
        data_->blocks[node->block].entries[node->entry].value = std::move(value);
      }
      return {};
    }
    if (node && node->style == TableStyle::Inline) {
      Entry& entry = data_->blocks[node->block].entries[node->entry];
      if (!node->owner && node->key_depth == entry.key.segments.size()) {
        entry.value = std::move(value);
        return {};
      }
    }
    if (node) remove(path);
  }
  Resolver resolver = resolve(*data_);
  // The deepest table on the way decides where the new key goes.
  std::size_t depth = path.size() - 1;
  Node* table = nullptr;
  while (true) {
    const KeyPath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
    Node* node = resolver.find(prefix);
    if (node) {
      if (node->kind == ItemKind::ArrayOfTables)
        node = node->elements.empty() ? nullptr : node->elements.back();
      if (!node || node->kind != ItemKind::Table)
        return undo(fmt::format("'{}' is not a table", prefix.back()));
      table = node;
      break;
    }
    --depth;
  }
  KeyPath rest(path.begin() + static_cast<std::ptrdiff_t>(depth), path.end());
  switch (table->style) {
    case TableStyle::Root:
    case TableStyle::Standard:
    case TableStyle::ArrayElement: {
      const int block = table->style == TableStyle::Root ? 0 : table->block;
      insert_entry(*data_, data_->blocks[block], new_entry(rest, std::move(value), data_->newline));
      break;
    }
    case TableStyle::Dotted: {
      if (table->owner) {
        KeyPath key = table->owner->items[table->member].key.names();
        key.resize(table->key_depth);
        key.insert(key.end(), rest.begin(), rest.end());
        rest = key;
        // Falls through to the inline table holding the dotted key.
        Value& owner = *table->owner;
        if (!owner.items.empty()) owner.items.back().comma = true;
        owner.items.push_back(Item{" ", make_key(rest), " = ", std::move(value), "", false});
        break;
      }
      KeyPath key = data_->blocks[table->block].entries[table->entry].key.names();
      key.resize(table->key_depth);
      key.insert(key.end(), rest.begin(), rest.end());
      insert_entry(*data_, data_->blocks[table->block], new_entry(key, std::move(value), data_->newline));
      break;
    }
    case TableStyle::Inline: {
      Value& owner = const_cast<Value&>(*table->value);
      if (!owner.items.empty()) {
        owner.items.back().comma = true;
        owner.items.push_back(
            Item{" ", make_key(rest), " = ", std::move(value), owner.items.back().trailing, false});
        owner.items[owner.items.size() - 2].trailing.clear();
      } else {
        owner.items.push_back(Item{" ", make_key(rest), " = ", std::move(value), " ", false});
        owner.tail.clear();
      }
      break;
    }
    case TableStyle::Implicit: {
      // The table gets a header line of its own, just above its first sub-table.
      const KeyPath table_path = table->path();
      std::size_t before = data_->blocks.size();
      for (std::size_t b = 1; b < data_->blocks.size(); ++b) {
        if (starts_with_path(data_->blocks[b].key.names(), table_path)) {
          before = b;
          break;
        }
      }
      erase_pending(*data_, table_path);
      const int block = insert_block(*data_, table_path, false, before);
      insert_entry(*data_, data_->blocks[block], new_entry(rest, std::move(value), data_->newline));
      break;
    }
  }
  if (auto checked = Resolver::run(*data_); !checked) return undo(checked.error());
  return {};
}

namespace {

bool is_blank_text(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

/// Whether the last line of `text` holds nothing but white space.
bool ends_with_blank_line(std::string_view text) {
  if (!text.ends_with('\n')) return false;
  text.remove_suffix(1);
  const std::size_t start = text.rfind('\n');
  return is_blank_text(start == std::string_view::npos ? text : text.substr(start + 1));
}

}  // namespace

namespace {

// The paths of one removal, by key, each with the first block it reaches into (below an array of tables,
// the blocks of its last element): one walk down it from a key finds whether a path holds the key.
struct RemovedPaths {
  std::unordered_map<std::string, RemovedPaths> children;
  std::optional<std::size_t> first_block;  // a path ends here

  void add(const KeyPath& path, std::size_t block) {
    RemovedPaths* node = this;
    for (const std::string& key : path) node = &node->children[key];
    node->first_block = std::min(node->first_block.value_or(block), block);
  }
  // Whether a path is `names`, or above them, in block `block`; `rest` is left at the node `names` reach,
  // or none when they leave every path.
  bool holds(const KeyPath& names, std::size_t block, const RemovedPaths*& rest) const {
    rest = this;
    for (const std::string& name : names) {
      const auto found = rest->children.find(name);
      if (found == rest->children.end()) {
        rest = nullptr;
        return false;
      }
      rest = &found->second;
      if (rest->first_block && *rest->first_block <= block) return true;
    }
    return false;
  }
};

// Takes the members of an inline table that the paths hold out of it, at any depth.
void remove_inline_members(Value& owner, const RemovedPaths& at, std::size_t block) {
  for (std::size_t m = 0; m < owner.items.size();) {
    const RemovedPaths* rest = nullptr;
    if (at.holds(owner.items[m].key.names(), block, rest)) {
      remove_item(owner.items, owner.tail, m);
      continue;
    }
    if (rest && owner.items[m].value->kind == ItemKind::Table)
      remove_inline_members(*owner.items[m].value, *rest, block);
    ++m;
  }
}

}  // namespace

bool Document::remove(const KeyPath& path) { return remove_all({path}) > 0; }

std::size_t Document::remove_all(const std::vector<KeyPath>& paths) {
  // Where none is there, the document stays as it is, shared where it was.
  const Resolver& present = resolved(*data_);
  if (std::ranges::none_of(paths, [&](const KeyPath& path) { return !path.empty() && present.find(path); }))
    return 0;
  // Lines taken out of a document that shares its values cost no copy of the values that stay: only an
  // inline table, whose members may go, becomes the document's own.
  if (data_.use_count() > 1) data_ = std::make_shared<DocumentData>(data_->share());
  for (Block& block : data_->blocks) {
    for (Entry& entry : block.entries) {
      if (entry.value.use_count() > 1 && entry.value->kind == ItemKind::Table)
        entry.value = entry.value->clone();
    }
  }
  const Edit edit(data_);
  Resolver resolver = resolve(*data_);
  RemovedPaths removed;
  std::size_t found = 0;
  for (const KeyPath& path : paths) {
    if (path.empty() || !resolver.find(path)) continue;
    removed.add(path, first_block_for(resolver, path));
    ++found;
  }
  if (found == 0) return 0;
  const RemovedPaths* rest = nullptr;
  std::erase_if(data_->pending_implicit, [&](const KeyPath& pending) {
    return removed.holds(pending, std::numeric_limits<std::size_t>::max(), rest);
  });
  // Key-value lines and inline members under the paths, wherever they are.
  for (std::size_t b = 0; b < data_->blocks.size(); ++b) {
    Block& block = data_->blocks[b];
    const KeyPath table_path = block.root ? KeyPath{} : block.key.names();
    const RemovedPaths* table = &removed;
    const bool table_held = removed.holds(table_path, b, table);
    // A table that leaves every path holds no line that one reaches.
    if (!table_held && !table) continue;
    std::vector<Entry> kept;
    std::string leading;  // the lines above the lines taken out, for the next one that stays
    for (Entry& entry : block.entries) {
      if (table_held || table->holds(entry.key.names(), b, rest)) {
        leading = strip_indentation(leading + std::move(entry.leading));
        continue;
      }
      // Inside an inline table.
      if (rest && entry.value->kind == ItemKind::Table) remove_inline_members(*entry.value, *rest, b);
      entry.leading = std::move(leading) + entry.leading;
      leading.clear();
      kept.push_back(std::move(entry));
    }
    block.entries = std::move(kept);
    block.tail = leading + block.tail;
  }
  // Header blocks under the paths go first; what is left is keys in other blocks.
  std::vector<Block> kept;
  for (std::size_t b = 0; b < data_->blocks.size(); ++b) {
    Block& block = data_->blocks[b];
    if (!block.root && removed.holds(block.key.names(), b, rest)) {
      // Lines that are not the header's own move to the block before, so only the table goes; blank lines
      // only where that block does not already end with one, so that removals leave no growing gap.
      if (!block.tail.empty() && !kept.empty() &&
          !(is_blank_text(block.tail) && ends_with_blank_line(kept.back().tail))) {
        kept.back().tail += block.tail;
      }
      continue;
    }
    kept.push_back(std::move(block));
  }
  data_->blocks = std::move(kept);
  return found;
}

Result<void, std::string> Document::create_table(const KeyPath& path, TableStyle style) {
  owned();
  const Edit edit(data_);
  if (path.empty()) return fail(std::string("an empty key path"));
  {
    Resolver resolver = resolve(*data_);
    if (Node* node = resolver.find(path)) {
      if (node->kind == ItemKind::Table) return {};
      return fail(fmt::format("'{}' is already a value", path.back()));
    }
    // The nearest existing table on the way.
    for (std::size_t depth = path.size() - 1;; --depth) {
      const KeyPath prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
      Node* node = resolver.find(prefix);
      if (!node) continue;
      if (node->kind == ItemKind::ArrayOfTables) node = node->elements.back();
      if (node->kind != ItemKind::Table) return fail(fmt::format("'{}' is not a table", prefix.back()));
      if (node->style == TableStyle::Inline || (node->style == TableStyle::Dotted && node->owner)) {
        style = TableStyle::Inline;
      }
      break;
    }
  }
  switch (style) {
    case TableStyle::Implicit: data_->pending_implicit.push_back(path); return {};
    case TableStyle::Inline:
    case TableStyle::Dotted: return set(path, JsonObject());
    case TableStyle::ArrayElement: {
      DocumentData before = data_->clone();
      insert_block(*data_, path, true, after_subtree(*data_, path));
      if (auto checked = Resolver::run(*data_); !checked) {
        *data_ = std::move(before);
        return fail(checked.error());
      }
      return {};
    }
    case TableStyle::Root:
    case TableStyle::Standard: {
      DocumentData before = data_->clone();
      const KeyPath parent(path.begin(), path.end() - 1);
      erase_pending(*data_, path);
      insert_block(*data_, path, false, after_subtree(*data_, parent));
      if (auto checked = Resolver::run(*data_); !checked) {
        *data_ = std::move(before);
        return fail(checked.error());
      }
      return {};
    }
  }
  return {};
}

Result<void, std::string> Document::rename_table(const KeyPath& path, std::string_view new_key) {
  owned();
  const Edit edit(data_);
  if (path.empty()) return fail(std::string("an empty key path"));
  KeyPath to(path.begin(), path.end() - 1);
  to.emplace_back(new_key);
  return move_table(path, to);
}

namespace {

// Rewrites the key segments that name `from` so that they name `to`; the two share all but the last key.
void rename_in_key(Key& key, const KeyPath& base, const KeyPath& from, const std::string& new_name) {
  if (base.size() >= from.size()) return;
  const KeyPath names = key.names();
  KeyPath full = base;
  full.insert(full.end(), names.begin(), names.end());
  if (!starts_with_path(full, from)) return;
  Segment& segment = key.segments[from.size() - 1 - base.size()];
  segment = Segment{format_key(new_name), new_name};
}

void rename_in_value(Value& value, const KeyPath& base, const KeyPath& from, const std::string& new_name) {
  if (value.kind != ItemKind::Table) return;
  for (Item& item : value.items) {
    rename_in_key(item.key, base, from, new_name);
    KeyPath inner = base;
    const KeyPath names = item.key.names();
    inner.insert(inner.end(), names.begin(), names.end());
    rename_in_value(*item.value, inner, from, new_name);
  }
}

}  // namespace

Result<void, std::string> Document::move_table(const KeyPath& from, const KeyPath& to) {
  owned();
  const Edit edit(data_);
  if (from.empty() || to.empty()) return fail(std::string("an empty key path"));
  if (from == to) return {};
  if (starts_with_path(to, from)) return fail(std::string("a table cannot move into itself"));
  DocumentData before = data_->clone();
  auto undo = [&](std::string message) -> Result<void, std::string> {
    *data_ = std::move(before);
    return fail(std::move(message));
  };
  {
    Resolver resolver = resolve(*data_);
    Node* node = resolver.find(from);
    if (!node || (node->kind != ItemKind::Table && node->kind != ItemKind::ArrayOfTables)) {
      return fail(fmt::format("no table '{}'", from.back()));
    }
    if (resolver.find(to)) return fail(fmt::format("'{}' already exists", to.back()));
  }
  const bool same_parent = from.size() == to.size() && std::equal(from.begin(), from.end() - 1, to.begin());
  if (same_parent) {
    const std::size_t first_block = first_block_for(resolve(*data_), from);
    for (std::size_t b = first_block; b < data_->blocks.size(); ++b) {
      Block& block = data_->blocks[b];
      const KeyPath table_path = block.root ? KeyPath{} : block.key.names();
      if (!block.root && starts_with_path(table_path, from)) {
        block.key.segments[from.size() - 1] = Segment{format_key(to.back()), to.back()};
      } else if (!block.root) {
        rename_in_key(block.key, {}, from, to.back());
      }
      for (Entry& entry : block.entries) {
        rename_in_key(entry.key, table_path, from, to.back());
        KeyPath inner = table_path;
        const KeyPath names = entry.key.names();
        inner.insert(inner.end(), names.begin(), names.end());
        rename_in_value(*entry.value, inner, from, to.back());
      }
    }
    for (KeyPath& pending : data_->pending_implicit) {
      if (starts_with_path(pending, from)) pending[from.size() - 1] = to.back();
    }
  } else {
    // Elsewhere: a copy through the document's own text, then the old one goes.
    const Document source = *this;
    if (auto copied = copy_item(source, from, to); !copied) return undo(copied.error());
    remove(from);
  }
  if (auto checked = Resolver::run(*data_); !checked) return undo(checked.error());
  return {};
}

Result<void, std::string> Document::copy_item(const Document& source, const KeyPath& from,
                                              const KeyPath& to) {
  owned();
  const Edit edit(data_);
  if (from.empty() || to.empty()) return fail(std::string("an empty key path"));
  Resolver source_resolver = resolve(*source.data_);
  const Node* node = source_resolver.find(from);
  if (!node) return fail(fmt::format("no item '{}'", from.back()));
  // A header table is copied as its blocks; only their header keys change.
  const bool headed = (node->kind == ItemKind::ArrayOfTables && node->block >= 0) ||
                      (node->kind == ItemKind::Table &&
                       (node->style == TableStyle::Standard || node->style == TableStyle::Implicit));
  bool keys_outside_headers = false;
  if (headed) {
    for (const Node* child : node->children) {
      if (child->block >= 0 && !starts_with_path(source.data_->blocks[child->block].key.names(), from) &&
          child->block != 0) {
        keys_outside_headers = true;
      }
    }
  }
  DocumentData before = data_->clone();
  auto undo = [&](std::string message) -> Result<void, std::string> {
    *data_ = std::move(before);
    return fail(std::move(message));
  };
  if (node->value) {
    // A value or an inline table keeps its own text under the new key; a value already there keeps its
    // place and the comments around it.
    {
      Resolver existing = resolve(*data_);
      const Node* there = existing.find(to);
      if (!there || !there->value) remove(to);
    }
    TRY(set(to, node_json(node, false)));
    Resolver resolver = resolve(*data_);
    Node* target = resolver.find(to);
    if (target && target->value) {
      if (target->owner) {
        target->owner->items[target->member].value = node->value->clone();
      } else {
        data_->blocks[target->block].entries[target->entry].value = node->value->clone();
      }
    }
    if (auto checked = Resolver::run(*data_); !checked) return undo(checked.error());
    return {};
  }
  if (!headed || keys_outside_headers) return set(to, node_json(node, false));
  remove(to);
  const KeyPath parent(to.begin(), to.end() - 1);
  std::size_t position = after_subtree(*data_, parent);
  end_with_newline(*data_);
  bool first = true;
  for (const Block& block : source.data_->blocks) {
    if (block.root || !starts_with_path(block.key.names(), from)) continue;
    Block copy = block.clone();
    KeyPath names = copy.key.names();
    KeyPath renamed = to;
    renamed.insert(renamed.end(), names.begin() + static_cast<std::ptrdiff_t>(from.size()), names.end());
    const Key old_key = copy.key;
    copy.key = make_key(renamed);
    // Keep how the keys below the moved part were written.
    for (std::size_t i = from.size(); i < names.size(); ++i) {
      copy.key.segments[to.size() + i - from.size()] = old_key.segments[i];
    }
    if (first && position >= data_->blocks.size() && !document_empty(*data_) &&
        !document_ends_with_blank_line(*data_) && !copy.leading.starts_with('\n') &&
        !copy.leading.starts_with("\r\n")) {
      copy.leading = data_->newline + copy.leading;
    }
    std::string text;
    copy.print(text);
    if (!text.ends_with('\n')) {
      if (!copy.tail.empty()) {
        copy.tail += data_->newline;
      } else if (!copy.entries.empty()) {
        copy.entries.back().trailer += data_->newline;
      } else {
        copy.trailer += data_->newline;
      }
    }
    first = false;
    data_->blocks.insert(data_->blocks.begin() + static_cast<std::ptrdiff_t>(position), std::move(copy));
    ++position;
  }
  if (auto checked = Resolver::run(*data_); !checked) return undo(checked.error());
  return {};
}

}  // namespace quilvane::toml
