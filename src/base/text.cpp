/*
 * Works on text as UTF-8 bytes: checking, cutting, trimming, changing case, splitting and quoting.
 * decode_utf8 is the base: validation, white space trimming and lower-casing step through the text
 * by the size it reports, which is at least one even for malformed bytes, so their loops advance.
 * Functions that return a string_view give a part of their argument, which must outlive the
 * result.
 */
#include "base/text.h"

#include <cstdint>
#include <cstring>

#include <fmt/core.h>
#include <utf8proc.h>

namespace quilvane {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Tests eight bytes at once by their top bits, so byte order does not matter. The caller must have
// eight bytes to read; memcpy allows any alignment.
bool is_ascii_block(const char* bytes) {
  std::uint64_t block;
  std::memcpy(&block, bytes, sizeof block);
  return (block & 0x8080808080808080) == 0;
}

}  // namespace

// Needs at least one byte, since the first is read unchecked. On failure the size covers the bytes
// to skip, and the code point is U+FFFD.
Utf8Char decode_utf8(std::string_view text) {
  using enum Utf8Char::Status;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, Valid};
  // 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could only begin overlong forms, and
  // anything above 0xF4 would exceed U+10FFFF.
  if (lead < 0xC2 || lead > 0xF4) return {U'\uFFFD', 1, Invalid};

  const std::size_t size = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A narrower range for the second byte rules out overlong forms, surrogates and values beyond U+10FFFF.
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  // Keeps the payload bits of the lead: five, four or three for sizes two, three and four. E2 82
  // AC starts as 2, becomes 0x82 and ends as 0x20AC.
  char32_t code_point = lead & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    // The text ended inside a sequence that was valid so far, which more bytes could still
    // complete.
    if (i == text.size()) return {U'\uFFFD', i, Incomplete};
    const auto byte = static_cast<unsigned char>(text[i]);
    // The offending byte is not counted in the size, so it is decoded afresh: E2 41 gives U+FFFD
    // for one byte, then "A".
    if (byte < low || byte > high) return {U'\uFFFD', i, Invalid};
    code_point = code_point << 6 | (byte & 0x3F);
    // The narrowed range applies to the second byte only; later ones may be any continuation byte.
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, size, Valid};
}

void append_utf8(std::string& out, char32_t code_point) {
  utf8proc_uint8_t bytes[4];
  const auto size = utf8proc_encode_char(static_cast<utf8proc_int32_t>(code_point), bytes);
  out.append(reinterpret_cast<const char*>(bytes), size);
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // The block test may start here because `at` is always on a character boundary.
    if (bytes.size() - at >= 8 && is_ascii_block(bytes.data() + at)) {
      at += 8;
      continue;
    }
    const Utf8Char next = decode_utf8(bytes.substr(at));
    if (next.status != Utf8Char::Status::Valid) break;
    at += next.size;
  }
  return at;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string text;
  while (true) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    text.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) return text;
    text.append(kReplacementCharacter);
    // Skips the whole broken sequence, so "a" followed by E2 82 gives "a" and a single U+FFFD.
    bytes.remove_prefix(decode_utf8(bytes).size);
  }
}

std::size_t count_chars(std::string_view text) {
  return text.size() - std::ranges::count_if(text, is_continuation);
}

// The count falls at each byte that starts a character, and the cut is made before the first one
// beyond it. For "aéb" and 2 that is offset 3, giving "aé". Text with fewer characters comes back
// whole.
std::string_view take_chars(std::string_view text, std::size_t count) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!is_continuation(text[at]) && count-- == 0) return text.substr(0, at);
  }
  return text;
}

std::string_view take_bytes(std::string_view text, std::size_t size) {
  // Also keeps text[size] below within the text. That byte is the first one left out; while it
  // continues a character the cut moves back, so "aé" cut to 2 bytes gives "a".
  if (size >= text.size()) return text;
  while (size > 0 && is_continuation(text[size])) --size;
  return text.substr(0, size);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphanumeric(char32_t code_point) {
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
  // Relies on the order of utf8proc's categories, where the letters form one run and the numbers
  // another, with the marks between them left out.
  return (category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO) ||
         (category >= UTF8PROC_CATEGORY_ND && category <= UTF8PROC_CATEGORY_NO);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char first = decode_utf8(text);
    if (!is_white_space(first.code_point)) break;
    text.remove_prefix(first.size);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // Steps back from the last byte to the start of the last character.
    const std::size_t start = take_bytes(text, text.size() - 1).size();
    const Utf8Char last = decode_utf8(text.substr(start));
    // The decoded character must reach the end of the text. If a stray 0x80 follows U+3000,
    // decoding finds a three-byte space with four bytes left, and removing three from the end
    // would cut the wrong ones.
    if (start + last.size != text.size() || !is_white_space(last.code_point)) break;
    text.remove_suffix(last.size);
  }
  return text;
}

