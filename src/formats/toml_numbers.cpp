// Numbers, dates and times as TOML writes them, read from the token the reader found.
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "formats/toml_tree.h"

namespace quilvane::toml {

namespace {

// Turns one token, already cut out of the text, into an integer, a float or the canonical text of
// a date or time, and refuses the rest with a message that carries no position. read_number_token
// picks the branch: dates and times first, then inf and nan, prefixed integers, decimal integers
// and floats. The digit branches check the shape, underscores included, before they strip the
// underscores and let std::from_chars convert, which leaves mainly the range to judge. No state is
// kept between calls; `kind` and `scalar` are outputs, and `kind` may already be set when a call
// fails.
bool digits_with_underscores(std::string_view s, bool (*is_digit)(char)) {
  if (s.empty() || !is_digit(s.front()) || !is_digit(s.back())) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Both neighbours exist, since the first and last characters were found to be digits. 1_000
      // passes; 1__0 fails because the first underscore has another one after it.
      if (!is_digit(s[i + 1]) || !is_digit(s[i - 1])) return false;
    } else if (!is_digit(s[i])) {
      return false;
    }
  }
  return true;
}
bool is_dec(char c) { return is_ascii_digit(c); }
bool is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out += c;
  return out;
}

// Takes exactly `count` digits from `at`; a text that is too short fails. After a failure `out`
// may hold part of a number, so callers use it only on success.
bool fixed_digits(std::string_view s, std::size_t at, std::size_t count, int& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_ascii_digit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "HH:MM:SS(.frac)?" at the start of `s`; returns the canonical text and the length read.
std::optional<std::size_t> parse_time(std::string_view s, std::string& canonical) {
  int hour = 0, minute = 0, second = 0;
  // The size test stands before s[2] and s[5] are read, and the order of the `||` terms keeps it
  // that way. An hour needs two digits: 7:32:00 fails at the colon.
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
      // Digits past the ninth are stepped over and dropped, so a longer fraction is cut, not
      // rounded, and `nanos` stays below 1,000,000,000, which fits 32 bits.
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[length] - '0');
      ++digits;
      ++length;
    }
    if (digits == 0) return std::nullopt;
    // Scales to nanoseconds: .5 leaves 5 after one digit, and eight multiplications make it
    // 500000000, the same as .50 gives.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  canonical = fmt::format("time:{:02}:{:02}:{:02}.{:09}", hour, minute, second, nanos);
  return length;
}

bool parse_datetime(std::string_view s, std::string& canonical) {
  int year = 0, month = 0, day = 0;
  std::string time;
  // A colon in third place means a time without a date. It has to fill the whole token, so an
  // offset after it is refused.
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
  // February has 29 days here so that day 29 gets as far as the leap year test below, which
  // refuses it for 1900 and keeps it for 2000. The month's range is tested first because the month
  // indexes this array.
  static constexpr int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > days[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  canonical = fmt::format("date:{:04}-{:02}-{:02}", year, month, day);
  if (s.size() == 10) return true;
  // All three separators lead to the same canonical text.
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
  // The offset is kept in minutes: -07:30 gives -1 * (7 * 60 + 30) = -450, and +00:00 gives 0 as Z
  // does. The time itself is not shifted, so one instant written with two offsets gives two
  // different texts.
  canonical += fmt::format(" offset:{}", (offset[0] == '-' ? -1 : 1) * (oh * 60 + om));
  return true;
}

bool is_datetime_token(std::string_view token) {
  return (token.size() >= 8 && token[2] == ':') || (token.size() >= 10 && token[4] == '-' && token[0] != '+');
}

// Digits in `base`, with a sign where they have one.
Result<void, std::string> read_integer(const std::string& clean, int base, Json& scalar) {
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), number, base);
  // The test of `end` refuses a text that was read only in part. The limit is that of a signed
  // 64-bit integer in every base, so 0xffffffffffffffff is refused, not wrapped to -1.
  if (ec != std::errc() || end != clean.data() + clean.size())
    return fail(std::string("integer out of range"));
  scalar = number;
  return {};
}

// `0x`, `0o` or `0b` and its digits.
Result<void, std::string> read_prefixed_integer(std::string_view body, Json& scalar) {
  const char base_char = body[1];
  const std::string_view digits = body.substr(2);
  // The caller lets only x, o and b through, so what is neither x nor o is binary.
  const int base = base_char == 'x' ? 16 : base_char == 'o' ? 8 : 2;
  const bool ok = digits_with_underscores(digits, base == 16 ? is_hex : base == 8 ? is_oct : is_bin);
  if (!ok) return fail(std::string("invalid number"));
  return read_integer(without_underscores(digits), base, scalar);
}

