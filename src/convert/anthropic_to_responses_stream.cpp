/*
 * Turns an Anthropic event stream into Responses events, appended to the caller's string. Bytes
 * collect in the reader, are cut into SSE blocks, parsed and passed to handle_event, which keeps
 * one Block per upstream index and moves finished items to completed_items_, the source of the
 * final output. A body that is one JSON message is split into the same events and run through a
 * fresh instance. started_ guards the opening events, finished_ the closing one and stopped_ the
 * byte input. The caller must end with finish or fail_transport, because a JSON body or a stream
 * without message_stop is settled only there.
 */
#include "convert/anthropic_to_responses_stream.h"

#include <algorithm>

#include "base/canonical_json.h"
#include "base/text.h"
#include "convert/anthropic_content_parts.h"
#include "convert/anthropic_to_responses_reply.h"
#include "convert/chat_to_responses_reply.h"
#include "convert/responses_events.h"
#include "convert/responses_reply_parts.h"

namespace quilvane {

namespace events = responses_events;

// Takes the error from an "error" member, or the whole value when there is none. {"error":"busy"}
// gives the message "busy" and no type. An error object without a string "message" is written out
// whole as JSON, so its details still reach the client.
std::pair<std::string, std::optional<std::string>> anthropic_error_event_parts(const Json& data) {
  JsonView value(data);
  JsonView error = value.is_object() && value.object()->contains("error") ? value["error"] : value;
  std::string message;
  if (auto text = error.string()) {
    message = std::string(*text);
  } else if (auto inner = error["message"].string(); inner && error.is_object()) {
    message = std::string(*inner);
  } else {
    message = write_json(error.copy());
  }
  return {std::move(message), owned(error.is_object() ? error["type"].string() : std::nullopt)};
}

// Skips white space and byte order marks, then looks at one character only, so it also works on a
// body that is still arriving. The result points into the given text and lives no longer than it
// does.
std::optional<std::string_view> json_body_start(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text);
    if (!is_white_space(c.code_point) && c.code_point != 0xFEFF) break;
    text.remove_prefix(c.size);
  }
  if (text.empty() || (text[0] != '{' && text[0] != '[')) return std::nullopt;
  return text;
}

AnthropicToResponsesStream::AnthropicToResponsesStream(ToolKindMap tools) : tools_(std::move(tools)) {}

void AnthropicToResponsesStream::feed(std::string_view bytes, std::string& out) {
  if (stopped_) return;
  reader_.append(bytes);
  // A body that opens like JSON is one whole message, replayed at the end. Only the body's very start can
  // say so: once an event was taken, where the upstream cut its bytes must not change what follows.
  if (!took_event_ && !started_ && json_body_start(reader_.rest())) return;
  while (auto block = reader_.next()) {
    // Blank lines before the body decide nothing yet.
    if (!is_blank(*block)) took_event_ = true;
    // True means an error event: the blocks after it stay unread, and a later finish does nothing.
    if (handle_block(*block, out)) {
      stopped_ = true;
      return;
    }
  }
}

// Settles whatever is still open, once: stopped_ is set first, so later calls to feed, finish or
// fail_transport have no effect.
void AnthropicToResponsesStream::finish(std::string& out) {
  if (stopped_) return;
  stopped_ = true;
  std::string rest(reader_.rest());
  if (!finished_ && !is_blank(rest)) {
    // If the body does not parse, control falls through and the same text is tried as an SSE
    // block.
    if (auto body = json_body_start(rest); body && !started_ && !took_event_) {
      if (auto message = parse_json(*body)) {
        // The replay uses its own instance and leaves this one's items and ids untouched. It has
        // already written its closing event, so finished_ is set by hand here.
        out += anthropic_message_to_sse_events(*message, tools_);
        finished_ = true;
        return;
      }
    }
    // The last event may lack the blank line that ends a block, so the remaining text is handled
    // as one.
    if (handle_block(rest, out)) return;
  }
  if (finished_) return;
  // A stop reason arrived but message_stop did not: the answer counts as complete.
  if (stop_reason_) {
    close_response(out);
  } else if (has_output()) {
    // Partial output is kept and reported as cut by the token limit. truncated_ must be set before
    // close_response, since close_block reads it to mark tool calls that are still open as
    // incomplete.
    stop_reason_ = "max_tokens";
    truncated_ = true;
    close_response(out);
  } else {
    fail("Upstream Anthropic stream ended before message_stop", "stream_truncated", out);
  }
}

