/*
 * Packs a whole reasoning item into a text signature and unpacks it again, so that it survives a
 * client that knows only thinking blocks. The prefix tells these signatures from others, and
 * decoding gives none on the first check that fails.
 */
#include "convert/reasoning_bridge.h"

#include "base/encoding.h"

namespace quilvane {

std::string reasoning_summary_text(JsonView item) {
  std::string text;
  for (const Json& entry : item["summary"].items()) {
    const JsonView part(entry);
    if (!part.is_object() || !(part["type"] == "summary_text" || part["type"] == "reasoning_text")) continue;
    if (const auto piece = part["text"].string()) text.append(*piece);
  }
  return text;
}

std::optional<std::string> encode_reasoning_signature(JsonView item) {
  if (!item.is_object() || !(item["type"] == "reasoning")) return std::nullopt;
  return std::string(kReasoningSignaturePrefix) + base64url_encode(write_json(*item.get()));
}

std::optional<JsonObject> decode_reasoning_signature(std::string_view signature) {
  if (!signature.starts_with(kReasoningSignaturePrefix)) return std::nullopt;
  const std::string_view encoded = signature.substr(kReasoningSignaturePrefix.size());
  // The encoder writes no padding, so a text with "=" did not come from it.
  if (encoded.find('=') != std::string_view::npos) return std::nullopt;
  const auto bytes = base64url_decode(encoded);
  if (!bytes) return std::nullopt;
  auto item = parse_json(*bytes);
  if (!item || !item->is_object() || !(JsonView(*item)["type"] == "reasoning")) return std::nullopt;
  return std::move(item->as_object());
}

std::optional<JsonObject> reasoning_item_to_thinking_block(JsonView item) {
  const std::string summary = reasoning_summary_text(item);
  const auto encrypted = item["encrypted_content"].string();
  // Empty encrypted content counts as absent, and then no signature is made.
  if (encrypted && !encrypted->empty()) {
    auto signature = encode_reasoning_signature(item);
    if (!signature) return std::nullopt;
    // Redacted thinking has no signature member, so the packed item travels in "data".
    if (summary.empty()) return JsonObject{{"type", "redacted_thinking"}, {"data", std::move(*signature)}};
    return JsonObject{{"type", "thinking"}, {"thinking", summary}, {"signature", std::move(*signature)}};
  }
  if (summary.empty()) return std::nullopt;
  return JsonObject{{"type", "thinking"}, {"thinking", summary}};
}

}  // namespace quilvane
