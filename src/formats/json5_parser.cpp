// Reading a JSON5 text into the document that keeps its layout: every value, comment and space as written.
#include "formats/json5_parser.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "formats/parse_position.h"

namespace quilvane::json5 {
namespace {

// Turns JSON5 text into a tree of nodes in one pass, keeping beside each decoded value the exact
// characters it was written with. One cursor runs through the text: `run` reads the space, the
// root value and the space behind it, and `value` hands brackets to `object` and `array`, which
// call back into `value`. A reader leaves the cursor just past what it took, so its caller can
// slice the raw text from the position it noted before. The first error ends the whole read, so
// the nesting depth is not restored on that way out.
bool is_json5_space(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0xA0:
    case 0xFEFF:
    case 0x2028:
    case 0x2029:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// The cast to `char` loses nothing, as that branch holds only code points below 0x80.
bool is_identifier_start(char32_t c) {
  if (c < 0x80) return is_ascii_alpha(static_cast<char>(c)) || c == '$' || c == '_';
  return is_alphanumeric(c) && !is_json5_space(c);
}

// The zero-width joiner and non-joiner may stand inside a key but not begin one.
bool is_identifier_part(char32_t c) {
  if (c < 0x80) return is_ascii_alphanumeric(static_cast<char>(c)) || c == '$' || c == '_';
  return is_identifier_start(c) || c == 0x200C || c == 0x200D;
}

}  // namespace

// Narrower than what the parser reads bare: a key with a letter outside ASCII is accepted there
// but gives false here. "a1" passes, "1a" and the empty name do not.
bool is_ascii_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto start = [](char c) { return is_ascii_alpha(c) || c == '$' || c == '_'; };
  if (!start(name.front())) return false;
  for (char c : name)
    if (!start(c) && !is_ascii_digit(c)) return false;
  return true;
}

namespace {

// The -1 also comes back for the '\0' that `peek` gives at the end of the text, which is what
// stops the digit loops there.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Good for one `run`, since the cursor and the depth are not reset. The text is only viewed and
// must outlive the parser; what goes into the document is copied.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Document, std::string> run() {
    // Comes first because every later step moves by the size of a decoded character. This is the
    // one error that carries no line and column.
    if (!is_valid_utf8(text_)) return fail(std::string("the text is not valid UTF-8"));
    Document document;
    document.before = TRY(space());
    if (at_end()) return error("no value");
    document.root = TRY(value());
    document.after = TRY(space());
    if (!at_end()) return error("text after the value");
    return document;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // A '\0' can mean the end or a real NUL byte, so where the difference matters the callers ask
  // `at_end` as well.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  char32_t peek_char() const { return at_end() ? 0 : decode_utf8(text_.substr(pos_)).code_point; }
  std::size_t char_size() const { return decode_utf8(text_.substr(pos_)).size; }

  std::unexpected<std::string> error(std::string_view what) const {
    return std::unexpected(formats::at_line_and_column(what, text_, pos_));
  }

