// Carries a Responses reasoning item through an Anthropic client unchanged, packed into the signature of a
// thinking block, so that the item comes back exactly as the provider sent it, encrypted content included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quilvane {

inline constexpr std::string_view kReasoningSignaturePrefix = "quilvane-openai-reasoning-v1:";

/// The texts of the item's "summary_text" and "reasoning_text" summary entries, joined with nothing between.
std::string reasoning_summary_text(JsonView item);

/// The prefix and the item's compact JSON in unpadded URL-safe Base64; only for an object of type
/// "reasoning".
std::optional<std::string> encode_reasoning_signature(JsonView item);

/// The reasoning item inside a bridged signature, or none when the text carries none.
std::optional<JsonObject> decode_reasoning_signature(std::string_view signature);

/// The Anthropic block that stands for one reasoning item: thinking with the signature, redacted thinking
/// when there is no summary, plain thinking without encrypted content; none when nothing is left to show.
std::optional<JsonObject> reasoning_item_to_thinking_block(JsonView item);

}  // namespace quilvane
