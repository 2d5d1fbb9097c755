// Bytes as text: hexadecimal, Base64 and percent encoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quilvane {

std::string hex_encode_lower(std::string_view bytes);

/// The standard alphabet, padded.
std::string base64_encode(std::string_view bytes);
/// The standard alphabet; padding may be left out.
std::optional<std::string> base64_decode(std::string_view text);
/// The URL-safe alphabet, without padding.
std::string base64url_encode(std::string_view bytes);
/// The URL-safe alphabet; padding may be left out.
std::optional<std::string> base64url_decode(std::string_view text);

/// Encodes every byte but letters, digits, "-._~" and those in `keep`.
std::string percent_encode(std::string_view text, std::string_view keep = {});
/// A "%" that two hexadecimal digits do not follow stays as it is.
std::string percent_decode(std::string_view text);

/// `text` as a TOML basic string: a quote, backslash or control character can neither end the string nor
/// start a new key; other bytes stay as they are.
std::string toml_basic_string(std::string_view text);

}  // namespace quilvane
