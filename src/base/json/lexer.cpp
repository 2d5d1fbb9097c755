/*
 * Reads JSON text by recursive descent. Values are pushed on a Boost value stack, where each
 * finished array or object replaces its parts, and a failure records one message and travels up as
 * false. A second walker uses the same lexer to find repeated keys without building a document.
 * The public functions at the end set the lexer's rules, read one value and then check that
 * nothing but blanks follows. Some also consult readings that the thread keeps while a scope
 * object lives.
 */
#include "base/json/lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <unordered_set>
#include <vector>

#include "base/json/string_scan.h"
#include "base/json_readings.h"
#include "base/json_repeats.h"
#include "base/text.h"

namespace quilvane::json_detail {
namespace {

// Bounds the recursion between values and their containers, so deep nesting ends in an error
// rather than an exhausted stack.
constexpr int kMaxDepth = 128;

/// Nothing when the number is too large for a double; one that is too small becomes zero.
std::optional<double> to_double(std::string_view number) {
  if (const auto value = parse_number<double>(number)) return value;
  // Parsing also fails for numbers too close to zero, so the text tells the two apart: 1e-400 has
  // a negative exponent and becomes zero, 1e400 is refused. The number's grammar was checked
  // before, so a character follows the "e".
  const std::size_t exponent = number.find_first_of("eE");
  const bool tiny = exponent != std::string_view::npos ? number[exponent + 1] == '-'
                                                       : trim_start(number, "-").starts_with('0');
  if (!tiny) return std::nullopt;
  return number.starts_with('-') ? -0.0 : 0.0;
}

}  // namespace

// The text is not copied and must outlive the lexer. The scratch buffer is as long as the text
// because decoding does not lengthen a string: an escape of six bytes gives at most three, a pair
// of twelve gives four.
Lexer::Lexer(std::string_view text)
    : begin_(text.data()),
      at_(begin_),
      end_(begin_ + text.size()),
      scratch_(std::make_unique_for_overwrite<char[]>(text.size())) {}

// Skips blanks and leaves the character unread. The '\0' at the end could also be a byte of the
// text, so callers ask at_end() to tell them apart.
char Lexer::peek() {
  for (; at_ != end_; ++at_) {
    if (*at_ > ' ' || (*at_ != ' ' && *at_ != '\n' && *at_ != '\t' && *at_ != '\r')) return *at_;
  }
  return '\0';
}

bool Lexer::fail(std::string_view message) {
  // The first error wins, since it was noted where reading stopped. The position comes from at_,
  // so a caller must report before moving on. For "[1,]" at_ is on the bracket with three
  // characters before it, hence column 4; at the end of the text the column is that of the last
  // character.
  if (!error_.empty()) return false;
  const std::string_view before(begin_, at_);
  const std::size_t line_start = before.rfind('\n') + 1;
  const std::size_t column = before.size() - line_start + (at_end() ? 0 : 1);
  error_ = fmt::format("{} at line {} column {}", message, std::ranges::count(before, '\n') + 1,
                       std::max<std::size_t>(column, 1));
  return false;
}

bool Lexer::finish() {
  peek();
  return at_end() || fail("trailing characters");
}

std::optional<Json> Lexer::read_root(boost::json::storage_ptr storage) {
  alignas(Json) unsigned char buffer[2048];
  boost::json::value_stack stack({}, buffer, sizeof buffer);
  // The storage given here is where the finished value is made; the buffer above is only working
  // space for the stack. If reading fails, the stack's destructor disposes of the parts.
  stack.reset(std::move(storage));
  if (!push_value(stack)) return std::nullopt;
  return std::optional<Json>(stack.release());
}

// Leaves `out` untouched on failure and does not look at what follows the value, so the caller
// must go on to the next item or call finish().
bool Lexer::read_value(Json& out) {
  alignas(Json) unsigned char buffer[2048];
  boost::json::value_stack stack({}, buffer, sizeof buffer);
  stack.reset();
  if (!push_value(stack)) return false;
  out = stack.release();
  return true;
}

bool Lexer::push_value(boost::json::value_stack& stack) {
  const char first = peek();
  switch (first) {
    case '"': {
      std::string_view text;
      if (!read_string(text)) return false;
      // The stack copies the text, which lies in the scratch buffer and is overwritten by the next
      // string.
      stack.push_string(text);
      return true;
    }
    case '{': return push_object(stack);
    case '[': return push_array(stack);
    // Pushing before the check does no harm: if the literal is misspelt, the whole stack is thrown
    // away.
    case 't': stack.push_bool(true); return read_literal("true");
    case 'f': stack.push_bool(false); return read_literal("false");
    case 'n': stack.push_null(); return read_literal("null");
    default:
      if (first == '-' || is_ascii_digit(first)) return push_number(stack);
      return fail(at_end() ? "EOF while parsing a value" : "expected value");
  }
}

bool Lexer::open() {
  // Counted down again by next_in when the closing bracket is read, so this is the current depth
  // and not a total.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  ++at_;
  return true;
}

Lexer::Next Lexer::next_in(char close, bool first) {
  const auto failed = [this](std::string_view message) {
    fail(message);
    return Next::Failed;
  };
  const char next = peek();
  // Tested before anything else, so an empty container ends at once.
  if (next == close) {
    ++at_;
    --depth_;
    return Next::End;
  }
  if (at_end()) return failed(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
  if (first) return Next::Item;
  if (next != ',') return failed(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
  ++at_;
  // A close straight after a comma has to be caught here, because the next call would take it for
  // a regular end. In "[1,]" the comma is consumed and the bracket then gives the error.
  if (peek() == close) return failed("trailing comma");
  return at_end() ? failed("EOF while parsing a value") : Next::Item;
}

Lexer::Next Lexer::next_element(bool first) { return next_in(']', first); }

// On Item the position is just past the colon, and `key` points into the scratch buffer. It is
// good only until the next string is read, so callers copy it before reading the value.
Lexer::Next Lexer::next_member(bool first, std::string_view& key) {
  const Next next = next_in('}', first);
  if (next != Next::Item) return next;
  if (*at_ != '"') {
    fail("key must be a string");
  } else if (read_string(key)) {
    if (peek() == ':') {
      ++at_;
      return Next::Item;
    }
    fail(at_end() ? "EOF while parsing an object" : "expected `:`");
  }
  return Next::Failed;
}

bool Lexer::push_array(boost::json::value_stack& stack) {
  if (!open()) return false;
  std::size_t count = 0;
  for (Next next; (next = next_element(count == 0)) != Next::End; ++count) {
    if (next == Next::Failed || !push_value(stack)) return false;
  }
  // Folds the top `count` values into one array: for "[1,2]" the stack holds 1 and 2, then a
  // single array of both.
  stack.push_array(count);
  return true;
}

bool Lexer::push_object(boost::json::value_stack& stack) {
  // The keys seen are kept only where a repeated one is refused: every object of a request passes here.
  if (repeated_keys_refused_) return push_object_without_repeats(stack);
  if (!open()) return false;
  std::size_t count = 0;
  std::string_view key;
  for (Next next; (next = next_member(count == 0, key)) != Next::End; ++count) {
    if (next == Next::Failed) return false;
    stack.push_key(key);
    if (!push_value(stack)) return false;
  }
  stack.push_object(count);
  return true;
}

bool Lexer::push_object_without_repeats(boost::json::value_stack& stack) {
  if (!open()) return false;
  std::size_t count = 0;
  std::string_view key;
  // By hash: an object of many keys is read in time that grows with it.
  std::unordered_set<std::string> keys;
  for (Next next; (next = next_member(count == 0, key)) != Next::End; ++count) {
    if (next == Next::Failed) return false;
    if (!keys.emplace(key).second) return fail(fmt::format("duplicate field `{}`", key));
    stack.push_key(key);
    if (!push_value(stack)) return false;
  }
  stack.push_object(count);
  return true;
}

// Checks only the literal's own letters; in "truex" the "x" is refused by whatever reads next.
bool Lexer::read_literal(std::string_view literal) {
  for (const char expected : literal) {
    if (at_end()) return fail("EOF while parsing a value");
    if (*at_ != expected) return fail("expected ident");
    ++at_;
  }
  return true;
}

bool Lexer::skip_digits() {
  if (at_end()) return fail("EOF while parsing a value");
  if (!is_ascii_digit(*at_)) return fail("invalid number");
  at_ = std::find_if_not(at_, end_, is_ascii_digit);
  return true;
}

bool Lexer::push_number(boost::json::value_stack& stack) {
  const auto take = [this](char a, char b) { return !at_end() && (*at_ == a || *at_ == b) && ++at_; };
  const char* start = at_;
  take('-', '-');
  const char* digits = at_;
  if (!skip_digits()) return false;
  // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
  if (*digits == '0' && at_ - digits > 1) return fail("invalid number");
  const char* integer_end = at_;
  if (take('.', '.') && !skip_digits()) return false;
  if (take('e', 'E')) {
    take('+', '-');
    if (!skip_digits()) return false;
  }

  const std::string_view number(start, at_);
  // Without a fraction or exponent the number stays an integer: signed if it fits, else unsigned,
  // else a double. "-0" goes straight to double, since an integer would lose its sign.
  if (at_ == integer_end && number != "-0") {
    if (const auto value = parse_number<std::int64_t>(number)) {
      stack.push_int64(*value);
      return true;
    }
    if (const auto value = parse_number<std::uint64_t>(number)) {
      stack.push_uint64(*value);
      return true;
    }
  }
  const std::optional<double> value = to_double(number);
  if (!value) return fail("number out of range");
  stack.push_double(*value);
  return true;
}

bool Lexer::read_string(std::string_view& text) {
  char* out = scratch_.get();
  const char* in = at_ + 1;
  while (true) {
    copy_plain_bytes<NonAscii::Stop>(in, end_, out);
    // Brought up to date before any check, as both the error position and read_escape work from
    // at_.
    at_ = in;
    if (at_end()) return fail("EOF while parsing a string");
    const auto byte = static_cast<unsigned char>(*in);
    if (byte == '"') break;
    if (byte == '\\') {
      if (!read_escape(out)) return false;
      in = at_;
      continue;
    }
    if (byte < ' ') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    // Takes a whole run of non-ASCII characters in one go, copying each only after it is found to
    // be valid UTF-8.
    do {
      const Utf8Char character = decode_utf8({in, end_});
      if (character.status != Utf8Char::Status::Valid) return fail("invalid unicode code point");
      for (std::size_t i = 0; i < character.size; ++i) *out++ = *in++;
    } while (in != end_ && static_cast<unsigned char>(*in) >= 0x80);
  }
  ++at_;
  text = {scratch_.get(), out};
  return true;
}

inline bool Lexer::read_escape(char*& out) {
  if (++at_ == end_) return fail("EOF while parsing a string");
  const char kind = *at_++;
  switch (kind) {
    case '"':
    case '\\':
    case '/': *out++ = kind; return true;
    case 'n': *out++ = '\n'; return true;
    case 't': *out++ = '\t'; return true;
    case 'r': *out++ = '\r'; return true;
    case 'b': *out++ = '\b'; return true;
    case 'f': *out++ = '\f'; return true;
    case 'u': return read_unicode_escape(out);
    default: return fail("invalid escape");
  }
}

bool Lexer::read_hex(char32_t& unit) {
  if (end_ - at_ < 4) {
    // Moved to the end so that the error names the place where the text ran out.
    at_ = end_;
    return fail("EOF while parsing a string");
  }
  std::uint16_t value = 0;
  // Four hexadecimal digits just fit 16 bits. The pointer test refuses fewer digits, as in "12g4".
  if (std::from_chars(at_, at_ + 4, value, 16).ptr != at_ + 4) return fail("invalid escape");
  at_ += 4;
  unit = value;
  return true;
}

bool Lexer::read_unicode_escape(char*& out) {
  const auto is_trailing = [](char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  constexpr char32_t kReplacement = 0xFFFD;
  char32_t code_point = 0;
  if (!read_hex(code_point)) return false;
  // Applies the rule chosen for half a surrogate pair: replaced, it goes on as U+FFFD to be
  // written below; kept, its three bytes are written here and the caller must return at once;
  // refused, it gives false.
  const auto lone = [&](char32_t half) {
    if (lone_surrogates_ == LoneSurrogates::Replaced) {
      code_point = kReplacement;
      return true;
    }
    if (lone_surrogates_ != LoneSurrogates::Kept) return false;
    // The bytes UTF-8 would give the half were it a character: no valid text holds them.
    *out++ = static_cast<char>(0xE0 | (half >> 12));
    *out++ = static_cast<char>(0x80 | ((half >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (half & 0x3F));
    kept_lone_surrogate_ = true;
    return true;
  };
  if (is_trailing(code_point)) {
    if (!lone(code_point)) return fail("lone leading surrogate in hex escape");
    if (lone_surrogates_ == LoneSurrogates::Kept) return true;
  } else if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    const char* after_leading = at_;
    char32_t trailing = 0;
    const bool escape_follows = std::string_view(at_, end_).starts_with("\\u");
    if (escape_follows) {
      at_ += 2;
      if (!read_hex(trailing)) return false;
    }
    if (escape_follows && is_trailing(trailing)) {
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (trailing - 0xDC00);
    } else if (lone_surrogates_ != LoneSurrogates::Refused) {
      // Only the half is taken; whatever follows it is read as it stands.
      at_ = after_leading;
      lone(code_point);
      if (lone_surrogates_ == LoneSurrogates::Kept) return true;
    } else if (!escape_follows) {
      return fail(at_end() ? "EOF while parsing a string" : "unexpected end of hex escape");
    } else {
      return fail("lone leading surrogate in hex escape");
    }
  }
  std::string bytes;
  append_utf8(bytes, code_point);
  out = std::ranges::copy(bytes, out).out;
  return true;
}

}  // namespace quilvane::json_detail

namespace quilvane {
namespace {

/// Walks one value, noting the path it is at; stops at the first key that its object holds twice.
struct RepeatScan {
  json_detail::Lexer lexer;
  std::string_view within;
  std::vector<std::string> path;
  // Both a repeated key and unreadable text stop the walk with false; this tells which it was.
  bool found = false;

  // With `within` set, only repeats below that top-level member count: for "a",
  // {"a":{"b":1,"b":2}} counts with path a, b, but "a" given twice at the top has a path of one
  // and does not.
  bool counts() const { return within.empty() || (path.size() >= 2 && path.front() == within); }

  bool value() {
    const char first = lexer.peek();
    if (first == '{') return object();
    if (first == '[') return array();
    Json scalar;
    return lexer.read_value(scalar);
  }

  bool object() {
    if (!lexer.open()) return false;
    std::unordered_set<std::string> keys;
    std::string_view key;
    for (bool first = true;; first = false) {
      const auto next = lexer.next_member(first, key);
      if (next != json_detail::Lexer::Next::Item) return next == json_detail::Lexer::Next::End;
      // Added before the check and removed only after a value was read, so when the walk stops the
      // path still leads to the repeated key.
      path.emplace_back(key);
      if (!keys.insert(path.back()).second && counts()) {
        found = true;
        return false;
      }
      if (!value()) return false;
      path.pop_back();
    }
  }

  bool array() {
    if (!lexer.open()) return false;
    for (std::size_t index = 0;; ++index) {
      const auto next = lexer.next_element(index == 0);
      if (next != json_detail::Lexer::Next::Item) return next == json_detail::Lexer::Next::End;
      // Elements appear in the path by index: {"a":[{"b":1,"b":2}]} gives a, 0, b.
      path.push_back(std::to_string(index));
      if (!value()) return false;
      path.pop_back();
    }
  }
};

}  // namespace

std::vector<std::string> first_repeated_key(std::string_view text, std::string_view within) {
  RepeatScan scan{json_detail::Lexer(text), within, {}, false};
  scan.value();
  // Empty both when no key repeats and when the text cannot be read up to a repeat.
  return scan.found ? std::move(scan.path) : std::vector<std::string>();
}

namespace {

/// The thread's readings while a `SharedJsonReadings` lives, the latest first.
struct KeptJsonReadings {
  // How many scope objects live on this thread; at zero nothing is looked up or kept.
  int depth = 0;
  std::deque<std::pair<std::string, std::shared_ptr<const Json>>> texts;
};
thread_local KeptJsonReadings kept_json_readings;
/// A few: a step reads a tool's file, the snippet, and a provider's settings.
constexpr std::size_t kKeptJsonReadings = 4;

}  // namespace

SharedJsonReadings::SharedJsonReadings() : outermost_(kept_json_readings.depth++ == 0) {}

SharedJsonReadings::~SharedJsonReadings() {
  --kept_json_readings.depth;
  // Inner scopes leave the readings to the outermost one, which drops them all.
  if (outermost_) kept_json_readings.texts.clear();
}

std::shared_ptr<const Json> kept_json_reading(std::string_view text) {
  auto& texts = kept_json_readings.texts;
  if (kept_json_readings.depth == 0) return nullptr;
  const auto kept =
      std::ranges::find(texts, text, [](const auto& reading) { return std::string_view(reading.first); });
  if (kept == texts.end()) return nullptr;
  // A hit moves to the front, so the reading dropped later is the one unused for longest. It is
  // moved out first because erasing invalidates the iterator.
  if (kept != texts.begin()) {
    auto reading = std::move(*kept);
    texts.erase(kept);
    texts.push_front(std::move(reading));
  }
  return texts.front().second;
}

std::shared_ptr<const Json> keep_json_reading(std::string_view text, Json value) {
  auto reading = std::make_shared<const Json>(std::move(value));
  if (kept_json_readings.depth == 0) return reading;
  auto& texts = kept_json_readings.texts;
  // Does not look for an equal text, so it is meant to follow a failed lookup.
  texts.emplace_front(std::string(text), reading);
  if (texts.size() > kKeptJsonReadings) texts.pop_back();
  return reading;
}

JsonResult<std::shared_ptr<const Json>> parse_json_shared(std::string_view text) {
  if (auto kept = kept_json_reading(text)) return kept;
  return keep_json_reading(text, TRY(parse_json(text, document_storage(text.size()))));
}

JsonResult<Json> parse_json(std::string_view text) {
  // The caller gets a copy it may change; the kept value is shared and stays constant. A miss is
  // read but not kept here.
  if (const auto kept = kept_json_reading(text)) return Json(*kept);
  json_detail::Lexer lexer(text);
  Json value;
  if (!lexer.read_value(value) || !lexer.finish()) return fail(std::move(lexer.error()));
  return value;
}

JsonResult<Json> parse_event_json(std::string_view text, bool refuse_repeated_keys) {
  // Kept readings are not consulted, because they were made under stricter rules for surrogates
  // and without the check for repeated keys.
  json_detail::Lexer lexer(text);
  lexer.replace_lone_surrogates();
  if (refuse_repeated_keys) lexer.refuse_repeated_keys();
  Json value;
  if (!lexer.read_value(value) || !lexer.finish()) return fail(std::move(lexer.error()));
  return value;
}

JsonResult<Json> parse_json(std::string_view text, boost::json::storage_ptr storage) {
  json_detail::Lexer lexer(text);
  std::optional<Json> value = lexer.read_root(std::move(storage));
  if (!value || !lexer.finish()) return fail(std::move(lexer.error()));
  // Moved, not copied, so the value stays in the memory it was read into.
  return JsonResult<Json>(std::in_place, std::move(*value));
}

}  // namespace quilvane