// Unlike finish, this neither reads the remaining bytes nor closes open blocks. After a closed
// response, fail writes nothing, so a late read error stays silent.
void AnthropicToResponsesStream::fail_transport(std::string_view error, std::string& out) {
  if (stopped_) return;
  stopped_ = true;
  fail(fmt::format("Stream error: {}", error), "stream_error", out);
}

// Blocks without data, with data that does not parse or without a type are skipped with false, so
// one of them does not end the stream.
bool AnthropicToResponsesStream::handle_block(std::string_view block, std::string& out) {
  if (is_blank(block)) return false;
  const SseFields fields = read_sse_fields(block);
  if (!fields.data) return false;
  auto data = parse_event_json(*fields.data);
  if (!data) return false;
  // The type inside the JSON wins; the SSE event name is only the fallback.
  std::optional<std::string_view> type = JsonView(*data)["type"].string();
  if (!type) type = fields.event;
  if (!type) return false;
  return handle_event(*type, *data, out);
}

// Errors are tested before finished_, so an error after the end still stops the reading although
// fail then sends nothing. Types not named here, such as "ping", are ignored.
bool AnthropicToResponsesStream::handle_event(std::string_view type, const Json& data, std::string& out) {
  if (type == "error") {
    auto [message, error_type] = anthropic_error_event_parts(data);
    fail(message, error_type, out);
    return true;
  }
  if (finished_) return false;  // the response is closed: nothing more is sent
  JsonView view(data);
  if (type == "message_start") {
    message_start(view, out);
  } else if (type == "content_block_start") {
    content_block_start(view, out);
  } else if (type == "content_block_delta") {
    content_block_delta(view, out);
  } else if (type == "content_block_stop") {
    if (auto index = view["index"].u64()) close_block(*index, out);
  } else if (type == "message_delta") {
    // Only remembered here; close_response turns it into a status. A null stop reason leaves the
    // earlier one in place.
    if (auto reason = view["delta"]["stop_reason"].string()) stop_reason_ = std::string(*reason);
    merge_usage(view["usage"]);
  } else if (type == "message_stop") {
    close_response(out);
  }
  return false;
}

// Sends the two opening events once. Content blocks and close_response call it too, so a stream
// without message_start still opens, with the default id and an empty model.
void AnthropicToResponsesStream::ensure_started(std::string& out) {
  if (started_) return;
  started_ = true;
  const Json response = build_response("in_progress", {});
  events::response_created(out, response);
  events::response_in_progress(out, response);
}

// The id and model must be set before ensure_started, because the opening events carry them and
// item ids are built from the response id. "msg_1" becomes "resp_msg_1", while "resp_1" is kept.
void AnthropicToResponsesStream::message_start(JsonView data, std::string& out) {
  JsonView message = data["message"];
  if (message.is_object()) {
    if (auto id = message["id"].string())
      response_id_ = id->starts_with("resp_") ? std::string(*id) : "resp_" + std::string(*id);
    if (auto model = message["model"].string(); model && !model->empty()) model_ = std::string(*model);
    merge_usage(message["usage"]);
  }
  ensure_started(out);
}

// Merges key by key, the later value winning, and a null never erases a count.
// {"input_tokens":10,"output_tokens":1} followed by {"output_tokens":25} leaves 10 and 25.
void AnthropicToResponsesStream::merge_usage(JsonView usage) {
  for (const JsonMember& entry : usage.members())
    if (!entry.value().is_null()) usage_[entry.key()] = entry.value();
}

