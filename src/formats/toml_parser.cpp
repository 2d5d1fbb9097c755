// Reads a TOML text into the blocks, lines and values a document keeps, every byte between them included.
#include <array>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "formats/parse_position.h"
#include "formats/toml_tree.h"

namespace quilvane::toml {

namespace {

// Moves a single cursor, pos_, through the text and cuts it into the ranges that blocks, entries,
// keys and values hold. run() goes line by line and hands headers to parse_header and the rest to
// parse_entry, which both rely on parse_key. parse_value keeps a scalar with its raw text and an
// inline table as items, but only checks an array, which run_array can build from that raw text.
// Each reader expects pos_ on the first character of its construct and leaves it just after the
// last. The first error ends the whole read.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

class Parser {
 public:
  /// With `canonical_datetimes`, a date or a time within an array reads as its canonical text, else as
  /// written.
  explicit Parser(std::string_view text, bool canonical_datetimes = true)
      : text_(text), canonical_datetimes_(canonical_datetimes) {}

  Result<DocumentData, std::string> run() {
    // Checked once up front, so the string readers below can copy bytes from 0x80 up one at a time
    // without decoding them.
    if (!is_valid_utf8(text_)) return fail(std::string("the text is not valid UTF-8"));
    // The values of a file's arrays live as long as its document and are only read once made: they are
    // made in memory of their own, taken in blocks and given back at once.
    storage_ = document_storage(text_.size());
    DocumentData data;
    // A single CRLF anywhere is enough, so a text with mixed line breaks counts as CRLF.
    if (text_.find("\r\n") != std::string_view::npos) data.newline = "\r\n";
    // Holds the entries that come before the first header, and guarantees that blocks.back() has
    // something to return.
    data.blocks.emplace_back().root = true;
    std::size_t pending = 0;  // start of the text not yet given to anything
    while (true) {
      // Each turn begins at the start of a line, because end_of_line, parse_header and parse_entry
      // all take the line break with them.
      const std::size_t line_start = pos_;
      skip_blanks();
      if (at_end()) {
        data.blocks.back().tail += text_.substr(pending);
        break;
      }
      const char c = peek();
      if (c == '#' || c == '\n' || c == '\r') {
        TRY(end_of_line());
        // `pending` stays where it is, so blank lines and comments gather until an entry, a header
        // or the end of the text claims them.
        continue;
      }
      if (c == '[') {
        Block block;
        // Comments that touch the header go with it as its leading text, along with its
        // indentation; whatever is before them goes to the tail of the block above. That has to be
        // done before the new block is pushed, while back() is still the block above.
        const std::size_t attached = attached_comments_start(pending, line_start);
        data.blocks.back().tail += text_.substr(pending, attached - pending);
        block.leading = std::string(text_.substr(attached, pos_ - attached));
        TRY(parse_header(block));
        data.blocks.push_back(std::move(block));
        pending = pos_;
        continue;
      }
      Entry entry;
      // An entry takes everything pending, blank lines and detached comments included, unlike a
      // header.
      entry.leading = std::string(text_.substr(pending, pos_ - pending));
      TRY(parse_entry(entry));
      data.blocks.back().entries.push_back(std::move(entry));
      pending = pos_;
    }
    return data;
  }

  // A value on its own, such as one generated for an edit.
  Result<std::unique_ptr<Value>, std::string> run_value() {
    // No blanks are skipped on either side: a leading one fails as a missing value, and a trailing
    // blank or comment as text after the value.
    auto value = TRY(parse_value());
    if (!at_end()) return error("text after the value");
    return value;
  }

