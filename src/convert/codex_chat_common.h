// Small JSON operations shared by the conversions between Responses clients and Chat Completions upstreams:
// call ids of tool items, reasoning text of Chat messages, inline "<think>" blocks, and the model tests that
// decide how an upstream may think.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace quilvane {

/// Null, a blank string, an empty array or an empty object.
bool is_blank_value(const Json& value);
bool is_blank_value(JsonView value);

/// The "call_id" of a tool item (only when that key is absent, its "id"), trimmed; none when blank.
std::optional<std::string> tool_call_id_of(JsonView item);
bool is_tool_call_item(JsonView item);
bool is_tool_call_output_item(JsonView item);

/// Where vendors keep reasoning on a Chat message or delta: "reasoning_content", "reasoning",
/// "reasoning_details".
std::optional<std::string> reasoning_text_of_message(JsonView message);
std::optional<std::string> reasoning_text_of_value(JsonView value);

/// The reasoning and the content of a text that begins (after white space) with a closed "<think>" block.
std::optional<std::pair<std::string, std::string>> split_think_tags(std::string_view text);

/// Adds the trimmed text to the message's "reasoning_content", after a blank line when it holds text.
void append_reasoning_content(JsonObject& message, std::string_view text);
/// Sets "reasoning_content" to the trimmed text when it is not blank.
void set_reasoning_content(Json& item, std::optional<std::string_view> text);

/// A Responses "function_call" output item.
Json function_call_item(std::string_view id, std::string_view status, std::string_view call_id,
                        std::string_view name, std::string_view arguments,
                        std::optional<std::string_view> reasoning);

/// Trimmed, lower-cased, with "." and "_" turned into "-".
std::string normalize_model_id(std::string_view model);
/// Models that take thinking only in its adaptive form or may take it so.
bool is_adaptive_thinking_model(std::string_view model);

/// "minimal"/"low" to "low", "medium", "high", "xhigh"/"max"/"ultra" to "max".
std::optional<std::string_view> reasoning_effort_to_anthropic_effort(std::optional<std::string_view> effort);

}  // namespace quilvane