// Registers a block under its upstream index and announces its item. Output indexes are counted
// separately, so skipped block types leave no gap: text at 0, an unsupported type at 1 and a tool
// at 2 get output indexes 0 and 1.
void AnthropicToResponsesStream::content_block_start(JsonView data, std::string& out) {
  ensure_started(out);
  auto index = data["index"].u64();
  JsonView source = data["content_block"];
  auto type = source["type"].string();
  // Checked before an output index is taken, so a malformed event does not use one up.
  if (!data.is_object() || !index || !source.is_object() || !type) return;
  Block block;
  block.content_block = source.copy();
  if (*type == "text") {
    block.kind = BlockKind::Text;
    block.output_index = next_output_index_++;
    // With response id "resp_1" and output index 0 this gives "resp_1_msg_0"; a reasoning item
    // would get "rs_resp_1_0".
    block.item_id = fmt::format("{}_msg_{}", response_id_, block.output_index);
    events::message_item_added(out, block.output_index, block.item_id);
    events::content_part_added(out, block.output_index, block.item_id);
    block.accumulated = std::string(source["text"].text());
  } else if (*type == "thinking" || *type == "redacted_thinking") {
    block.kind = BlockKind::Reasoning;
    block.output_index = next_output_index_++;
    block.item_id = fmt::format("rs_{}_{}", response_id_, block.output_index);
    events::reasoning_item_added(out, block.output_index, block.item_id);
    // Redacted thinking opens no summary part; summary_opened passes that on to reasoning_done at
    // the close.
    if (*type == "thinking") {
      events::reasoning_summary_part_added(out, block.output_index, block.item_id);
      block.summary_opened = true;
    }
    block.accumulated = std::string(source["thinking"].text());
  } else if (*type == "tool_use") {
    block.kind = BlockKind::ToolUse;
    block.output_index = next_output_index_++;
    block.call_id = std::string(source["id"].text());
    block.name = std::string(source["name"].text());
    // Input given in full at the start is the fallback for a call that gets no argument fragments,
    // as in the replay of a whole message. An empty object is not stored, since close_block falls
    // back to "{}" anyway.
    if (const JsonObject* input = source["input"].object(); input && !input->empty())
      block.initial_input = write_json(*input);
    block.item_id = tool_call_item_id(block.call_id, block.name, tools_);
    events::output_item_added(out, block.output_index,
                              tool_call_item_for_name(block.item_id, "in_progress", block.call_id, block.name,
                                                      "", std::nullopt, tools_));
  } else {
    // No block is stored, so later deltas and the stop for this index find nothing and are
    // dropped.
    return;
  }
  blocks_[*index] = std::move(block);
}

// Text is forwarded at once and also added to accumulated, from which close_block builds the
// finished item. Deltas for an unknown index are dropped.
void AnthropicToResponsesStream::content_block_delta(JsonView data, std::string& out) {
  auto index = data["index"].u64();
  if (!index) return;
  auto found = blocks_.find(*index);
  if (found == blocks_.end() || found->second.closed) return;  // no delta for an item already closed
  Block& block = found->second;
  JsonView delta = data["delta"];
  const std::string_view type = delta["type"].text();
  if (type == "text_delta") {
    const std::string_view text = delta["text"].text();
    block.accumulated += text;
    events::output_text_delta(out, block.output_index, block.item_id, text);
  } else if (type == "thinking_delta") {
    const std::string_view text = delta["thinking"].text();
    block.accumulated += text;
    // The stored block is kept in step because close_block builds the reasoning item from it, not
    // from the deltas.
    if (block.content_block.is_object()) block.content_block.get_object()["thinking"] = block.accumulated;
    events::reasoning_summary_text_delta(out, block.output_index, block.item_id, text);
  } else if (type == "signature_delta") {
    // A signature causes no event of its own; it travels in the stored block to the reasoning
    // item.
    if (auto signature = delta["signature"].string(); signature && block.content_block.is_object())
      block.content_block.get_object()["signature"] = *signature;
  } else if (type == "input_json_delta") {
    const std::string_view text = delta["partial_json"].text();
    block.accumulated += text;
    // Arguments of "Read" and of custom tools are rewritten at the close, so raw fragments would
    // not match the final text. They are only collected here.
    if (block.name != "Read" && !is_custom_tool(tools_, block.name))
      events::function_call_arguments_delta(out, block.output_index, block.item_id, text);
  }
}