  // An array read before, as its value alone, made in `storage`.
  Result<Json, std::string> run_array(boost::json::storage_ptr storage) {
    // parse_array steps over the first character unseen, so the text has to start at its '['.
    // Anything after the matching ']' is not looked at.
    storage_ = std::move(storage);
    return parse_array(true);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end this gives a null character, which matches no syntax, so lookahead such as
  // peek(3) needs no bounds test. Loops that run until some character turns up still need
  // at_end().
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool looking_at(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  // The position reported is pos_ as it stands at the call, so a caller that has moved too far
  // must step back first.
  std::unexpected<std::string> error(std::string_view what) const {
    return std::unexpected(formats::at_line_and_column(what, text_, pos_));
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
        // Has to come before the control character test, which would refuse the '\r' of a CRLF. A
        // '\r' without '\n' is still an error.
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
      // The character at start - 1 is the break that ends the line above, so the search begins one
      // before it to find where that line starts. With "# a", a blank line, "# b" and then the
      // header at offset 9, it finds the break at 4 and takes "# b" from 5; the blank line then
      // stops the walk, and 5 is returned.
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
    // Keeps the brackets and the blanks up to the key. The second bracket has to touch the first:
    // in [ [a]] the blank makes this a plain header, and the key then fails at the second '['.
    block.open = std::string(text_.substr(open_start, pos_ - open_start));
    block.key = TRY(parse_key());
    // parse_key gives back the blanks after the last segment, so they are counted in `close` here,
    // and in `eq` in parse_entry.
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
    // Refuses a second entry on the same line. The trailer thus holds the blanks, the comment and
    // the line break.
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
        // Asked first, because """ would otherwise read as an empty key followed by a stray quote.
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
      // `raw` is the segment as written, quotes and escapes included, while `name` is what it
      // means: a and "a" share a name and differ in `raw`.
      segment.raw = std::string(text_.substr(start, pos_ - start));
      key.segments.push_back(std::move(segment));
      if (key.segments.size() > kMaxKeyDepth) return error("nested too deep");
      const std::size_t dot_start = pos_;
      skip_blanks();
      if (peek() != '.') {
        // The blanks turned out not to lead to a dot, so they are left to the caller. In "a . b =
        // 1" the dot is kept as " . ", and the blank before '=' goes to `eq`.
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
        // Eight hexadecimal digits fill 32 bits exactly, so this cannot overflow before the range
        // is tested. The digits 00E9 give 0xE9, which append_utf8 writes as the two bytes C3 A9.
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
        // Surrogates are refused even when two escapes would form a pair, since UTF-8 has no
        // encoding for them.
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
          return error("escape is not a scalar value");
        append_utf8(out, static_cast<char32_t>(code));
        return {};
      }
      // Steps back so that the error points at the character after the backslash. This also
      // catches a backslash at the very end, where peek() gave a null character.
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
        // Nothing is unescaped in a literal string, so the value is the source text itself, less
        // the closing quote just passed.
        return std::string(text_.substr(start, pos_ - 1 - start));
      }
      if (is_control(static_cast<unsigned char>(c))) return error("control character in a string");
      ++pos_;
    }
  }

  Result<std::string, std::string> parse_multiline(char quote) {
    pos_ += 3;
    // A line break right after the opening quotes is not part of the value.
    take_newline();
    std::string out;
    while (true) {
      if (at_end()) return error("unterminated multi-line string");
      const char c = peek();
      // The whole run of quotes is measured because its last three close the string: five quotes
      // are two of content and three that close. One or two quotes alone do not get here and are
      // added below like other characters.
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
        // A CRLF becomes a lone '\n' in the value; the raw text that parse_value keeps still has
        // it as written.
        out += '\n';
        continue;
      }
      if (quote == '"' && c == '\\') {
        // A backslash at the end of a line swallows the line break and the blanks after it.
        std::size_t look = pos_ + 1;
        while (look < text_.size() && (text_[look] == ' ' || text_[look] == '\t')) ++look;
        // Holds only if nothing but blanks stands between the backslash and the line break. Then
        // all breaks and blanks that follow are skipped, so a, a backslash, a break, three blanks
        // and b read as ab. Otherwise the backslash starts an ordinary escape.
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
    // An array is only checked: its value is read from its text when it is asked for (`value_json`).
    replace_value(value->scalar, TRY(parse_plain_value(value->kind, peek() != '[')));
    // For an array this text is all that is kept, as its scalar is null, so it has to run exactly
    // from '[' to the matching ']'.
    value->raw = std::string(text_.substr(start, pos_ - start));
    return value;
  }

  // A value as what it reads as alone: a string, number, boolean, date or time, an array, or an inline table
  // within one. Without `build`, the value is only checked, by the same steps and with the same errors, and
  // reads as null.
  Result<Json, std::string> parse_plain_value(ItemKind& kind, bool build = true) {
    const std::size_t start = pos_;
    const char c = peek();
    if (c == '"' || c == '\'') {
      kind = ItemKind::String;
      std::string text = looking_at(c == '"' ? "\"\"\"" : "'''") ? TRY(parse_multiline(c))
                         : c == '"'                              ? TRY(parse_basic_string())
                                                                 : TRY(parse_literal_string());
      return build ? Json(std::move(text), storage_) : Json();
    }
    if (c == '[') {
      kind = ItemKind::Array;
      return parse_array(build);
    }
    if (c == '{') {
      kind = ItemKind::Table;
      return parse_element_table(build);
    }
    for (const bool truth : {true, false}) {
      const std::string_view word = truth ? "true" : "false";
      // The character after the word is tested too, so truest is not taken as true with text left
      // over; it goes on to the number reader, which refuses it.
      if (looking_at(word) && !is_bare_key_char(peek(word.size()))) {
        kind = ItemKind::Boolean;
        pos_ += word.size();
        return build ? Json(truth, storage_) : Json();
      }
    }
    // A Boost.JSON value keeps the storage it was made with, so what the number reader assigns to
    // this one is placed in storage_ too.
    Json scalar = build ? Json(storage_) : Json();
    TRY(parse_number_or_datetime(kind, scalar));
    if (!build) return Json();
    if (kind != ItemKind::Datetime || canonical_datetimes_) return scalar;
    // The date was still parsed, and so checked, before its canonical text is dropped for the
    // source text.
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
        // The line break after the comment is left for take_newline on the next turn.
        continue;
      }
      if (take_newline()) continue;
      return {};
    }
  }

