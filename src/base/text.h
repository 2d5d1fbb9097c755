// UTF-8 text: trimming, case, splitting and cutting. "White space" and "lower case" are Unicode's unless a
// name says ASCII. Views that are returned point into the argument.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilvane {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

/// The character at the start of a text.
struct Utf8Char {
  enum class Status { Valid, Invalid, Incomplete };

  char32_t code_point;  ///< U+FFFD unless valid.
  std::size_t size;     ///< Bytes to skip; for a bad sequence, its longest well-formed prefix or one byte.
  Status status;
};

/// `text` must not be empty.
Utf8Char decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t code_point);
/// The length of the longest prefix that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }
/// Replaces each malformed sequence by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

std::size_t count_chars(std::string_view text);
/// The first `count` characters.
std::string_view take_chars(std::string_view text, std::size_t count);
/// At most `size` bytes, never ending inside a character.
std::string_view take_bytes(std::string_view text, std::size_t size);

bool is_white_space(char32_t code_point);
bool is_alphanumeric(char32_t code_point);
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alphanumeric(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
/// Drops every leading (trailing) byte that is one of `bytes`.
std::string_view trim_start(std::string_view text, std::string_view bytes);
std::string_view trim_end(std::string_view text, std::string_view bytes);
inline bool is_blank(std::string_view text) { return trim_start(text).empty(); }
/// The trimmed text, or nothing when it is absent or blank.
std::optional<std::string_view> non_blank(std::optional<std::string_view> text);
/// A copy that outlives what the view points into.
inline std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::string to_lower(std::string_view text);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
/// Equality that ignores ASCII letter case.
bool equals_ignore_case(std::string_view a, std::string_view b);
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);

/// The text without the prefix (suffix), or nothing when it lacks it.
std::optional<std::string_view> strip_prefix(std::string_view text, std::string_view prefix);
std::optional<std::string_view> strip_suffix(std::string_view text, std::string_view suffix);
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> candidates);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);

/// Every piece between separators, empty ones included.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);
/// The pieces before and after the first separator.
std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text,
                                                                        std::string_view separator);
std::vector<std::string_view> split_white_space(std::string_view text);
/// The lines without their "\n" or "\r\n". A final line break starts no further line.
std::vector<std::string_view> split_lines(std::string_view text);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

template <class Range>
std::string join(const Range& pieces, std::string_view separator) {
  std::string joined;
  std::string_view glue;
  for (const auto& piece : pieces) {
    joined.append(glue).append(piece);
    glue = separator;
  }
  return joined;
}

/// The text in double quotes with quotes, backslashes and control characters escaped, as messages show a
/// value.
std::string debug_quoted(std::string_view text);

/// The whole text as a number: an optional sign and digits, nothing around them.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quilvane
