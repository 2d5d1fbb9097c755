// A buffered Chat Completions reply as a Responses reply, and the pieces of it that the stream conversions
// share so that a streamed and a buffered reply carry the same ids, statuses, usage and tool items.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "convert/responses_tool_kinds.h"
#include "convert/stream_events.h"
#include "convert/transform_error.h"

namespace quilvane {

ConvertResult<Json> chat_to_responses_response(const Json& completion, const ToolKindMap& tools);

/// "resp_" in front of a Chat id that lacks it; "resp_quilvane" without one.
std::string responses_id_from_chat_id(std::optional<std::string_view> chat_id);
/// The Responses status a Chat `finish_reason` says: incomplete for the length or a content filter.
ResponsesStatus responses_status_for_finish_reason(std::optional<std::string_view> finish_reason);
Json chat_usage_to_responses_usage(JsonView usage);

/// "ctc_" before the call id of a custom tool, "fc_" before any other.
std::string tool_call_item_id(std::string_view call_id, std::string_view name, const ToolKindMap& tools);
/// The output item of a tool call, by the kind of tool its name stands for.
Json tool_call_item_for_name(std::string_view item_id, std::string_view status, std::string_view call_id,
                             std::string_view name, std::string_view arguments,
                             std::optional<std::string_view> reasoning, const ToolKindMap& tools);
/// The raw text of a custom tool call, unwrapped from its one-argument function form.
std::string custom_tool_input_from_arguments(std::string_view arguments);

/// An upstream error body in the OpenAI error shape that Codex clients read; none for no body.
Json codex_error_from_upstream_body(const Json* body);

}  // namespace quilvane
