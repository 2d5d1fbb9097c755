// Single content parts of a Responses request as Anthropic content blocks, Chat tools as Anthropic tools,
// and the replay text that carries an Anthropic thinking block through a Responses client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quilvane {

inline constexpr std::string_view kToolResultErrorMarker = "[quilvane:tool-result-error]";
inline constexpr std::string_view kThinkingReplayPrefix = "quilvane-anthropic-thinking-v1:";

/// An "input_image" (or Chat image) part as an image block with a base64 or URL source.
std::optional<JsonObject> image_part_to_anthropic_block(JsonView part);
/// An "input_file" part as a document block.
std::optional<JsonObject> file_part_to_anthropic_document(JsonView part);

struct ToolResultContent {
  JsonArray blocks;
  bool is_error = false;
};
/// A tool output with its images as native image blocks; none when it holds no media.
std::optional<ToolResultContent> tool_result_media_to_anthropic_content(const Json& value);

/// The prefix and the block's compact JSON in unpadded URL-safe Base64, for a signed thinking block or a
/// redacted one with data.
std::optional<std::string> encode_thinking_replay(JsonView block);
/// The block inside a replay text, when it is one that may be replayed.
std::optional<Json> decode_thinking_replay(std::string_view text);

/// A Chat function tool as an Anthropic tool definition.
std::optional<JsonObject> anthropic_tool_from_chat_tool(JsonView tool);
/// Removes thinking and redacted thinking blocks.
void remove_thinking_blocks(JsonArray& content);

}  // namespace quilvane
