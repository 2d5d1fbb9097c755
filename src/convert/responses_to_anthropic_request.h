// A Responses request from a Codex or Grok Build client as an Anthropic Messages request: system prompt,
// alternating messages with paired tool calls and replayed thinking, the thinking decision, tools and the
// tool choice.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/core.h>

#include "base/json.h"
#include "base/result.h"
#include "convert/responses_tool_kinds.h"

namespace quilvane {

/// A request that cannot be carried to an Anthropic upstream; the proxy answers it with status 400.
struct InvalidRequestError {
  std::string message;
  std::string text() const { return "无效的请求: " + message; }
};

inline constexpr std::uint64_t kDefaultAnthropicMaxTokens = 8192;

Result<JsonObject, InvalidRequestError> responses_to_anthropic_request(Json request,
                                                                       std::uint64_t default_max_tokens);

/// The message list for the input items (before the list is repaired).
Result<JsonArray, InvalidRequestError> responses_input_to_anthropic_messages(const JsonArray& items,
                                                                             const ToolKindMap& tools);
/// Pairs tool calls with their results, drops what cannot be sent, and leads with a user message.
Result<void, InvalidRequestError> normalize_anthropic_messages(JsonArray& messages);

}  // namespace quilvane

template <>
struct fmt::formatter<quilvane::InvalidRequestError> : formatter<string_view> {
  auto format(const quilvane::InvalidRequestError& error, format_context& context) const {
    return formatter<string_view>::format(error.text(), context);
  }
};
