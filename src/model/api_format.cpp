/*
 * Gives API formats their display names, reads formats from text, and answers which pairs the
 * proxy converts. There are two readers: a strict one for stored ids, and a lenient one for text
 * that people write. Both give nothing for unknown text; falling back to Anthropic is a separate
 * step.
 */
#include "model/api_format.h"

#include <algorithm>

#include "base/text.h"

namespace quilvane {

std::string_view api_format_display_name(ApiFormat format) {
  switch (format) {
    case ApiFormat::Anthropic: return "Anthropic Messages";
    case ApiFormat::OpenAiChat: return "OpenAI Chat Completions";
    case ApiFormat::OpenAiResponses: return "OpenAI Responses";
    case ApiFormat::GeminiNative: return "Gemini";
  }
  // Reached just by a value outside the enum, as a bad cast would give.
  return "";
}

std::optional<ApiFormat> parse_api_format(std::string_view text) { return enum_from_name<ApiFormat>(text); }

ApiFormat api_format_or_anthropic(std::optional<std::string_view> text) {
  if (!text) return ApiFormat::Anthropic;
  // The strict reader is used, so `OpenAI_Chat` in capitals counts as unknown and gives Anthropic.
  return parse_api_format(*text).value_or(ApiFormat::Anthropic);
}

std::optional<ApiFormat> parse_declared_api_format(std::string_view text) {
  // ` Chat_Completions ` becomes `chat_completions` and gives OpenAiChat. The names in the table
  // must be lower case, or they would never match.
  const std::string lower = ascii_lower(trim(text));
  struct Name {
    std::string_view text;
    ApiFormat format;
  };
  static constexpr Name kNames[] = {
      {"anthropic", ApiFormat::Anthropic},
      {"anthropic_messages", ApiFormat::Anthropic},
      {"anthropic-messages", ApiFormat::Anthropic},
      {"claude", ApiFormat::Anthropic},
      {"messages", ApiFormat::Anthropic},
      {"openai_chat", ApiFormat::OpenAiChat},
      {"openai-chat", ApiFormat::OpenAiChat},
      {"chat", ApiFormat::OpenAiChat},
      {"chat_completions", ApiFormat::OpenAiChat},
      {"chat-completions", ApiFormat::OpenAiChat},
      {"openai_chat_completions", ApiFormat::OpenAiChat},
      {"openai_responses", ApiFormat::OpenAiResponses},
      {"openai-responses", ApiFormat::OpenAiResponses},
      {"responses", ApiFormat::OpenAiResponses},
      {"gemini_native", ApiFormat::GeminiNative},
      {"gemini", ApiFormat::GeminiNative},
  };
  const auto* name = std::ranges::find(kNames, lower, &Name::text);
  if (name == std::end(kNames)) return std::nullopt;
  return name->format;
}

std::span<const FormatPair> converted_format_pairs() { return kConvertedFormatPairs; }

bool proxy_converts(ApiFormat client, ApiFormat provider) {
  // Direction counts: an Anthropic client with a Gemini provider is in the table, the reverse is
  // not. Equal formats give false as well.
  return std::ranges::find(kConvertedFormatPairs, FormatPair{client, provider}) !=
         kConvertedFormatPairs.end();
}

}  // namespace quilvane
