/*
 * Writes an Anthropic event stream into a caller's string and replays finished messages as such a
 * stream. The writer's state decides what may be written: open_ holds the blocks that accept
 * deltas, used_ remembers each index ever started, and ended_ silences further output. A normal
 * run is message_start, then start, deltas and stop for each block, then finish_message; fail ends
 * it early instead. The free functions build the JSON these events need and reduce upstream errors
 * to a message and a type.
 */
#include "convert/anthropic_events.h"

#include "base/text.h"
#include "convert/sse.h"

namespace quilvane {

void AnthropicEventWriter::message_start(std::string& out, JsonObject message) {
  // A start after the end is dropped as well, so a late call cannot reopen a message that was
  // finished or failed.
  if (message_started_ || ended_) return;
  message_started_ = true;
  // The vendors' SDKs build the final message on these members and fail without them.
  if (!message.contains("content")) message["content"] = JsonArray();
  if (!message.contains("stop_reason")) message["stop_reason"] = nullptr;
  if (!message.contains("stop_sequence")) message["stop_sequence"] = nullptr;
  append_sse_event(out, "message_start",
                   JsonObject{{"type", "message_start"}, {"message", std::move(message)}});
}

void AnthropicEventWriter::start_block(std::string& out, std::uint32_t index, JsonObject block) {
  // Checks ended_ first, so nothing is recorded after the end. The insert both tests and reserves
  // the index: used_ is never reduced, so a stopped block cannot be started again under its old
  // number.
  if (ended_ || !used_.insert(index).second) return;
  open_.insert(index);
  // A tool call's input starts empty, as the SDKs expect, so that a call without arguments still has one.
  if (const auto* type = block.if_contains("type");
      type && type->is_string() &&
      (type->get_string() == "tool_use" || type->get_string() == "server_tool_use") &&
      !block.contains("input")) {
    block["input"] = JsonObject();
  }
  append_sse_event(
      out, "content_block_start",
      JsonObject{{"type", "content_block_start"}, {"index", index}, {"content_block", std::move(block)}});
}

namespace {

/// The head of a "content_block_delta" event up to its delta, as `append_sse_event` writes it.
void open_delta_event(std::string& out, std::uint32_t index) {
  // Leaves the JSON object open on purpose. The caller has to append the delta's value, a closing
  // brace and the blank line that ends the event.
  out.append(R"(event: content_block_delta
data: {"type":"content_block_delta","index":)");
  fmt::format_to(std::back_inserter(out), "{}", index);
  out.append(R"(,"delta":)");
}

}  // namespace

bool AnthropicEventWriter::delta(std::string& out, std::uint32_t index, JsonObject delta) {
  if (ended_ || !open_.contains(index)) return false;
  open_delta_event(out, index);
  append_json(out, delta);
  // The brace closes the data object begun by open_delta_event, and the empty line is what makes
  // an SSE client dispatch the event.
  out.append("}\n\n");
  return true;
}

bool AnthropicEventWriter::delta(std::string& out, std::uint32_t index, std::string_view type,
                                 std::string_view member, std::string_view text) {
  if (ended_ || !open_.contains(index)) return false;
  open_delta_event(out, index);
  // For index 2, text_delta, text and the value Hi, the data line becomes
  // {"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Hi"}}. Only the
  // value is escaped. Two braces follow it, one for the delta and one for the event.
  out.append(R"({"type":")").append(type).append(R"(",")").append(member).append(R"(":)");
  append_json_string(out, text);
  out.append("}}\n\n");
  return true;
}

void AnthropicEventWriter::stop_block(std::string& out, std::uint32_t index) {
  // erase returns 0 for a block that was never started or is already stopped, so repeated stops
  // write nothing.
  if (ended_ || open_.erase(index) == 0) return;
  append_sse_event(out, "content_block_stop", JsonObject{{"type", "content_block_stop"}, {"index", index}});
}

void AnthropicEventWriter::stop_all_blocks(std::string& out) {
  while (!open_.empty()) stop_block(out, *open_.begin());
}

void AnthropicEventWriter::whole_text_block(std::string& out, std::string_view text) {
  const std::uint32_t index = allocate_index();
  // The start carries empty text and the delta the real one; putting the text in both would make a
  // client that appends deltas show it twice.
  start_block(out, index, JsonObject{{"type", "text"}, {"text", ""}});
  delta(out, index, "text_delta", "text", text);
  stop_block(out, index);
}

void AnthropicEventWriter::whole_block(std::string& out, JsonObject block) {
  const std::uint32_t index = allocate_index();
  // The content travels complete inside content_block_start, so no delta is needed before the
  // stop.
  start_block(out, index, std::move(block));
  stop_block(out, index);
}

void AnthropicEventWriter::finish_message(std::string& out, std::optional<std::string_view> stop_reason,
                                          Json usage) {
  if (ended_) return;
  if (!message_started_) message_start(out, anthropic_stream_message("", "", Json()));
  stop_all_blocks(out);
  append_sse_event(out, "message_delta", message_delta_data(stop_reason, std::move(usage)));
  append_sse_event(out, "message_stop", JsonObject{{"type", "message_stop"}});
  // Must come last: the calls above write nothing once ended_ is set.
  ended_ = true;
}

void AnthropicEventWriter::fail(std::string& out, std::string_view message, std::string_view type,
                                bool own_type) {
  if (ended_) return;
  // Needs no message_start, so a failure before the first content can be reported too. With
  // own_type the given type goes out untranslated.
  append_sse_event(out, "error",
                   JsonObject{{"type", "error"},
                              {"error", JsonObject{{"type", own_type ? type : anthropic_error_type(type)},
                                                   {"message", message}}}});
  ended_ = true;
  failed_ = true;
}

void AnthropicEventWriter::ping(std::string& out) {
  if (!ended_) append_sse_event(out, "ping", JsonObject{{"type", "ping"}});
}

void anthropic_message_events(const JsonObject& reply, AnthropicEventWriter& writer, std::string& out) {
  // The start already says what the input used; the output comes with message_delta.
  Json start_usage = member(reply, "usage").copy();
  // With a usage of 12 input and 30 output tokens, the start reports 12 and 0 and the closing
  // message_delta reports 12 and 30. A usage that is no object is left alone here and replaced by
  // zeros in anthropic_stream_message.
  if (JsonObject* counts = start_usage.if_object()) (*counts)["output_tokens"] = 0;
  writer.message_start(out, anthropic_stream_message(member(reply, "id").text(),
                                                     member(reply, "model").text(), std::move(start_usage)));
  // Each block takes the index of its place in the content, so a block of no known type leaves a gap.
  for (const Json& item : member(reply, "content").items()) {
    const JsonView block(item);
    const std::string_view type = block["type"].text();
    const std::uint32_t index = writer.allocate_index();
    // Treats a missing, non-string or empty member alike, so none of them produces an empty delta.
    const auto non_empty = [&](std::string_view key) {
      const auto text = block[key].string();
      return text && !text->empty() ? text : std::nullopt;
    };
    if (type == "text") {
      writer.start_block(out, index, JsonObject{{"type", "text"}, {"text", ""}});
      if (const auto text = non_empty("text")) writer.delta(out, index, "text_delta", "text", *text);
    } else if (type == "thinking") {
      writer.start_block(out, index, JsonObject{{"type", "thinking"}, {"thinking", ""}});
      if (const auto thinking = non_empty("thinking"))
        writer.delta(out, index, "thinking_delta", "thinking", *thinking);
      // The signature follows the thinking text it belongs to, before the block is stopped.
      if (const auto signature = non_empty("signature"))
        writer.delta(out, index, "signature_delta", "signature", *signature);
    } else if (type == "tool_use" || type == "server_tool_use") {
      JsonObject start{{"type", type}, {"id", block["id"].text()}};
      if (type == "server_tool_use") {
        // A server tool call without a name is taken to be a web search; an ordinary tool call
        // gets no such default.
        start["name"] = block["name"].string().value_or("web_search");
        start["input"] = JsonObject();
        start["caller"] = JsonObject{{"type", "direct"}};
      } else {
        start["name"] = block["name"].text();
      }
      writer.start_block(out, index, std::move(start));
      const JsonView input = block["input"];
      // The whole input goes out as one piece of JSON text. A missing input becomes {}, so the
      // text a client collects still parses as an object.
      writer.delta(out, index, "input_json_delta", "partial_json",
                   input.exists() ? write_json(input.copy()) : "{}");
    } else if (type == "redacted_thinking" || type == "web_search_tool_result") {
      // The dereference cannot hit null: a type was read from the block, so it is an object.
      writer.start_block(out, index, *block.object());
    } else {
      // The index has been taken but no block opened, so the stop below is skipped.
      continue;
    }
    writer.stop_block(out, index);
  }
  writer.finish_message(out, member(reply, "stop_reason").string(), member(reply, "usage").copy());
}

JsonObject anthropic_stream_message(std::string_view id, std::string_view model, Json usage) {
  if (!usage.is_object()) usage = JsonObject{{"input_tokens", 0}, {"output_tokens", 0}};
  return JsonObject{{"id", id},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"model", model},
                    {"content", JsonArray()},
                    {"stop_reason", nullptr},
                    {"stop_sequence", nullptr},
                    {"usage", std::move(usage)}};
}

JsonObject message_delta_data(std::optional<std::string_view> stop_reason, Json usage) {
  if (!usage.is_object()) usage = JsonObject{{"input_tokens", 0}, {"output_tokens", 0}};
  // A null stop_reason is written out when none is given, so the member is present either way.
  JsonObject delta{{"stop_reason", nullptr}, {"stop_sequence", nullptr}};
  if (stop_reason) delta["stop_reason"] = *stop_reason;
  return JsonObject{{"type", "message_delta"}, {"delta", std::move(delta)}, {"usage", std::move(usage)}};
}

std::string_view anthropic_error_type(std::string_view type) {
  static constexpr std::string_view kAnthropicTypes[] = {
      "invalid_request_error", "authentication_error", "billing_error", "permission_error", "not_found_error",
      "request_too_large",     "rate_limit_error",     "api_error",     "overloaded_error", "timeout_error"};
  // Exact names are matched first. The returned view points at a constant, here and below, so it
  // stays valid after the argument is gone.
  for (const std::string_view known : kAnthropicTypes) {
    if (type == known) return known;
  }
  const std::string lower = ascii_lower(type);
  // Lowercasing lets status names match: UNAVAILABLE becomes overloaded_error, RESOURCE_EXHAUSTED
  // and insufficient_quota become rate_limit_error. Overload is tested first and wins when a type
  // mentions both.
  if (lower.find("overload") != std::string::npos || lower == "unavailable") return "overloaded_error";
  if (lower.find("rate_limit") != std::string::npos || lower.find("quota") != std::string::npos ||
      lower == "resource_exhausted") {
    return "rate_limit_error";
  }
  return "api_error";
}

std::pair<std::string, std::string> read_upstream_error(JsonView payload, std::string_view fallback) {
  // Peels up to two layers, response and then error. From
  // {"response":{"error":{"code":"server_error","message":"x"}}} it reaches the inner object and
  // yields x and server_error.
  JsonView error = payload.is_object() && payload["response"].exists() ? payload["response"] : payload;
  if (error.is_object() && error["error"].exists()) error = error["error"];
  // An error given as plain text is its own message, so {"error":"boom"} yields boom with the type
  // upstream_error.
  std::optional<std::string_view> message = error.is_string()   ? error.string()
                                            : error.is_object() ? error["message"].string()
                                                                : std::nullopt;
  if (message && is_blank(*message)) message.reset();
  std::string type = "upstream_error";
  if (error.is_object()) {
    // The type is preferred to the code. A numeric code is not a string and leaves the default in
    // place.
    if (const auto named = error["type"].string()) {
      type = *named;
    } else if (const auto code = error["code"].string()) {
      type = *code;
    }
  }
  // Copies the message, since the view points into the payload, which the result may outlive.
  return {std::string(message.value_or(fallback)), std::move(type)};
}

}  // namespace quilvane
