// An Anthropic Messages request restated as a Chat Completions request, and the small decisions that the
// other conversions share: reasoning effort, reasoning models, usage in streams, the billing header line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_index.h"
#include "model/provider.h"

namespace quilvane {

/// The Chat body for `body`; never fails, dropping what it cannot carry. The texts move out of `body`, which
/// is left for the caller to drop.
JsonObject anthropic_to_chat_request(Json body, const Provider& provider);

/// The text `write_upstream_body` makes of `anthropic_to_chat_request`'s body, written from the request read
/// as `index` with no tree of it: its strings copied as they lie, a message or member that needs more than
/// that (media, the tools, the tool choice) read into a tree of its own. `model` is the request's model as
/// the provider spells it, none where it names none as a string.
void append_chat_request_from_index(std::string& out, const JsonIndex& index,
                                    std::optional<std::string_view> model, const Provider& provider);

/// One Anthropic message as Chat messages, in sending order: tool results first, then media moved out of
/// them, then the message itself. `echo_reasoning` hands thinking back on assistant tool-call turns. Texts
/// move out of `content`.
JsonArray anthropic_message_to_chat_messages(std::string_view role, Json* content, bool echo_reasoning);

/// The word an Anthropic tool choice of `type` "auto", "none" or "any" is in the OpenAI formats ("any" is
/// "required"); none for another type.
std::optional<std::string_view> openai_tool_choice_word(JsonView type);

/// "low", "medium", "high" or "xhigh" from "output_config.effort" or the thinking budget; none otherwise.
std::optional<std::string_view> anthropic_thinking_to_reasoning_effort(JsonView body);

/// Models that take "reasoning_effort": o1..o9, gpt-5 and later, grok-4.5 and grok-build.
bool is_reasoning_model_id(std::string_view model);

/// Asks a streaming Chat upstream to report usage at the end.
void ensure_stream_include_usage(Json& body);
void ensure_stream_include_usage(JsonObject& body);

/// The text without a leading "x-anthropic-billing-header:" line (and one blank line after it).
std::string_view strip_billing_header_line(std::string_view text);

/// Whether the text names a DeepSeek or MiMo model or endpoint.
bool is_deepseek_or_mimo_text(std::string_view text);

}  // namespace quilvane
