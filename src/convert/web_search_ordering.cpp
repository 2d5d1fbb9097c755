/*
 * Passes framed events on or queues them, according to a small shared state. That state goes from
 * idle, to a tool block seen, to its result open, and back to idle; `may_release_event` reads it
 * and `note_released_event` advances it. Both must see events in the order the client gets them,
 * so a queued event is noted when it leaves the queue and not when it enters. An error event or
 * `finish` ends the stage, after which `pass` writes nothing.
 */
#include "convert/web_search_ordering.h"

#include "convert/sse.h"

namespace quilvane {
namespace {

// A JSON number written as a non-negative whole number.
std::optional<std::uint64_t> block_index(JsonView data) { return data["index"].u64(); }

// The id must match, so the result of a different search does not count as the awaited one.
bool is_result_start_for(JsonView data, const std::string& id) {
  return data["type"] == "content_block_start" && data["content_block"]["type"] == "web_search_tool_result" &&
         data["content_block"]["tool_use_id"] == id;
}

// The JSON data of one framed event: "event: <name>\ndata: <json>".
std::optional<Json> event_data(std::string_view event) {
  const SseFields fields = read_sse_fields(event);
  if (!fields.data) return std::nullopt;
  auto parsed = parse_event_json(*fields.data);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

bool may_release_event(const WebSearchOrdering& ordering, const Json* value) {
  if (!ordering.pending_tool_use_id) return true;
  const JsonView data(value);
  // During a wait an unreadable event is held like other content, which keeps its place in the
  // order.
  if (!data.is_object()) return false;
  const std::string_view type = data["type"].text();
  if (type == "error" || type == "ping") return true;
  const auto index = block_index(data);
  const bool delta_or_stop = type == "content_block_delta" || type == "content_block_stop";
  // With the result open, just its own deltas and its stop pass; that stop is what ends the wait.
  if (ordering.result_block_index) return delta_or_stop && index == ordering.result_block_index;
  // With the tool block at index 2, a delta for index 2 passes and a text block start at index 3
  // waits. If the tool start carried no index, events without an index are taken as belonging to
  // it.
  const bool of_tool_block = ordering.tool_block_index ? index == ordering.tool_block_index : !index;
  if (of_tool_block && delta_or_stop) return true;
  return is_result_start_for(data, *ordering.pending_tool_use_id);
}

void note_released_event(WebSearchOrdering& ordering, const Json* value, std::string_view tool_name) {
  const JsonView data(value);
  if (!data.is_object()) return;
  const std::string_view type = data["type"].text();
  if (!ordering.pending_tool_use_id) {
    const JsonView block = data["content_block"];
    // Without a string id no result could be matched, so no wait begins.
    if (type == "content_block_start" && block["type"] == "server_tool_use" && block["name"] == tool_name &&
        block["id"].is_string()) {
      ordering.pending_tool_use_id = std::string(block["id"].text());
      ordering.tool_block_index = block_index(data);
    }
  } else if (!ordering.result_block_index) {
    if (is_result_start_for(data, *ordering.pending_tool_use_id))
      ordering.result_block_index = block_index(data);
  } else if (type == "content_block_stop" && block_index(data) == ordering.result_block_index) {
    // Clearing all three fields lets the next hosted search start a wait of its own.
    ordering = WebSearchOrdering();
  }
}

void WebSearchOrderingStage::pass(std::string_view produced, std::string& out) {
  // The converter frames every event as "event: ...\ndata: ...\n\n"; compact JSON holds no line feed.
  while (!ended_ && !produced.empty()) {
    // A last piece without a blank line is treated as a full event, so each call must bring
    // complete events.
    const std::size_t end = produced.find("\n\n");
    const std::size_t length = end == std::string_view::npos ? produced.size() : end + 2;
    pass_event(std::string(produced.substr(0, length)), out);
    produced.remove_prefix(length);
  }
}

// The queue is non-empty only during a wait, because `release_held` stops early only when the
// state refuses an event.
void WebSearchOrderingStage::pass_event(std::string event, std::string& out) {
  // While nothing is awaited only a block start can begin a wait (and an error end the stream); the rest
  // passes unread.
  if (!ordering_.pending_tool_use_id && held_back_.empty() &&
      !event.starts_with("event: content_block_start\n") && !event.starts_with("event: error\n")) {
    out += event;
    return;
  }
  const std::optional<Json> data = event_data(event);
  const Json* value = data ? &*data : nullptr;
  if (JsonView(value)["type"] == "error") {
    // An error ends the stream at once; what waited is dropped with it.
    held_back_.clear();
    out += event;
    ended_ = true;
    return;
  }
  // An allowed event may overtake queued ones; this is how the late result gets ahead of the text
  // produced before it.
  if (!may_release_event(ordering_, value)) {
    held_back_.push_back(std::move(event));
    append_sse_event(out, "ping", JsonObject{{"type", "ping"}});
    return;
  }
  note_released_event(ordering_, value, tool_name_);
  out += event;
  release_held(out);
}

// Stops at the first refused event to keep the order. If the queue holds text, a second search's
// start and more text, the first two leave, the start begins a new wait, and the remaining text
// stays.
void WebSearchOrderingStage::release_held(std::string& out) {
  while (!held_back_.empty()) {
    const std::optional<Json> data = event_data(held_back_.front());
    const Json* value = data ? &*data : nullptr;
    if (!may_release_event(ordering_, value)) return;
    note_released_event(ordering_, value, tool_name_);
    out += held_back_.front();
    held_back_.pop_front();
  }
}

void WebSearchOrderingStage::finish(std::string& out) {
  if (ended_) return;
  ended_ = true;
  // With no wait the queue is empty, so nothing is lost by returning here.
  if (!ordering_.pending_tool_use_id) return;
  held_back_.clear();
  append_sse_event(out, "error",
                   JsonObject{{"type", "error"},
                              {"error", JsonObject{{"type", "stream_truncated"},
                                                   {"message",
                                                    "Responses upstream ended before a hosted web-search "
                                                    "result could be ordered"}}}});
}

}  // namespace quilvane
