// The one writer of Responses stream events: every event a Responses client receives from a converted stream
// is built here, as the exact bytes it reads.
//
// Builders keep no state; ids, output indexes and the order of events are the calling converter's business.
// Each appends framed events ("event: <name>\ndata: <json>\n\n") to `out`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quilvane::responses_events {

/// Frames one event: its name line and its body on one data line.
void append_event(std::string& out, std::string_view name, const JsonObject& body);

void response_created(std::string& out, const Json& response);
void response_in_progress(std::string& out, const Json& response);
void response_completed(std::string& out, const Json& response);
void response_failed(std::string& out, const Json& response);
/// "response.completed" for a converter's last event: an incomplete response says why.
void response_completed(std::string& out, Json response, std::optional<std::string_view> incomplete_reason);
/// "response.failed" for a converter's last event: the response carries the error's message, and its type
/// where it has one.
void response_failed(std::string& out, Json response, std::string_view message,
                     std::optional<std::string_view> type);

void output_item_added(std::string& out, std::uint32_t output_index, const Json& item);
void output_item_done(std::string& out, std::uint32_t output_index, const Json& item);

/// "response.output_item.added" with an in-progress assistant message.
void message_item_added(std::string& out, std::uint32_t output_index, std::string_view item_id);
void content_part_added(std::string& out, std::uint32_t output_index, std::string_view item_id);
void output_text_delta(std::string& out, std::uint32_t output_index, std::string_view item_id,
                       std::string_view delta);
/// The text done, part done and item done events; gives the completed message item for the final output.
Json message_done(std::string& out, std::uint32_t output_index, std::string_view item_id,
                  std::string_view text);

/// "response.output_item.added" with an in-progress reasoning item.
void reasoning_item_added(std::string& out, std::uint32_t output_index, std::string_view item_id);
void reasoning_summary_part_added(std::string& out, std::uint32_t output_index, std::string_view item_id);
void reasoning_summary_text_delta(std::string& out, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view delta);
/// With `summary_opened`, the summary text and part done events; then, always, the item done event
/// carrying `item` unchanged.
void reasoning_done(std::string& out, std::uint32_t output_index, std::string_view item_id,
                    std::string_view text, const Json& item, bool summary_opened);
/// The completed reasoning item: id, type and a one-part summary, no status.
Json reasoning_done_item(std::string_view item_id, std::string_view text);

void function_call_arguments_delta(std::string& out, std::uint32_t output_index, std::string_view item_id,
                                   std::string_view delta);
void function_call_arguments_done(std::string& out, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view arguments);
void custom_tool_call_input_delta(std::string& out, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view delta);
void custom_tool_call_input_done(std::string& out, std::uint32_t output_index, std::string_view item_id,
                                 std::string_view input);

}  // namespace quilvane::responses_events
