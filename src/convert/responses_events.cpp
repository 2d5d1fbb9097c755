/*
 * Appends the server-sent events of a Responses stream to a string that the caller owns. The
 * public functions build the body of one event or of a closing group, and append_event frames it.
 * Nothing is remembered between calls, so the caller keeps the order: an item is added, its part
 * opened, its deltas sent, and then the item is closed. The caller also gives the same item id and
 * output index to the calls for one item.
 */
#include "convert/responses_events.h"

namespace quilvane::responses_events {
namespace {

// The annotations are present even when empty, so a part has the same shape when it opens and when
// it is done.
JsonObject output_text_part(std::string_view text) {
  return JsonObject{{"type", "output_text"}, {"text", text}, {"annotations", JsonArray{}}};
}

JsonObject summary_part(std::string_view text) {
  return JsonObject{{"type", "summary_text"}, {"text", text}};
}

// The event name is repeated as "type" in the body, so a reader that looks only at the data can
// still tell events apart.
void with_response(std::string& out, std::string_view name, const Json& response) {
  append_event(out, name, JsonObject{{"type", name}, {"response", response}});
}

void with_item(std::string& out, std::string_view name, std::uint32_t output_index, const Json& item) {
  append_event(out, name, JsonObject{{"type", name}, {"output_index", output_index}, {"item", item}});
}

// The events of an item's one part, which `part_index` names the index of.
void part_event(std::string& out, std::string_view name, std::string_view part_index,
                std::uint32_t output_index, std::string_view item_id, std::string_view key, Json value) {
  // Both part_index and key become member names of the body. The index itself is the constant 0,
  // so a second part in one item would need a parameter here.
  append_event(out, name,
               JsonObject{{"type", name},
                          {"item_id", item_id},
                          {"output_index", output_index},
                          {part_index, 0},
                          {key, std::move(value)}});
}

// The events of a message's one content part.
void content_event(std::string& out, std::string_view name, std::uint32_t output_index,
                   std::string_view item_id, std::string_view key, Json value) {
  part_event(out, name, "content_index", output_index, item_id, key, std::move(value));
}

// The events of a reasoning item's one summary part.
void summary_event(std::string& out, std::string_view name, std::uint32_t output_index,
                   std::string_view item_id, std::string_view key, Json value) {
  part_event(out, name, "summary_index", output_index, item_id, key, std::move(value));
}

// Tool call events address the item alone and carry no part index, which is why they do not go
// through part_event.
void call_event(std::string& out, std::string_view name, std::uint32_t output_index, std::string_view item_id,
                std::string_view key, std::string_view value) {
  append_event(
      out, name,
      JsonObject{{"type", name}, {"item_id", item_id}, {"output_index", output_index}, {key, value}});
}

}  // namespace

// The blank line at the end is what makes a reader dispatch the event. The JSON has to stay on one
// line, since a raw line feed would cut the data field short.
void append_event(std::string& out, std::string_view name, const JsonObject& body) {
  out.append("event: ").append(name).append("\ndata: ");
  append_json(out, body);
  out.append("\n\n");
}

void response_created(std::string& out, const Json& response) {
  with_response(out, "response.created", response);
}
void response_in_progress(std::string& out, const Json& response) {
  with_response(out, "response.in_progress", response);
}
void response_completed(std::string& out, const Json& response) {
  with_response(out, "response.completed", response);
}
void response_failed(std::string& out, const Json& response) {
  with_response(out, "response.failed", response);
}
// Takes the response by value, so the reason is added to a copy and not to the caller's object.
// The response must be a JSON object, and its other members, the status among them, are sent as
// given.
void response_completed(std::string& out, Json response, std::optional<std::string_view> incomplete_reason) {
  if (incomplete_reason)
    response.get_object()["incomplete_details"] = JsonObject{{"reason", *incomplete_reason}};
  // With two arguments this picks the overload above, not itself.
  response_completed(out, response);
}
// Puts the error into its own copy of the response and sends that. The response must be a JSON
// object, and an "error" it already has is replaced.
void response_failed(std::string& out, Json response, std::string_view message,
                     std::optional<std::string_view> type) {
  JsonObject error{{"message", message}};
  // An empty type is treated like none and the member is left out.
  if (type && !type->empty()) error["type"] = *type;
  response.get_object()["error"] = std::move(error);
  response_failed(out, response);
}

void output_item_added(std::string& out, std::uint32_t output_index, const Json& item) {
  with_item(out, "response.output_item.added", output_index, item);
}
void output_item_done(std::string& out, std::uint32_t output_index, const Json& item) {
  with_item(out, "response.output_item.done", output_index, item);
}

// Opens a message with no content yet. The content part follows in an event of its own, before the
// first delta.
void message_item_added(std::string& out, std::uint32_t output_index, std::string_view item_id) {
  output_item_added(out, output_index,
                    JsonObject{{"id", item_id},
                               {"type", "message"},
                               {"status", "in_progress"},
                               {"role", "assistant"},
                               {"content", JsonArray{}}});
}

// The part opens with empty text, which the deltas then fill.
void content_part_added(std::string& out, std::uint32_t output_index, std::string_view item_id) {
  content_event(out, "response.content_part.added", output_index, item_id, "part", output_text_part(""));
}

void output_text_delta(std::string& out, std::uint32_t output_index, std::string_view item_id,
                       std::string_view delta) {
  content_event(out, "response.output_text.delta", output_index, item_id, "delta", Json(delta));
}

// Closes a message from the inside out: the text, then the part, then the item. The text must be
// the whole text, not the last delta, since the three events repeat it in full. The finished item
// is returned so that the caller can use the same value again, for example in the output of the
// final response.
Json message_done(std::string& out, std::uint32_t output_index, std::string_view item_id,
                  std::string_view text) {
  Json item = JsonObject{{"id", item_id},
                         {"type", "message"},
                         {"status", "completed"},
                         {"role", "assistant"},
                         {"content", JsonArray{output_text_part(text)}}};
  content_event(out, "response.output_text.done", output_index, item_id, "text", Json(text));
  content_event(out, "response.content_part.done", output_index, item_id, "part", output_text_part(text));
  output_item_done(out, output_index, item);
  return item;
}

// The summary starts empty. A part has to be opened before summary deltas are sent.
void reasoning_item_added(std::string& out, std::uint32_t output_index, std::string_view item_id) {
  output_item_added(
      out, output_index,
      JsonObject{
          {"id", item_id}, {"type", "reasoning"}, {"status", "in_progress"}, {"summary", JsonArray{}}});
}

void reasoning_summary_part_added(std::string& out, std::uint32_t output_index, std::string_view item_id) {
  summary_event(out, "response.reasoning_summary_part.added", output_index, item_id, "part",
                summary_part(""));
}

void reasoning_summary_text_delta(std::string& out, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view delta) {
  summary_event(out, "response.reasoning_summary_text.delta", output_index, item_id, "delta", Json(delta));
}

// Closes a reasoning item. The flag must say whether a summary part was opened, because without
// one there is nothing to close and only the item's own event goes out. The item comes from the
// caller and is sent unchanged, so it can carry members that the text alone would not give.
void reasoning_done(std::string& out, std::uint32_t output_index, std::string_view item_id,
                    std::string_view text, const Json& item, bool summary_opened) {
  if (summary_opened) {
    summary_event(out, "response.reasoning_summary_text.done", output_index, item_id, "text", Json(text));
    summary_event(out, "response.reasoning_summary_part.done", output_index, item_id, "part",
                  summary_part(text));
  }
  output_item_done(out, output_index, item);
}

// Builds a finished item from text alone, for use as the item of reasoning_done. Empty text still
// gives one summary entry, with an empty text in it.
Json reasoning_done_item(std::string_view item_id, std::string_view text) {
  return JsonObject{{"id", item_id}, {"type", "reasoning"}, {"summary", JsonArray{summary_part(text)}}};
}

// Carries only the new piece of the arguments; the done event below takes them whole.
void function_call_arguments_delta(std::string& out, std::uint32_t output_index, std::string_view item_id,
                                   std::string_view delta) {
  call_event(out, "response.function_call_arguments.delta", output_index, item_id, "delta", delta);
}
void function_call_arguments_done(std::string& out, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view arguments) {
  // The arguments go out as a JSON string, not as a parsed object, so pieces that are not yet
  // valid JSON can be sent the same way.
  call_event(out, "response.function_call_arguments.done", output_index, item_id, "arguments", arguments);
}
// A custom tool takes free text, so its events have their own names, and the done event gives the
// whole text as "input" instead of "arguments".
void custom_tool_call_input_delta(std::string& out, std::uint32_t output_index, std::string_view item_id,
                                  std::string_view delta) {
  call_event(out, "response.custom_tool_call_input.delta", output_index, item_id, "delta", delta);
}
void custom_tool_call_input_done(std::string& out, std::uint32_t output_index, std::string_view item_id,
                                 std::string_view input) {
  call_event(out, "response.custom_tool_call_input.done", output_index, item_id, "input", input);
}

}  // namespace quilvane::responses_events