// Finishes one item, sends its done events and saves it for the final output. The closed flag
// makes a second call harmless, which matters because close_response calls this for every block,
// even those already stopped.
void AnthropicToResponsesStream::close_block(std::uint64_t index, std::string& out) {
  auto found = blocks_.find(index);
  if (found == blocks_.end() || found->second.closed) return;
  Block& block = found->second;
  block.closed = true;
  switch (block.kind) {
    case BlockKind::Text: {
      Json item = events::message_done(out, block.output_index, block.item_id, block.accumulated);
      completed_items_.emplace_back(block.output_index, std::move(item));
      return;
    }
    case BlockKind::ToolUse: {
      // Streamed fragments win over the input from the start event, and if both are blank the
      // arguments are "{}".
      const std::string& source = is_blank(block.accumulated) ? block.initial_input : block.accumulated;
      const std::string arguments = is_blank(source)       ? std::string("{}")
                                    : block.name == "Read" ? normalize_read_tool_arguments("Read", source)
                                                           : canonical_arguments_from_str(source);
      Json item = tool_call_item_for_name(block.item_id, truncated_ ? "incomplete" : "completed",
                                          block.call_id, block.name, arguments, std::nullopt, tools_);
      // A call cut off midway may hold partial arguments, so they are not announced as done. The
      // item itself still ends, marked "incomplete".
      if (!truncated_) {
        if (is_custom_tool(tools_, block.name)) {
          events::custom_tool_call_input_done(out, block.output_index, block.item_id,
                                              JsonView(item)["input"].text());
        } else {
          events::function_call_arguments_done(out, block.output_index, block.item_id, arguments);
        }
      }
      events::output_item_done(out, block.output_index, item);
      completed_items_.emplace_back(block.output_index, std::move(item));
      return;
    }
    case BlockKind::Reasoning: {
      // Makes sure the block holds the full text even when no thinking delta came, for example
      // after a signature alone. Redacted blocks are left as they are.
      if (JsonView(block.content_block)["type"] == "thinking")
        block.content_block.get_object()["thinking"] = block.accumulated;
      auto item = reasoning_item_from_thinking(block.item_id, block.content_block);
      if (!item) return;  // nothing to replay: the item stays unfinished and out of the output
      events::reasoning_done(out, block.output_index, block.item_id, block.accumulated, *item,
                             block.summary_opened);
      completed_items_.emplace_back(block.output_index, std::move(*item));
      return;
    }
  }
}

// The order matters: the response must be open before it can complete, and open blocks must be
// closed before completed_output collects their items. Repeated calls do nothing.
void AnthropicToResponsesStream::close_response(std::string& out) {
  if (finished_) return;
  ensure_started(out);
  // close_block looks the same entry up again but neither adds nor removes any, so the loop stays
  // valid.
  for (auto& [index, block] : blocks_) close_block(index, out);
  const ResponsesStatus status = anthropic_stop_reason_to_status(stop_reason_);
  events::response_completed(out, build_response(status.status, completed_output()),
                             status.incomplete_reason);
  finished_ = true;
}

// Open blocks are not closed, so the failed response lists only items already completed. finished_
// is shared with close_response, so a client gets either the completed or the failed event, not
// both.
void AnthropicToResponsesStream::fail(std::string_view message, std::optional<std::string_view> type,
                                      std::string& out) {
  if (finished_) return;
  finished_ = true;
  events::response_failed(out, build_response("failed", completed_output()), message, type);
}

