// A buffered Anthropic Messages reply as a Responses reply, the stop-reason, usage and reasoning mappings
// that the stream conversion shares with it, and the aggregation of an SSE body into one message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "convert/responses_tool_kinds.h"
#include "convert/stream_events.h"
#include "convert/transform_error.h"

namespace quilvane {

ConvertResult<Json> anthropic_to_responses_response(const Json& message, const ToolKindMap& tools);

ResponsesStatus anthropic_stop_reason_to_status(std::optional<std::string_view> stop_reason);

/// Input counts the three Anthropic input counts together; the cache parts are repeated in the details.
Json anthropic_usage_to_responses_usage(JsonView usage);

/// A reasoning item whose "encrypted_content" carries the whole block; none for a block that cannot be
/// replayed.
std::optional<Json> reasoning_item_from_thinking(std::string_view item_id, JsonView block);

/// "resp_" in front of an Anthropic message id; "resp_quilvane" without a usable one.
std::string responses_id_from_anthropic_id(JsonView id);

/// An Anthropic SSE body (one that came without the event-stream type) as the one message it streams.
ConvertResult<Json> aggregate_anthropic_sse(std::string_view text);

}  // namespace quilvane