  // White space and comments.
  Result<std::string, std::string> space() {
    // Returns the run exactly as written, empty when there is none. A line comment stops before
    // its line break, which the next round then takes as white space.
    const std::size_t start = pos_;
    while (!at_end()) {
      if (peek() == '/' && peek(1) == '/') {
        while (!at_end() && peek() != '\n' && peek() != '\r' && peek_char() != 0x2028 &&
               peek_char() != 0x2029) {
          pos_ += char_size();
        }
      } else if (peek() == '/' && peek(1) == '*') {
        const std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return error("unterminated comment");
        pos_ = end + 2;
      } else if (is_json5_space(peek_char())) {
        pos_ += char_size();
      } else {
        break;
      }
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  Result<std::unique_ptr<Node>, std::string> value() {
    // `depth_` counts the open containers. 128 nested brackets read when the innermost is empty;
    // any value inside the 128th is refused, which bounds the recursion.
    if (depth_ >= 128) return error("nested too deep");
    const char c = peek();
    if (c == '{') return object();
    if (c == '[') return array();
    auto node = std::make_unique<Node>();
    const std::size_t start = pos_;
    if (c == '"' || c == '\'') {
      node->scalar_value = Json(TRY(string()));
    } else if (word("true")) {
      node->scalar_value = true;
    } else if (word("false")) {
      node->scalar_value = false;
    } else if (word("null")) {
      node->scalar_value = nullptr;
    } else {
      // Whatever is no string, container or known word lands here, so `foo` or a stray comma in
      // "[,]" is reported as "bad value".
      node->scalar_value = TRY(number());
    }
    node->scalar = std::string(text_.substr(start, pos_ - start));
    return node;
  }

  // Moves the cursor only on a whole-word match: in `nullable` the letter after `null` is an
  // identifier part, so nothing is taken.
  bool word(std::string_view w) {
    if (!text_.substr(pos_).starts_with(w)) return false;
    const std::size_t end = pos_ + w.size();
    if (end < text_.size() && is_identifier_part(decode_utf8(text_.substr(end)).code_point)) return false;
    pos_ = end;
    return true;
  }

  Result<Json, std::string> number() {
    // The sign is set aside and the magnitude read without it. Digits must follow directly: "- 1"
    // fails because the space is no digit.
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    if (word("Infinity")) return Json(negative ? -HUGE_VAL : HUGE_VAL);
    if (word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
    const std::size_t start = pos_;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      pos_ += 2;
      const std::size_t digits = pos_;
      while (hex_value(peek()) >= 0) ++pos_;
      if (pos_ == digits) return error("bad hexadecimal number");
      if (is_identifier_part(peek_char())) return error("bad number");
      const std::string_view hex = text_.substr(digits, pos_ - digits);
      std::uint64_t magnitude = 0;
      const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), magnitude, 16);
      // More than 64 bits of hexadecimal fall back to a double, built digit by digit and rounded
      // where it must be: 0x10000000000000000 gives 18446744073709551616.0.
      if (ec != std::errc() || end != hex.data() + hex.size()) {
        double approximate = 0;
        for (char h : hex) approximate = approximate * 16 + hex_value(h);
        return Json(negative ? -approximate : approximate);
      }
      return integer(magnitude, negative);
    }
    bool is_float = false;
    const std::size_t int_start = pos_;
    while (is_ascii_digit(peek())) ++pos_;
    const std::size_t int_digits = pos_ - int_start;
    // "0" and "0.5" pass, "01" does not.
    if (int_digits > 1 && text_[int_start] == '0') return error("leading zero in a number");
    std::size_t frac_digits = 0;
    if (peek() == '.') {
      is_float = true;
      ++pos_;
      while (is_ascii_digit(peek())) {
        ++pos_;
        ++frac_digits;
      }
    }
    // One side of the point may be empty, as in "5." and ".5", but not both.
    if (int_digits == 0 && frac_digits == 0) return error("bad value");
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      const std::size_t exp_start = pos_;
      while (is_ascii_digit(peek())) ++pos_;
      if (pos_ == exp_start) return error("bad exponent");
    }
    // Stops "12px" from reading as 12 with text left over.
    if (is_identifier_part(peek_char())) return error("bad number");
    const std::string_view digits = text_.substr(start, pos_ - start);
    // Without a point or exponent the number stays an integer while it fits 64 bits. A longer one
    // fails in `from_chars` and goes on below as a double.
    if (!is_float) {
      std::uint64_t magnitude = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (ec == std::errc() && end == digits.data() + digits.size()) return integer(magnitude, negative);
    }
    // from_chars reads neither "5." nor ".5" as JSON5 means them; give it the digits it knows.
    std::string clean(digits);
    if (clean.starts_with('.')) clean.insert(clean.begin(), '0');
    // "5." becomes "5.0" and "5.e3" becomes "5.0e3": the zero goes in whenever no digit follows
    // the point.
    if (const auto dot = clean.find('.');
        dot != std::string::npos && (dot + 1 == clean.size() || !is_ascii_digit(clean[dot + 1]))) {
      clean.insert(dot + 1, "0");
    }
    double number = 0;
    const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), number);
    // `from_chars` leaves `number` untouched when out of range, while `strtod` gives the nearest
    // it can: infinity for 1e999, zero or a tiny value for an underflow.
    if (ec == std::errc::result_out_of_range) {
      number = std::strtod(clean.c_str(), nullptr);
    } else if (ec != std::errc() || end != clean.data() + clean.size()) {
      return error("bad number");
    }
    return Json(negative ? -number : number);
  }

  // Picks the narrowest exact kind: int64 first, uint64 for positive values above its maximum, and
  // a double for negatives below its minimum.
  static Json integer(std::uint64_t magnitude, bool negative) {
    if (!negative) {
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Json(static_cast<std::int64_t>(magnitude));
      }
      return Json(magnitude);
    }
    // The negative side reaches one further, so 9223372036854775808 with a minus is still an
    // int64. Subtracting from zero while unsigned avoids the signed overflow that negating
    // afterwards would cause.
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return Json(static_cast<std::int64_t>(0 - magnitude));
    }
    return Json(-static_cast<double>(magnitude));
  }

  // Takes exactly `count` digits; on a bad one the cursor stays there, so the error points at it.
  // Callers ask for at most four, which fit the 32 bits.
  Result<std::uint32_t, std::string> hex_digits(std::size_t count) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const int v = hex_value(peek());
      if (v < 0) return error("bad escape");
      code = code * 16 + static_cast<std::uint32_t>(v);
      ++pos_;
    }
    return code;
  }

  Result<char32_t, std::string> unicode_escape() {
    std::uint32_t code = TRY(hex_digits(4));
    if (code >= 0xD800 && code <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
      const std::size_t save = pos_;
      pos_ += 2;
      const std::uint32_t low = TRY(hex_digits(4));
      if (low >= 0xDC00 && low <= 0xDFFF)
        return static_cast<char32_t>(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00));
      pos_ = save;
    }
    // UTF-8 has no form for a lone surrogate, so the decoded value gets the replacement character;
    // the escape itself survives in the raw text.
    if (code >= 0xD800 && code <= 0xDFFF) return U'\uFFFD';
    return static_cast<char32_t>(code);
  }

  // Expects the cursor on the opening quote and returns the decoded text. The other kind of quote
  // is an ordinary character inside.
  Result<std::string, std::string> string() {
    const char quote = peek();
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) return error("unterminated string");
      const char c = peek();
      if (c == quote) {
        ++pos_;
        return out;
      }
      // Only these two end a line here; U+2028 and U+2029 may stand unescaped in a string.
      if (c == '\n' || c == '\r') return error("line break in a string");
      if (c != '\\') {
        const std::size_t size = char_size();
        out.append(text_.substr(pos_, size));
        pos_ += size;
        continue;
      }
      ++pos_;
      if (at_end()) return error("unterminated string");
      const char e = peek();
      switch (e) {
        case 'b':
          out += '\b';
          ++pos_;
          continue;
        case 'f':
          out += '\f';
          ++pos_;
          continue;
        case 'n':
          out += '\n';
          ++pos_;
          continue;
        case 'r':
          out += '\r';
          ++pos_;
          continue;
        case 't':
          out += '\t';
          ++pos_;
          continue;
        case 'v':
          out += '\v';
          ++pos_;
          continue;
        case '0':
          ++pos_;
          // "\0" followed by a digit would look like an octal escape, which JSON5 does not have.
          if (is_ascii_digit(peek())) return error("bad escape");
          out += '\0';
          continue;
        case 'x': {
          ++pos_;
          // The two digits name a code point, not a byte: \xE9 adds U+00E9 in its UTF-8 form.
          append_utf8(out, static_cast<char32_t>(TRY(hex_digits(2))));
          continue;
        }
        case 'u': {
          ++pos_;
          append_utf8(out, TRY(unicode_escape()));
          continue;
        }
        // An escaped line break continues the string and adds nothing; a carriage return with its
        // line feed counts as one break.
        case '\n': ++pos_; continue;
        case '\r':
          ++pos_;
          if (peek() == '\n') ++pos_;
          continue;
        default: {
          if (is_ascii_digit(e)) return error("bad escape");
          const char32_t code = peek_char();
          const std::size_t size = char_size();
          // Any other escaped character stands for itself, taken whole even when it is several
          // bytes long. The two Unicode separators are line breaks here and add nothing.
          if (code != 0x2028 && code != 0x2029) out.append(text_.substr(pos_, size));
          pos_ += size;
        }
      }
    }
  }

  // Reads a bare key up to the first character that cannot belong to it. Finding none is an error,
  // so a bare key is not empty, though a quoted one may be.
  Result<std::string, std::string> identifier() {
    std::string name;
    bool first = true;
    while (!at_end()) {
      char32_t code = peek_char();
      if (code == '\\') {
        if (peek(1) != 'u') return error("bad escape in a key");
        pos_ += 2;
        code = TRY(unicode_escape());
        if (!(first ? is_identifier_start(code) : is_identifier_part(code))) return error("bad key");
        append_utf8(name, code);
        first = false;
        continue;
      }
      if (!(first ? is_identifier_start(code) : is_identifier_part(code))) break;
      const std::size_t size = char_size();
      name.append(text_.substr(pos_, size));
      pos_ += size;
      first = false;
    }
    if (first) return error("expected a key");
    return name;
  }

  Result<std::unique_ptr<Node>, std::string> object() {
    ++depth_;
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::Object;
    ++pos_;
    node->leading = TRY(space());
    while (peek() != '}') {
      // At the end `peek` gives '\0', which is no '}', so without this test the loop would go on
      // and report a missing key instead.
      if (at_end()) return error("unterminated object");
      Member member;
      const std::size_t key_start = pos_;
      // A key given twice yields two members in written order; nothing is merged here.
      member.key = (peek() == '"' || peek() == '\'') ? TRY(string()) : TRY(identifier());
      member.key_text = std::string(text_.substr(key_start, pos_ - key_start));
      member.before_colon = TRY(space());
      if (peek() != ':') return error("expected ':'");
      ++pos_;
      member.after_colon = TRY(space());
      if (at_end()) return error("expected a value");
      member.value = TRY(value());
      TRY(end_entry(std::move(member), node->members, '}'));
    }
    ++pos_;
    --depth_;
    return node;
  }

  // What follows a member's or an element's value: the space after it and a comma with the space after that,
  // or else the container's close. The entry is kept either way.
  template <class Entry>
  Result<void, std::string> end_entry(Entry entry, std::vector<Entry>& entries, char close) {
    // A comma before the close is fine, as in "[1,]": the caller's loop then meets the bracket and
    // stops. Without a comma the close must come next, so "[1 2]" fails. The close itself is left
    // for the caller.
    entry.after_value = TRY(space());
    const bool comma = peek() == ',';
    if (comma) {
      ++pos_;
      entry.comma = true;
      entry.after_comma = TRY(space());
    }
    entries.push_back(std::move(entry));
    if (!comma && peek() != close) return error(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
    return {};
  }

  Result<std::unique_ptr<Node>, std::string> array() {
    ++depth_;
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::Array;
    ++pos_;
    node->leading = TRY(space());
    while (peek() != ']') {
      if (at_end()) return error("unterminated array");
      Element element;
      element.value = TRY(value());
      TRY(end_entry(std::move(element), node->elements, ']'));
    }
    ++pos_;
    --depth_;
    return node;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

// The parser is gone after this call, but the document holds its own copies and does not depend on
// `text`.
Result<Document, std::string> read_document(std::string_view text) { return Parser(text).run(); }

}  // namespace quilvane::json5
