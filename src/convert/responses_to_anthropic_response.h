// A whole Responses reply restated as an Anthropic message: output items as content blocks in order, hosted
// web searches reconciled with the sources the answer cites, the stop reason and the usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "convert/transform_error.h"

namespace quilvane {

ConvertResult<JsonObject> responses_to_anthropic_response(
    const Json& response, std::optional<std::string_view> web_search_tool_name = {},
    std::optional<std::uint64_t> max_uses = {});

/// The upstream's own error message, or `fallback`.
std::string upstream_error_message(JsonView response, std::string_view fallback);

/// "end_turn", "tool_use" or "max_tokens"; none without a status.
std::optional<std::string_view> responses_stop_reason(std::optional<std::string_view> status,
                                                      bool saw_tool_use,
                                                      std::optional<std::string_view> incomplete_reason);

}  // namespace quilvane