// Builds the response object for the opening, completed and failed events with the usage known so
// far. While no usage has arrived, the converter gets an empty view instead of an empty object.
Json AnthropicToResponsesStream::build_response(std::string_view status, JsonArray output) const {
  const Json usage = usage_;
  return JsonObject{
      {"id", response_id_},
      {"object", "response"},
      {"created_at", 0},
      {"status", status},
      {"model", model_},
      {"output", std::move(output)},
      {"usage", anthropic_usage_to_responses_usage(usage_.empty() ? JsonView() : JsonView(usage))}};
}

// Items are saved in the order they closed, which can differ from the order they opened. If item 1
// closes before item 0, the sort puts 0 first again.
JsonArray AnthropicToResponsesStream::completed_output() const {
  auto items = completed_items_;
  std::ranges::sort(items, {}, &std::pair<std::uint32_t, Json>::first);  // indexes are unique
  JsonArray output;
  for (auto& [index, item] : items) output.push_back(std::move(item));
  return output;
}

// Lets finish choose between a truncated answer and a failure. A tool call counts as soon as it
// has an id or a name; a text block that holds only white space does not.
bool AnthropicToResponsesStream::has_output() const {
  if (!completed_items_.empty()) return true;
  return std::ranges::any_of(blocks_, [](const auto& entry) {
    const Block& block = entry.second;
    return !is_blank(block.accumulated) || !is_blank(block.call_id) || !is_blank(block.name);
  });
}

// Breaks the message into the events a stream would have brought and passes them straight to
// handle_event, without the byte reader. A body that is no object, or that is an error, gives only
// the failed event.
std::string anthropic_message_to_sse_events(const Json& message, ToolKindMap tools) {
  AnthropicToResponsesStream stream(std::move(tools));
  std::string out;
  JsonView view(message);
  if (!view.is_object()) {
    stream.fail("upstream returned a non-object Anthropic message body", "invalid_response", out);
    return out;
  }
  // A null "error" counts as absent: the message is a good one.
  if (view["type"] == "error" || view["error"].has_value()) {
    auto [text, type] = anthropic_error_event_parts(message);
    stream.fail(text, type, out);
    return out;
  }
  // The copy keeps id, model and usage for message_start, which is why the message_delta below
  // carries no usage. The content follows block by block.
  Json start = message;
  start.get_object()["content"] = JsonArray{};
  stream.handle_event("message_start", JsonObject{{"type", "message_start"}, {"message", std::move(start)}},
                      out);
  const auto content = view["content"].items();
  for (std::size_t i = 0; i < content.size(); ++i) {
    Json block = content[i];
    const std::string type(JsonView(block)["type"].text());  // the block is moved below
    // The text is sent as a delta below. Left in the start event as well it would be counted
    // twice, and "Hi" would end as "HiHi".
    if (block.is_object() && (type == "text" || type == "thinking")) block.get_object()[type] = "";
    stream.handle_event(
        "content_block_start",
        JsonObject{{"type", "content_block_start"}, {"index", i}, {"content_block", std::move(block)}}, out);
    JsonView original(content[i]);
    if (type == "text" && original["text"].is_string()) {
      stream.handle_event(
          "content_block_delta",
          JsonObject{{"type", "content_block_delta"},
                     {"index", i},
                     {"delta", JsonObject{{"type", "text_delta"}, {"text", original["text"].text()}}}},
          out);
    } else if (type == "thinking" && original["thinking"].is_string()) {
      stream.handle_event("content_block_delta",
                          JsonObject{{"type", "content_block_delta"},
                                     {"index", i},
                                     {"delta", JsonObject{{"type", "thinking_delta"},
                                                          {"thinking", original["thinking"].text()}}}},
                          out);
    }
    stream.handle_event("content_block_stop", JsonObject{{"type", "content_block_stop"}, {"index", i}}, out);
  }
  // A null stop reason is passed on as it is; handle_event takes only strings, so stop_reason_
  // then stays unset.
  stream.handle_event("message_delta",
                      JsonObject{{"type", "message_delta"},
                                 {"delta", JsonObject{{"stop_reason", view["stop_reason"].copy()}}}},
                      out);
  stream.close_response(out);
  return out;
}

}  // namespace quilvane
