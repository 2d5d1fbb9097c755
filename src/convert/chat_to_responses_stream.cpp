/*
 * Rebuilds a Responses event stream from Chat chunks while collecting the finished items for the
 * closing response. `feed` passes blocks to `handle_chunk`, which sends reasoning, text and tool
 * calls to their own push and open methods; each item takes its number from `next_output_index_`
 * when it opens. Text that may begin with a <think> tag is held in `think_buffer_` until it can be
 * told apart. `close_stream` or `fail` ends the response and sets `finished_`, after which nothing
 * more is sent. `finish` has to be called at the end of the upstream, for whole JSON bodies and
 * for streams without "[DONE]".
 */
#include "convert/chat_to_responses_stream.h"

#include <algorithm>

#include "base/canonical_json.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/chat_to_responses_reply.h"
#include "convert/codex_chat_common.h"
#include "convert/responses_events.h"

namespace quilvane {

namespace events = responses_events;

// Reads the "error" value, or the whole chunk without one. An object lends its "code" as the type
// when it has no "type": {"error": {"message": "busy", "code": "overloaded"}} gives busy and
// overloaded. A message that is no string is replaced by the whole error as JSON, so the detail is
// not lost.
std::pair<std::string, std::optional<std::string>> upstream_error_parts(const Json& chunk) {
  JsonView value(chunk);
  JsonView error = value.is_object() && value.object()->contains("error") ? value["error"] : value;
  std::string message;
  std::optional<std::string> type;
  if (auto text = error.string()) {
    message = std::string(*text);
  } else if (const JsonObject* object = error.object()) {
    JsonView taken = object->contains("message") ? error["message"] : error["detail"];
    message = taken.is_string() ? std::string(taken.text()) : write_json(*error.get());
    JsonView kind = object->contains("type") ? error["type"] : error["code"];
    type = owned(kind.string());
  } else {
    message = write_json(error.copy());
  }
  return {std::move(message), std::move(type)};
}

ChatToResponsesStream::ChatToResponsesStream(ToolKindMap tools) : tools_(std::move(tools)) {}

void ChatToResponsesStream::feed(std::string_view bytes, std::string& out) {
  body_.feed(bytes, reader_);
  if (body_.is_document()) return;
  while (auto block = reader_.next()) {
    if (finished_) continue;  // the response is closed: read on, send nothing
    handle_block(*block, out);
  }
}

void ChatToResponsesStream::finish(std::string& out) {
  if (body_.is_document()) finish_whole(out);
  // Text left without its closing blank line is no complete event.
  if (finished_) return;
  // The model had finished and just the end mark is missing, so the response closes normally.
  if (finish_reason_) {
    close_stream(out);
  } else if (has_output()) {
    // Output without a finish reason is kept but reported as incomplete, by giving it the reason
    // for a length limit. Both fields must be set before `close_stream`, which reads them for the
    // status and for how it ends the tool calls.
    finish_reason_ = "length";
    truncated_ = true;
    close_stream(out);
  } else {
    fail("Upstream Chat Completions stream ended before sending finish_reason", "stream_truncated", out);
  }
}

/// One completion read as the single chunk it stands for: its message as the delta, each tool call with its
/// place as the index a stream would have given it.
void ChatToResponsesStream::finish_whole(std::string& out) {
  auto body = parse_json(body_.take_document());
  if (!body) {
    fail(fmt::format("Invalid JSON response from Chat Completions upstream: {}", body.error()),
         "response_parse_error", out);
    return;
  }
  if (JsonView(*body)["error"].has_value()) {
    auto [message, type] = upstream_error_parts(*body);
    fail(message, type, out);
    return;
  }
  // Checked here because `handle_chunk` accepts a chunk without choices, which in a stream may
  // just carry usage.
  JsonObject* completion = body->is_object() ? &body->as_object() : nullptr;
  if (!completion || !JsonView(*body)["choices"].is_array()) {
    fail("Chat Completions upstream answered with no choices", "response_parse_error", out);
    return;
  }
  for (Json& choice : completion->at("choices").as_array()) {
    if (!choice.is_object()) continue;
    JsonObject& fields = choice.as_object();
    if (!fields.contains("message")) continue;
    Json delta = fields.at("message");
    if (delta.is_object() && delta.as_object().contains("tool_calls") && delta.at("tool_calls").is_array()) {
      std::uint64_t index = 0;
      for (Json& call : delta.as_object().at("tool_calls").as_array()) {
        // Calls in a whole message are told apart by place, so the place replaces an index already
        // there. Without it, several calls lacking ids would be merged into one.
        if (call.is_object()) call.as_object().insert_or_assign("index", index);
        ++index;
      }
    }
    fields.insert_or_assign("delta", std::move(delta));
  }
  // This does not close the response. Control goes back to `finish`, which closes it by the finish
  // reason, or treats the output as cut off if the completion gave none.
  handle_chunk(*body, out);
}

void ChatToResponsesStream::fail_transport(std::string_view error, std::string& out) {
  if (finished_) return;
  fail(fmt::format("Stream error: {}", error), "stream_error", out);
}

void ChatToResponsesStream::handle_block(std::string_view block, std::string& out) {
  if (is_blank(block)) return;
  const SseFields fields = read_sse_fields(block);
  if (!fields.data) return;
  if (trim(*fields.data) == "[DONE]") {
    // The end mark counts as a proper end even with no finish reason: the status is then
    // completed, unlike an upstream that just stops, which `finish` handles.
    close_stream(out);
    return;
  }
  auto chunk = parse_event_json(*fields.data);
  // Data that does not parse is skipped; one bad event does not end the response.
  if (!chunk) return;
  // A good chunk may carry "error": null; only a real error value fails the response.
  if (fields.event == "error" || JsonView(*chunk)["error"].has_value()) {
    auto [message, type] = upstream_error_parts(*chunk);
    fail(message, type, out);
    return;
  }
  handle_chunk(*chunk, out);
}

// The order of the steps matters. The id, model and time are read first so that the opening events
// carry them, and usage is read before the choice because a usage chunk may have none. Within a
// delta, reasoning goes before content and content before tool calls, which fixes the order in
// which new items get their indexes.
void ChatToResponsesStream::handle_chunk(const Json& chunk, std::string& out) {
  if (finished_) return;
  JsonView view(chunk);
  if (auto id = view["id"].string()) response_id_ = responses_id_from_chat_id(*id);
  if (auto model = view["model"].string(); model && !model->empty()) model_ = std::string(*model);
  if (auto created = view["created"].u64()) created_at_ = *created;
  ensure_started(out);
  if (view["usage"].has_value()) usage_ = chat_usage_to_responses_usage(view["usage"]);
  JsonView choice = view["choices"][std::size_t{0}];
  if (!choice.is_object()) return;
  if (JsonView delta = choice["delta"]; delta.exists()) {
    if (auto reasoning = reasoning_text_of_message(delta)) {
      push_reasoning(*reasoning, out);
      if (!is_blank(*reasoning)) {
        // Reasoning that arrives while calls are under way is also added to each unfinished call.
        // Leading space is trimmed for the first piece alone, since later pieces may need theirs
        // to separate words.
        for (auto& [index, call] : tool_calls_) {
          if (call.finished) continue;
          if (call.reasoning.empty()) {
            call.reasoning = std::string(trim_start(*reasoning));
          } else {
            call.reasoning += *reasoning;
          }
        }
      }
    }
    if (auto content = delta["content"].string(); content && !content->empty()) handle_content(*content, out);
    if (delta["tool_calls"].is_array()) handle_tool_calls(delta["tool_calls"], out);
  }
  // Stored, not acted on: usage or further chunks may follow, so closing waits for "[DONE]" or
  // `finish`.
  if (auto reason = choice["finish_reason"].string()) finish_reason_ = std::string(*reason);
}

// Runs its body once. Usage is not yet recorded at this point, so both events show zero counts.
void ChatToResponsesStream::ensure_started(std::string& out) {
  if (started_) return;
  started_ = true;
  const Json response = build_response("in_progress", {});
  events::response_created(out, response);
  events::response_in_progress(out, response);
}

// The item opens with the first text, not at the start, so an answer made of tool calls alone has
// no empty message. Its id is fixed here and stays the same if a later chunk changes
// `response_id_`.
void ChatToResponsesStream::push_text(std::string_view text, std::string& out) {
  if (!message_opened_) {
    message_opened_ = true;
    message_output_index_ = next_output_index_++;
    message_item_id_ = response_id_ + "_msg";
    events::message_item_added(out, message_output_index_, message_item_id_);
    events::content_part_added(out, message_output_index_, message_item_id_);
  }
  message_text_ += text;
  events::output_text_delta(out, message_output_index_, message_item_id_, text);
}

void ChatToResponsesStream::push_reasoning(std::string_view text, std::string& out) {
  reasoning_text_ += text;
  if (reasoning_closed_) return;  // no delta for an item already closed; later tool calls still take the text
  if (!reasoning_opened_) {
    reasoning_opened_ = true;
    reasoning_output_index_ = next_output_index_++;
    reasoning_item_id_ = "rs_" + response_id_;
    events::reasoning_item_added(out, reasoning_output_index_, reasoning_item_id_);
    events::reasoning_summary_part_added(out, reasoning_output_index_, reasoning_item_id_);
  }
  events::reasoning_summary_text_delta(out, reasoning_output_index_, reasoning_item_id_, text);
}

// Does nothing when no reasoning item was opened or it is already closed, so callers may call it
// before every text or tool call. The done item holds the text gathered up to now.
void ChatToResponsesStream::close_reasoning(std::string& out) {
  if (!reasoning_opened_ || reasoning_closed_) return;
  reasoning_closed_ = true;
  Json item = events::reasoning_done_item(reasoning_item_id_, reasoning_text_);
  events::reasoning_done(out, reasoning_output_index_, reasoning_item_id_, reasoning_text_, item, true);
  completed_items_.emplace_back(reasoning_output_index_, std::move(item));
}

// Leaves the buffering state for good, then closes the reasoning before any text opens the
// message, so that the thinking comes first in the output.
void ChatToResponsesStream::emit_think_split(std::string_view reasoning, std::string_view content,
                                             std::string& out) {
  think_state_ = ThinkState::Plain;
  if (!reasoning.empty()) {
    push_reasoning(reasoning, out);
    close_reasoning(out);
  }
  if (!content.empty()) push_text(content, out);
}

void ChatToResponsesStream::drain_think_buffer(std::string& out) {
  auto split = split_think_tags(think_buffer_);
  // No split yet means the tagged part is still growing; the buffer stays as it is for the next
  // fragment.
  if (!split) return;
  think_buffer_.clear();
  emit_think_split(split->first, split->second, out);
}

// Settles held text when no more content can decide it, at a tool call or at the end. An open tag
// without its end makes the rest reasoning: "<think>plan" gives the reasoning plan and no message.
// A mere start such as "<thi" is sent as ordinary text. Later content is then plain, whatever it
// contains.
void ChatToResponsesStream::flush_think_buffer(std::string& out) {
  if (think_state_ == ThinkState::Plain) return;
  std::string buffer = std::exchange(think_buffer_, {});
  if (think_state_ == ThinkState::Inside) {
    if (auto split = split_think_tags(buffer)) {
      emit_think_split(split->first, split->second, out);
      return;
    }
    think_state_ = ThinkState::Plain;
    std::string_view rest = trim_start(buffer);
    if (auto inner = strip_prefix(rest, "<think>")) rest = *inner;
    rest = trim(rest);
    if (!rest.empty()) {
      push_reasoning(rest, out);
      close_reasoning(out);
    }
    return;
  }
  think_state_ = ThinkState::Plain;
  if (!buffer.empty()) {
    close_reasoning(out);
    push_text(buffer, out);
  }
}

// Decides from the first visible characters whether the content opens with a think tag. "<th" is
// held back, "ink>" then completes the tag and moves the state to Inside, while "<b" can no longer
// match and is sent with all that was held. Once the state is Plain, a tag further on is ordinary
// text.
void ChatToResponsesStream::handle_content(std::string_view content, std::string& out) {
  switch (think_state_) {
    case ThinkState::Plain:
      close_reasoning(out);
      push_text(content, out);
      return;
    case ThinkState::Inside:
      think_buffer_ += content;
      drain_think_buffer(out);
      return;
    case ThinkState::Undecided: {
      think_buffer_ += content;
      // A view into `think_buffer_`: it must not be used after the buffer is drained or exchanged
      // below.
      const std::string_view start = trim_start(think_buffer_);
      if (start.empty()) return;
      if (start.starts_with("<think>")) {
        think_state_ = ThinkState::Inside;
        drain_think_buffer(out);
        return;
      }
      if (std::string_view("<think>").starts_with(start)) return;  // could still become the tag
      think_state_ = ThinkState::Plain;
      std::string text = std::exchange(think_buffer_, {});
      close_reasoning(out);
      push_text(text, out);
      return;
    }
  }
}

// Merges call fragments by index and sends what can already be sent. The flush has to come first,
// because held text may turn out to be reasoning, which `noted` then passes to the calls of this
// delta.
void ChatToResponsesStream::handle_tool_calls(JsonView calls, std::string& out) {
  flush_think_buffer(out);
  std::optional<std::string> noted;
  if (auto trimmed = trim(reasoning_text_); !trimmed.empty()) noted = std::string(trimmed);
  close_reasoning(out);
  for (const Json& element : calls.items()) {
    JsonView fragment(element);
    const std::string_view id = fragment["id"].text();
    std::uint64_t index = 0;
    // The map is ordered by index, so its last key is the largest.
    const std::uint64_t largest = tool_calls_.empty() ? 0 : tool_calls_.rbegin()->first;
    // A given index decides. Otherwise a known id finds its call, a new id starts the next one,
    // and a fragment without either continues the last: id a, id b, then no id give the indexes 0,
    // 1 and 1.
    if (auto given = fragment["index"].u64()) {
      index = *given;
    } else if (!id.empty()) {
      auto same =
          std::ranges::find_if(tool_calls_, [&](const auto& entry) { return entry.second.call_id == id; });
      index = same != tool_calls_.end() ? same->first : (tool_calls_.empty() ? 0 : largest + 1);
    } else {
      index = largest;
    }
    const std::string_view name = fragment["function"]["name"].text();
    const std::string_view arguments = fragment["function"]["arguments"].text();
    ToolCall& call = tool_calls_[index];
    if (call.finished) continue;
    // The id and the name replace earlier values, while arguments arrive in pieces and are joined.
    if (!id.empty()) call.call_id = std::string(id);
    if (!name.empty()) call.name = std::string(name);
    if (!arguments.empty()) call.arguments += arguments;
    if (noted && call.reasoning.empty()) call.reasoning = *noted;
    // Must run before `open_ready_tool_calls`, which sends all gathered arguments of a call it
    // opens; in the other order this fragment would go out twice. Custom tools are left out
    // because their text is still wrapped in JSON and is unwrapped at the close.
    if (call.added && !arguments.empty() && !is_custom_tool(tools_, call.name))
      events::function_call_arguments_delta(out, call.output_index, call.item_id, arguments);
    open_ready_tool_calls(out);
  }
}

// Fixes the output index and the item id, which later events of the call refer to. The name should
// be known by now, as it decides the prefix and the kind of item. A missing call id is made from
// the index, so index 2 gives "call_2".
void ChatToResponsesStream::open_tool_call(std::uint64_t index, ToolCall& call, std::string& out) {
  call.added = true;
  call.output_index = next_output_index_++;
  if (call.call_id.empty()) call.call_id = fmt::format("call_{}", index);
  call.item_id = tool_call_item_id(call.call_id, call.name, tools_);
  events::output_item_added(out, call.output_index,
                            tool_call_item_for_name(call.item_id, "in_progress", call.call_id, call.name, "",
                                                    call.reasoning, tools_));
}

// Opens calls strictly by index, so that their items appear in the upstream's order. With calls 0
// and 1, a complete call 1 waits while call 0 lacks its id or name. The early return leaves
// `next_tool_index_` in place, and the next fragment tries again.
void ChatToResponsesStream::open_ready_tool_calls(std::string& out) {
  for (auto found = tool_calls_.find(next_tool_index_); found != tool_calls_.end();
       found = tool_calls_.find(next_tool_index_)) {
    ToolCall& call = found->second;
    if (!call.added && !call.finished) {
      if (call.call_id.empty() || call.name.empty()) return;
      open_tool_call(found->first, call, out);
      if (!call.arguments.empty() && !is_custom_tool(tools_, call.name))
        events::function_call_arguments_delta(out, call.output_index, call.item_id, call.arguments);
    }
    ++next_tool_index_;
  }
}

// Ends each open item, then the response. Held think text is flushed before the reasoning is
// closed, since it may add to it, and the message is closed after that for the same reason.
void ChatToResponsesStream::close_stream(std::string& out) {
  if (finished_) return;
  // "[DONE]" may come before any chunk; the response still has to be opened before it is
  // completed.
  ensure_started(out);
  flush_think_buffer(out);
  close_reasoning(out);
  if (message_opened_ && !message_closed_) {
    message_closed_ = true;
    Json item = events::message_done(out, message_output_index_, message_item_id_, message_text_);
    completed_items_.emplace_back(message_output_index_, std::move(item));
  }
  for (auto& [index, call] : tool_calls_) {
    if (call.finished) continue;
    call.finished = true;
    // Without a name there is no tool to call, so the fragment yields no finished item and is
    // counted for the check below.
    if (is_blank(call.name)) {
      ++dropped_tool_calls_;
      log::warn(
          "[Codex] dropped streaming tool call: model={} chat_index={} call_id_empty={} args_bytes={} "
          "finish_reason={} tools_total={}",
          model_, index, call.call_id.empty(), call.arguments.size(), finish_reason_.value_or("<none>"),
          tool_calls_.size());
      continue;
    }
    // Catches calls still waiting for an id or behind a gap in the indexes. Their arguments were
    // not sent as deltas; they come with the done events and the item.
    if (!call.added) open_tool_call(index, call, out);
    // A call cut off by the end of the stream keeps its text as it came, and no done event claims it whole.
    const std::string arguments = truncated_ ? call.arguments : canonical_arguments_from_str(call.arguments);
    Json item = tool_call_item_for_name(call.item_id, truncated_ ? "incomplete" : "completed", call.call_id,
                                        call.name, arguments, call.reasoning, tools_);
    if (!truncated_) {
      if (is_custom_tool(tools_, call.name)) {
        // The wrapped arguments are complete at last, so the input can be unwrapped and sent as
        // one delta. An empty input skips the delta but still gets its done event.
        const std::string input = custom_tool_input_from_arguments(arguments);
        if (!input.empty()) events::custom_tool_call_input_delta(out, call.output_index, call.item_id, input);
        events::custom_tool_call_input_done(out, call.output_index, call.item_id, input);
      } else {
        events::function_call_arguments_done(out, call.output_index, call.item_id, arguments);
      }
    }
    events::output_item_done(out, call.output_index, item);
    completed_items_.emplace_back(call.output_index, std::move(item));
  }
  const ResponsesStatus ended = responses_status_for_finish_reason(finish_reason_);
  const std::string_view status = ended.status;
  const bool has_call = std::ranges::any_of(completed_items_, [](const auto& entry) {
    return is_one_of(JsonView(entry.second)["type"].text(),
                     {"function_call", "custom_tool_call", "tool_search_call"});
  });
  // The same rule as for a buffered reply: a completed turn that lost all its calls is a failure.
  // `finished_` must still be false here, or `fail` would return without sending anything.
  if (status == "completed" && dropped_tool_calls_ > 0 && !has_call) {
    fail(fmt::format(
             "Upstream returned {} tool call(s) without a function name, leaving no usable tool call in "
             "this turn",
             dropped_tool_calls_),
         "upstream_tool_call_dropped", out);
    return;
  }
  events::response_completed(out, build_response(status, completed_output()), ended.incomplete_reason);
  finished_ = true;
}

// The first ending wins; later calls do nothing. Items already finished are kept in the failed
// response, while those still open are left out.
void ChatToResponsesStream::fail(std::string_view message, std::optional<std::string_view> type,
                                 std::string& out) {
  if (finished_) return;
  finished_ = true;
  events::response_failed(out, build_response("failed", completed_output()), message, type);
}

Json ChatToResponsesStream::build_response(std::string_view status, JsonArray output) const {
  return JsonObject{{"id", response_id_},
                    {"object", "response"},
                    {"created_at", created_at_},
                    {"status", status},
                    {"model", model_},
                    {"output", std::move(output)},
                    {"usage", usage_ ? *usage_ : chat_usage_to_responses_usage(JsonView())}};
}

// Items can finish in another order than they opened: if a tool call took index 1 and text then
// opened the message at 2, the message is closed first. Sorting a copy by index restores the order
// the client saw.
JsonArray ChatToResponsesStream::completed_output() const {
  auto items = completed_items_;
  std::ranges::sort(items, {}, &std::pair<std::uint32_t, Json>::first);  // indexes are unique
  JsonArray output;
  for (auto& [index, item] : items) output.push_back(std::move(item));
  return output;
}

// Tells an answer that was cut off from one that never began. Blank text does not count, but text
// still held in `think_buffer_` does, though no event has shown it yet.
bool ChatToResponsesStream::has_output() const {
  if (!is_blank(message_text_) || !is_blank(reasoning_text_) || !is_blank(think_buffer_)) return true;
  if (!completed_items_.empty()) return true;
  return std::ranges::any_of(tool_calls_, [](const auto& entry) {
    const ToolCall& call = entry.second;
    return call.added || !is_blank(call.call_id) || !is_blank(call.name) || !is_blank(call.arguments) ||
           !is_blank(call.reasoning);
  });
}

}  // namespace quilvane