std::string_view trim_start(std::string_view text, std::string_view bytes) {
  // When every byte is to be trimmed the search gives npos, which substr would reject with an
  // exception; the minimum turns it into an empty result.
  return text.substr(std::min(text.find_first_not_of(bytes), text.size()));
}

std::string_view trim_end(std::string_view text, std::string_view bytes) {
  // If nothing is to be kept, npos + 1 wraps to 0 and the result is empty.
  return text.substr(0, text.find_last_not_of(bytes) + 1);
}

std::optional<std::string_view> non_blank(std::optional<std::string_view> text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return trim(*text);
}

std::string to_lower(std::string_view text) {
  const auto is_cased = [](char32_t code_point) {
    const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(code_point));
    return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL ||
           category == UTF8PROC_CATEGORY_LT;
  };
  std::string lower;
  lower.reserve(text.size());
  bool after_cased = false;
  while (!text.empty()) {
    const Utf8Char next = decode_utf8(text);
    const char first = text[0];
    text.remove_prefix(next.size);
    if (next.size == 1) {
      lower += ascii_lower(first);
    } else if (next.code_point == U'\u0130') {
      lower += "i\u0307";  // The one letter whose lower case is two characters.
    } else if (next.code_point == U'\u03A3') {
      // A capital sigma that ends a word becomes the final form.
      const bool ends_word = text.empty() || !is_cased(decode_utf8(text).code_point);
      // The final form also needs a cased letter before it: the last letter of "ΟΔΟΣ" becomes "ς",
      // while a "Σ" standing alone becomes "σ".
      lower += after_cased && ends_word ? "\u03C2" : "\u03C3";
    } else {
      append_utf8(lower, utf8proc_tolower(static_cast<utf8proc_int32_t>(next.code_point)));
    }
    after_cased = is_cased(next.code_point);
  }
  return lower;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  }
  return upper;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  // Folds ASCII letters only; other bytes must match exactly, and texts of different length are
  // unequal.
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  // substr stops at the end of the text, so a text shorter than the prefix simply compares
  // unequal.
  return equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

std::optional<std::string_view> strip_prefix(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

std::optional<std::string_view> strip_suffix(std::string_view text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return std::nullopt;
  return text.substr(0, text.size() - suffix.size());
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> candidates) {
  return std::ranges::find(candidates, text) != candidates.end();
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [text](std::string_view needle) { return text.contains(needle); });
}

std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text,
                                                                        std::string_view separator) {
  const std::size_t at = text.find(separator);
  // An empty separator would be found at 0 and leave the second half as long as the text, so the
  // loop in split would never end.
  if (at == std::string_view::npos || separator.empty()) return std::nullopt;
  return std::pair(text.substr(0, at), text.substr(at + separator.size()));
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and empty text gives one empty piece.
// parse_semantic_version relies on this when it counts its parts.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  while (const auto halves = split_once(text, separator)) {
    pieces.push_back(halves->first);
    text = halves->second;
  }
  pieces.push_back(text);
  return pieces;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  // Trimming before each word means that a run of blanks yields no empty words, and that the scan
  // below takes at least one character.
  while (!(text = trim_start(text)).empty()) {
    std::size_t end = 0;
    while (end < text.size()) {
      const Utf8Char next = decode_utf8(text.substr(end));
      if (is_white_space(next.code_point)) break;
      end += next.size;
    }
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (const auto halves = split_once(text, "\n")) {
    lines.push_back(strip_suffix(halves->first, "\r").value_or(halves->first));
    text = halves->second;
  }
  // A final line break adds no empty line: "a\r\nb\n" gives "a" and "b". A last line without "\n"
  // keeps its "\r".
  if (!text.empty()) lines.push_back(text);
  return lines;
}

// Matches are taken from left to right without overlap, and inserted text is not searched again.
// An empty `from` changes nothing, as split then returns the text whole.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  return join(split(text, from), to);
}

std::string debug_quoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\0': quoted += "\\0"; break;
      default:
        const auto byte = static_cast<unsigned char>(c);
        quoted += byte < 0x20 || byte == 0x7F ? fmt::format("\\u{{{:x}}}", byte) : std::string(1, c);
    }
  }
  return quoted + '"';
}

}  // namespace quilvane
