/*
 * Turns bytes into text that other formats can carry, and back. Both Base64 alphabets share one
 * encoder and one decoder, which pass bits through a small accumulator; only the standard encoder
 * adds padding afterwards. The decoders of Base64 report bad input as nothing, while percent
 * decoding leaves what it cannot read in place.
 */
#include "base/encoding.h"

#include <array>
#include <cstdint>

#include <fmt/core.h>
#include <fmt/format.h>

#include "base/text.h"

namespace quilvane {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode_unpadded(std::string_view bytes, std::string_view alphabet) {
  std::string text;
  text.reserve(bytes.size() / 3 * 4 + 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const unsigned char byte : bytes) {
    bits = bits << 8 | byte;
    // Fewer than 6 bits wait between bytes, so at most 13 are in use. Older bits stay above them
    // until they shift out, and the mask keeps them from the index.
    for (count += 8; count >= 6; count -= 6) text += alphabet[bits >> (count - 6) & 63];
  }
  // The last bits are filled up with zeros on the right: the byte 0x4D gives 010011 and then 01,
  // filled to 010000, so "TQ".
  if (count > 0) text += alphabet[bits << (6 - count) & 63];
  return text;
}

std::optional<std::string> decode(std::string_view text, std::string_view alphabet) {
  const std::string_view digits = trim_end(text, "=");
  const std::size_t padding = text.size() - digits.size();
  // One digit over a multiple of four carries 6 bits, too few for a byte. Padding is optional, but
  // when given it must complete a group of four: "TQ" and "TQ==" are read, "TQ=" is not.
  if (digits.size() % 4 == 1 || padding > 2 || (padding > 0 && text.size() % 4 != 0)) return std::nullopt;

  std::array<int, 256> values;
  values.fill(-1);
  for (int value = 0; const unsigned char digit : alphabet) values[digit] = value++;

  std::string bytes;
  bytes.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (const unsigned char digit : digits) {
    if (values[digit] < 0) return std::nullopt;
    bits = bits << 6 | values[digit];
    if ((count += 6) >= 8) bytes += static_cast<char>(bits >> (count -= 8));
  }
  return bytes;
}

}  // namespace

std::string hex_encode_lower(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) text.append({kDigits[byte >> 4], kDigits[byte & 15]});
  return text;
}

std::string base64_encode(std::string_view bytes) {
  std::string text = encode_unpadded(bytes, kStandard);
  // The outer remainder turns a padding of 4 into 0 when the length is already a multiple of four.
  text.append((4 - text.size() % 4) % 4, '=');
  return text;
}

std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStandard); }
std::string base64url_encode(std::string_view bytes) { return encode_unpadded(bytes, kUrlSafe); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrlSafe); }

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string encoded;
  for (const char c : text) {
    if (is_ascii_alphanumeric(c) || std::string_view("-._~").contains(c) || keep.contains(c)) {
      encoded += c;
    } else {
      // Each byte is written by itself, so a character of two UTF-8 bytes becomes two groups, such
      // as %C3%A9. The cast keeps bytes from 0x80 up from being formatted as negative numbers.
      encoded += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return encoded;
}

std::string percent_decode(std::string_view text) {
  std::string decoded;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char* digits = text.data() + at + 1;
    unsigned char byte = 0;
    // Both digits must lie inside the text and both must be read, so "%4" and "%4g" stay as they
    // are. Decoded bytes are not looked at again: "%2541" gives "%41".
    if (text[at] == '%' && at + 2 < text.size() &&
        std::from_chars(digits, digits + 2, byte, 16).ptr == digits + 2) {
      decoded += static_cast<char>(byte);
      at += 2;
    } else {
      decoded += text[at];
    }
  }
  return decoded;
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // Without the cast, bytes of a UTF-8 character could count as negative where char is
        // signed and be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace quilvane