  Result<Json, std::string> parse_array(bool build) {
    // depth_ is shared by arrays and both kinds of inline table, so mixing them does not get past
    // the limit, and it bounds the recursion and with it the stack.
    if (++depth_ > 100) return error("nested too deep");
    ++pos_;
    JsonArray array(build ? storage_ : boost::json::storage_ptr());
    while (true) {
      TRY(skip_array_space());
      // Tested at the top of each turn, which allows both [] and a comma after the last element.
      // In [1,,2] the second comma is taken for an element and fails as a missing value.
      if (peek() == ']') break;
      ItemKind kind = ItemKind::None;
      Json element = TRY(parse_plain_value(kind, build));
      if (build) array.push_back(std::move(element));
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
    return build ? Json(std::move(array)) : Json();
  }

  // An inline table within an array, read to its value by the rules the resolver holds the others to.
  // Checked only, a table of a few bare keys is checked for a key given twice among its names; any other
  // is read whole and let go.
  Result<Json, std::string> parse_element_table(bool build) {
    const std::size_t table_start = pos_;
    if (++depth_ > 100) return error("nested too deep");
    ++pos_;
    JsonObject table(build ? storage_ : boost::json::storage_ptr());
    std::vector<KeyPath> dotted;  // the tables that dotted keys of this one made
    constexpr std::size_t kCheckedNames = 16;
    std::array<std::size_t, kCheckedNames> name_starts;  // checked only: where the keys so far start
    std::array<std::size_t, kCheckedNames> name_sizes;
    std::size_t named = 0;
    const auto read_whole = [&]() -> Result<Json, std::string> {
      // Starts over from the '{'. depth_ goes down as well as pos_ going back, since the second
      // call raises it again and the table would otherwise count twice.
      pos_ = table_start;
      --depth_;
      TRY(parse_element_table(true));
      return Json();
    };
    skip_blanks();
    while (peek() != '}') {
      // Most keys are one bare name, read as it stands.
      const std::size_t key_start = pos_;
      while (!at_end() && is_bare_key_char(peek())) ++pos_;
      const std::string_view bare = text_.substr(key_start, pos_ - key_start);
      skip_blanks();
      std::optional<Key> key;
      // The quick check copes with at most 16 names, each followed directly by '=' or blanks and
      // '='. A quoted or dotted key, or a seventeenth one, sends the table to the full read, which
      // also gives the errors for malformed keys.
      if (!build && (bare.empty() || peek() != '=' || named == kCheckedNames)) return read_whole();
      if (bare.empty() || peek() != '=') {
        // The bare name was only a guess: a quote, a dot or something unexpected came up, so
        // parse_key reads the key again from its start.
        pos_ = key_start;
        key = TRY(parse_key());
        if (static_cast<std::size_t>(depth_) + key->segments.size() > kMaxKeyDepth)
          return error("nested too deep");
        skip_blanks();
        if (peek() != '=') return error("expected '=' after a key");
      }
      ++pos_;
      skip_blanks();
      // A dotted key puts its value further down: a.b.c = [1] makes two tables around the array,
      // so depth_ rises by 2 while the array is read. The limit thus counts the nesting of the
      // result, not only the brackets.
      const int below = key ? static_cast<int>(key->segments.size()) - 1 : 0;
      depth_ += below;
      ItemKind kind = ItemKind::None;
      Json value = TRY(parse_plain_value(kind, build));
      depth_ -= below;
      if (!build) {
        // Compared after the value is read, as the building branches below do, so checking and
        // building report the same error at the same place. Only the first `named` slots have been
        // written.
        for (std::size_t i = 0; i < named; ++i) {
          if (text_.substr(name_starts[i], name_sizes[i]) == bare)
            return error(fmt::format("key '{}' is defined twice", bare));
        }
        name_starts[named] = key_start;
        name_sizes[named++] = bare.size();
      } else if (key) {
        TRY(place_member(table, *key, std::move(value), dotted));
      } else if (!table.emplace(bare, std::move(value)).second) {
        return error(fmt::format("key '{}' is defined twice", bare));
      }
      // Only blanks are skipped around members, so a line break between them is an error, though
      // one inside an array value is not.
      skip_blanks();
      if (peek() == '}') break;
      if (peek() != ',') return error("expected ',' or '}' in an inline table");
      ++pos_;
      skip_blanks();
      if (peek() == '}') return error("trailing comma in an inline table");
    }
    ++pos_;
    --depth_;
    return build ? Json(std::move(table)) : Json();
  }

  // A key once, and a dotted key reaching only into the tables that dotted keys of the same table made.
  Result<void, std::string> place_member(JsonObject& table, const Key& key, Json value,
                                         std::vector<KeyPath>& dotted) const {
    // Walks all segments but the last, making tables that are absent, then adds the value under
    // the last. In {a.b = 1, a.c = 2} the first key makes a and records it, so the second may go
    // in. In {a = {b = 1}, a.c = 2} the table a was not made by a dotted key, and the second key
    // is refused.
    JsonObject* at = &table;
    KeyPath path;
    for (std::size_t i = 0; i + 1 < key.segments.size(); ++i) {
      const std::string& name = key.segments[i].name;
      path.push_back(name);
      Json* next = at->if_contains(name);
      if (!next) {
        next = &at->emplace(name, JsonObject(storage_)).first->value();
        // The whole path is recorded, not just the name, so a table a and a table x.a are not
        // confused.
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
      // With no item to hold them, the blanks between the braces go to the table's own tail.
      value.tail = std::string(text_.substr(start, pos_ - start));
      ++pos_;
      --depth_;
      return {};
    }
    while (true) {
      // The reference stays good while the value is parsed, since nested tables fill their own
      // lists and this one grows only on the next turn.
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
        // `start` is set before the blanks are skipped, so the next item's leading text includes
        // them even though pos_ has already moved past.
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

  Result<void, std::string> parse_number_or_datetime(ItemKind& kind, Json& scalar) {
    const std::size_t start = pos_;
    // Up to 18 plain digits, as most integers are written, read as they stand.
    std::int64_t small = 0;
    std::size_t digits_end = start;
    for (; digits_end < text_.size() && digits_end - start < 18 && is_ascii_digit(text_[digits_end]);
         ++digits_end)
      small = small * 10 + (text_[digits_end] - '0');
    // The largest number of 18 digits fits a signed 64-bit integer, so `small` cannot overflow. A
    // longer number, a leading zero as in 007, or a following number character as in 1979-05-27
    // fails this test; pos_ has not moved yet, so the general path starts from the same place.
    if (digits_end > start && (text_[start] != '0' || digits_end - start == 1) &&
        (digits_end == text_.size() || !is_number_char(text_[digits_end]))) {
      pos_ = digits_end;
      kind = ItemKind::Integer;
      scalar.emplace_int64() = small;
      return {};
    }
    while (!at_end() && is_number_char(peek())) ++pos_;
    // A date and a time may be parted by one space.
    if (pos_ - start == 10 && peek() == ' ' && text_[start + 4] == '-' && is_ascii_digit(peek(1)) &&
        is_ascii_digit(peek(2)) && peek(3) == ':') {
      // Without this, 1979-05-27 07:32:00 would end as a date at the blank and the time would be
      // left over as stray text. Requiring two digits and a colon keeps a blank before a comment
      // out of the token.
      ++pos_;
      while (!at_end() && is_number_char(peek())) ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (token.empty()) return error("expected a value");
    // The reader's message has no position, so it gets that of pos_, which is now at the end of
    // the token.
    if (auto read = read_number_token(token, kind, scalar); !read) return error(read.error());
    return {};
  }

  std::string_view text_;
  bool canonical_datetimes_ = true;
  boost::json::storage_ptr storage_;  // where values are made: the heap but for a whole file
  std::size_t pos_ = 0;
  // Counts the arrays and inline tables now open, plus the tables a dotted key puts around the
  // value being read.
  int depth_ = 0;
};

}  // namespace

// Each of these functions makes a Parser of its own, so no cursor, depth or storage carries over
// from one read to the next.
Result<DocumentData, std::string> read_document(std::string_view text) { return Parser(text).run(); }

Result<std::unique_ptr<Value>, std::string> read_value(std::string_view text) {
  return Parser(text).run_value();
}

Result<Json, std::string> read_array(std::string_view text, bool canonical_datetimes,
                                     boost::json::storage_ptr storage) {
  // The elements are built in the storage given here, while a document makes its own in run().
  return Parser(text, canonical_datetimes).run_array(std::move(storage));
}

}  // namespace quilvane::toml
