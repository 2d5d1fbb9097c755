// One data payload of a Chat Completions stream, read into plain records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quilvane {

struct ChatStreamUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::optional<std::uint32_t> cached_tokens;       ///< prompt_tokens_details.cached_tokens
  std::optional<std::uint32_t> cache_write_tokens;  ///< prompt_tokens_details.cache_write_tokens
  std::optional<std::uint32_t> cache_read_input_tokens;
  std::optional<std::uint32_t> cache_creation_input_tokens;
};

struct ChatToolFragment {
  std::optional<std::uint64_t> index;  ///< none: placed by the tracker after the calls it knows
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ChatStreamDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::vector<ChatToolFragment> tool_calls;
};

struct ChatStreamChoice {
  ChatStreamDelta delta;
  std::optional<std::string> finish_reason;
};

struct ChatStreamChunk {
  std::string id;
  std::string model;
  std::vector<ChatStreamChoice> choices;
  std::optional<ChatStreamUsage> usage;
  /// A non-null "error" member: the upstream failed inside the stream.
  std::optional<Json> error;
};

/// The chunk in one data payload, or none when the payload is no JSON object or a member has a kind that
/// cannot be meant (a count that is no unsigned integer, a text that is no string). Null and missing members
/// count as absent; of "reasoning" and "reasoning_content" the first non-empty one is taken.
std::optional<ChatStreamChunk> read_chat_stream_chunk(std::string_view payload);

/// The Anthropic usage object: input without the cached parts, and the cache counts when not zero.
JsonObject chat_usage_to_anthropic_usage(const ChatStreamUsage& usage);

/// "stop" ends the turn, "length" hits max_tokens, "content_filter" is a refusal, tool and function calls
/// use tools; anything else ends the turn after a warning.
std::string_view chat_finish_reason_to_stop_reason(std::string_view finish_reason);

}  // namespace quilvane
