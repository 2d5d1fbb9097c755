#include "model/api_format.h"

#include <algorithm>

namespace quilvane {
namespace {

// Claude Code's clients reach all three other formats; Codex's and Grok Build's Responses clients reach Chat
// Completions and Anthropic providers.
constexpr std::array kConvertedPairs = {
    FormatPair{ApiFormat::Anthropic, ApiFormat::OpenAiChat},
    FormatPair{ApiFormat::Anthropic, ApiFormat::OpenAiResponses},
    FormatPair{ApiFormat::Anthropic, ApiFormat::GeminiNative},
    FormatPair{ApiFormat::OpenAiResponses, ApiFormat::OpenAiChat},
    FormatPair{ApiFormat::OpenAiResponses, ApiFormat::Anthropic},
};

}  // namespace

std::string_view api_format_display_name(ApiFormat format) {
  switch (format) {
    case ApiFormat::Anthropic: return "Anthropic Messages";
    case ApiFormat::OpenAiChat: return "OpenAI Chat Completions";
    case ApiFormat::OpenAiResponses: return "OpenAI Responses";
    case ApiFormat::GeminiNative: return "Gemini";
  }
  return "";
}

std::optional<ApiFormat> parse_api_format(std::string_view text) { return enum_from_name<ApiFormat>(text); }

ApiFormat api_format_or_anthropic(std::optional<std::string_view> text) {
  if (!text) return ApiFormat::Anthropic;
  return parse_api_format(*text).value_or(ApiFormat::Anthropic);
}

std::span<const FormatPair> converted_format_pairs() { return kConvertedPairs; }

bool proxy_converts(ApiFormat client, ApiFormat provider) {
  return std::ranges::find(kConvertedPairs, FormatPair{client, provider}) != kConvertedPairs.end();
}

}  // namespace quilvane
