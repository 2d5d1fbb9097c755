// The four wire formats a provider can speak, and the pairs of them the proxy converts between.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "base/record.h"

namespace quilvane {

enum class ApiFormat { Anthropic, OpenAiChat, OpenAiResponses, GeminiNative };

inline constexpr std::array kAllApiFormats = {ApiFormat::Anthropic, ApiFormat::OpenAiChat,
                                              ApiFormat::OpenAiResponses, ApiFormat::GeminiNative};

/// The ids as they are stored in a provider's `meta.apiFormat`.
constexpr auto enum_names(ApiFormat) {
  return std::to_array<EnumName<ApiFormat>>({
      {ApiFormat::Anthropic, "anthropic"},
      {ApiFormat::OpenAiChat, "openai_chat"},
      {ApiFormat::OpenAiResponses, "openai_responses"},
      {ApiFormat::GeminiNative, "gemini_native"},
  });
}

constexpr std::string_view api_format_id(ApiFormat format) { return enum_name(format); }

/// As the window shows it: "OpenAI Chat Completions".
std::string_view api_format_display_name(ApiFormat format);

/// Exactly one of the stored ids, else nothing.
std::optional<ApiFormat> parse_api_format(std::string_view text);

/// A stored format as a Claude provider reads it: a missing or unknown value is Anthropic.
ApiFormat api_format_or_anthropic(std::optional<std::string_view> text);

/// The one reading of the format a provider declares (its `apiFormat`, its settings' `api_format`, a Codex
/// `wire_api`): a stored id, or a name people write for one ("chat", "chat_completions", "claude",
/// "messages", "responses", "gemini"), letters compared without case; nothing for any other text.
std::optional<ApiFormat> parse_declared_api_format(std::string_view text);

/// A conversion the proxy makes: requests from a client of one format to a provider of another, and the
/// answers back.
struct FormatPair {
  ApiFormat client;
  ApiFormat provider;
  bool operator==(const FormatPair&) const = default;
};

/// Every pair the proxy converts between, the keys of the conversion table of `convert/`: Claude Code's
/// clients reach all three other formats; Codex's and Grok Build's Responses clients reach Chat Completions
/// and Anthropic providers. A pair of one format with itself is relayed as it is.
inline constexpr std::array kConvertedFormatPairs = {
    FormatPair{ApiFormat::Anthropic, ApiFormat::OpenAiChat},
    FormatPair{ApiFormat::Anthropic, ApiFormat::OpenAiResponses},
    FormatPair{ApiFormat::Anthropic, ApiFormat::GeminiNative},
    FormatPair{ApiFormat::OpenAiResponses, ApiFormat::OpenAiChat},
    FormatPair{ApiFormat::OpenAiResponses, ApiFormat::Anthropic},
};

std::span<const FormatPair> converted_format_pairs();
bool proxy_converts(ApiFormat client, ApiFormat provider);

}  // namespace quilvane
