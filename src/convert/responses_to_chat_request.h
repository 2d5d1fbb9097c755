// A Responses request from a Codex or Grok Build client as a Chat Completions request: the input items as
// role-tagged messages, the tools as functions, and reasoning in the form the vendor takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "convert/responses_tool_kinds.h"
#include "model/provider.h"

namespace quilvane {

/// How a Chat upstream takes thinking and effort settings, as a provider's record says it (absent texts and
/// flags take their defaults), and what the model catalog adds.
struct ChatReasoningProfile : CodexChatReasoningConfig {
  /// In memory only: the reasoning levels that the provider's model catalog lists for the request's model.
  std::optional<std::vector<std::string>> catalog_reasoning_levels;
};

enum class ReasoningEffort : std::uint8_t { Minimal, Low, Medium, High, XHigh, Max, Ultra };

std::optional<ReasoningEffort> parse_reasoning_effort(std::string_view text);

/// Never fails on any JSON: values of unexpected kinds are skipped or copied.
JsonObject responses_to_chat_request(Json request, const ChatReasoningProfile* profile);

/// Appends the Chat messages for a Responses "input" value (none when absent).
void responses_input_to_chat_messages(const Json* input, JsonArray& messages, const ToolKindMap& tools);

}  // namespace quilvane