// A decimal integer: the token with its sign, and its digits without it.
Result<void, std::string> read_decimal_integer(std::string_view token, std::string_view digits, bool negative,
                                               Json& scalar) {
  // std::from_chars takes a leading minus but no plus, so a plus is cut: the comparison serves as
  // the start index, 1 or 0. With underscores the text is rebuilt from sign and digits, -1_000
  // becoming -1000.
  const std::string clean = token.find('_') == std::string_view::npos
                                ? std::string(token.substr(token.front() == '+'))
                                : (negative ? "-" : "") + without_underscores(digits);
  return read_integer(clean, 10, scalar);
}

// A float's fraction and exponent, `rest`, after its integer part, then the whole of `body`.
Result<void, std::string> read_float(std::string_view body, std::string_view rest, bool negative,
                                     Json& scalar) {
  if (rest.front() == '.') {
    // For 3.14e2, `rest` is .14e2 and frac_end is 3, so the two characters after the point are
    // checked and `rest` becomes e2. Without an exponent, npos as the count takes everything to
    // the end.
    const std::size_t frac_end = rest.find_first_of("eE");
    if (!digits_with_underscores(rest.substr(1, frac_end == std::string_view::npos ? frac_end : frac_end - 1),
                                 is_dec)) {
      return fail(std::string("invalid number"));
    }
    rest = frac_end == std::string_view::npos ? std::string_view() : rest.substr(frac_end);
  }
  if (!rest.empty()) {
    std::string_view exponent = rest.substr(1);
    if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) exponent.remove_prefix(1);
    if (!digits_with_underscores(exponent, is_dec)) return fail(std::string("invalid number"));
  }
  const std::string clean = (negative ? "-" : "") + without_underscores(body);
  double number = 0;
  const auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), number);
  // A number too small for a double reads as zero, as other TOML readers take it; one too large is refused.
  const bool underflow = ec == std::errc::result_out_of_range && rest.size() > 1 && rest[1] == '-';
  // By now `rest` is empty or starts at the e, so rest[1] is the exponent's sign, if it has one.
  // std::from_chars gives the same error code for too large and too small: 1e-400 becomes 0.0
  // here, while 1e400 goes on to be refused.
  if (underflow) number = negative ? -0.0 : 0.0;
  if ((ec != std::errc() && !underflow) || end != clean.data() + clean.size())
    return fail(std::string("invalid or out-of-range number"));
  scalar = number;
  return {};
}

}  // namespace

// Takes in every letter so that a malformed token such as 12abc is read whole and refused, not cut
// after 12.
bool is_number_char(char c) {
  return is_ascii_alphanumeric(c) || c == '_' || c == '+' || c == '-' || c == '.' || c == ':';
}

// The token must not be empty, as its first character is read without a test. A lone sign is fine:
// it leaves an empty body, which the digit check refuses.
Result<void, std::string> read_number_token(std::string_view token, ItemKind& kind, Json& scalar) {
  if (is_datetime_token(token)) {
    std::string canonical;
    if (!parse_datetime(token, canonical)) return fail(std::string("invalid date or time"));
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
  // Comes before the search for an exponent because e is also a hexadecimal digit: 0x1e5 would be
  // split as a float. A signed -0x10 or a bare 0x falls through and fails as a decimal, x being no
  // digit.
  if (!signed_ && body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    kind = ItemKind::Integer;
    return read_prefixed_integer(body, scalar);
  }
  // Decimal: integer part, then a fraction and an exponent.
  const std::size_t int_end = body.find_first_of(".eE");
  const std::string_view int_part = body.substr(0, int_end);
  if (!digits_with_underscores(int_part, is_dec)) return fail(std::string("invalid number"));
  // 0 and 0.5 pass, their integer part being one character long; 007, -01 and 0_1 do not.
  if (int_part.size() > 1 && int_part[0] == '0') return fail(std::string("leading zero in a number"));
  if (int_end == std::string_view::npos) {
    kind = ItemKind::Integer;
    return read_decimal_integer(token, int_part, negative, scalar);
  }
  kind = ItemKind::Float;
  return read_float(body, body.substr(int_end), negative, scalar);
}

}  // namespace quilvane::toml
