#include "convert/responses_to_anthropic_stream.h"

#include "base/log.h"
#include "base/text.h"
#include "convert/citations.h"
#include "convert/reasoning_bridge.h"
#include "convert/responses_reply_parts.h"
#include "convert/responses_to_anthropic_response.h"
#include "convert/stream_events.h"

namespace quilvane {
namespace {

JsonObject text_block() { return JsonObject{{"type", "text"}, {"text", ""}}; }

}  // namespace

void ResponsesToAnthropicStream::ensure_started(std::string& out) {
  writer_.message_start(out, anthropic_stream_message(message_id_.value_or(""), model_.value_or(""), Json()));
}

// Every event the converter makes passes the ordering stage, which keeps each search result next to its
// call.
void ResponsesToAnthropicStream::feed(std::string_view bytes, std::string& out) {
  std::string produced;
  convert(bytes, produced);
  ordering_.pass(produced, out);
}

void ResponsesToAnthropicStream::fail(std::string_view error, std::string& out) {
  if (writer_.ended()) {
    log::warn("[Claude/Responses] read error after the message ended: {}", error);
    return;
  }
  log::error("Responses stream error: {}", error);
  std::string produced;
  fail_conversion(produced, fmt::format("Stream error: {}", error), "stream_error");
  ordering_.pass(produced, out);
}

void ResponsesToAnthropicStream::fail_conversion(std::string& out, std::string message, std::string_view type,
                                                 bool own_type) {
  writer_.fail(out, message, type, own_type);
  error_ = std::move(message);
}

void ResponsesToAnthropicStream::finish(std::string& out) {
  std::string produced;
  convert_end(produced);
  ordering_.pass(produced, out);
  ordering_.finish(out);
}

void ResponsesToAnthropicStream::convert(std::string_view bytes, std::string& out) {
  if (writer_.ended()) return;
  body_.feed(bytes, reader_);
  if (body_.is_document()) return;
  while (const auto block = reader_.next()) {
    const SseFields fields = read_sse_fields(*block);
    if (!fields.data) continue;
    const auto event = parse_event_json(*fields.data);
    if (!event) continue;
    const std::string type(fields.event && !fields.event->empty() ? *fields.event
                                                                  : JsonView(*event)["type"].text());
    log::debug("[Claude/Responses] <<< SSE event: {}", type);
    handle_event(type, *event, out);
    if (writer_.ended()) return;
  }
}

void ResponsesToAnthropicStream::handle_event(std::string_view type, JsonView event, std::string& out) {
  if (is_one_of(type, {"response.output_text.delta", "response.refusal.delta", "response.reasoning.delta",
                       "response.reasoning_text.delta", "response.reasoning_summary_text.delta",
                       "response.function_call_arguments.delta"})) {
    output_produced_ = true;
    ensure_started(out);
  }
  if (type == "response.created") {
    const JsonView response = event["response"].exists() ? event["response"] : event;
    if (response.is_object()) {
      if (const auto id = response["id"].string()) message_id_ = std::string(*id);
      if (const auto model = response["model"].string()) model_ = std::string(*model);
    }
    writer_.message_start(
        out, anthropic_stream_message(message_id_.value_or(""), model_.value_or(""),
                                      Json(responses_usage_to_anthropic(response["usage"].get()))));
    log::debug("[Claude/Responses] >>> Anthropic SSE: message_start");
  } else if (type.starts_with("response.output_text.") || type == "response.content_part.added" ||
             type == "response.content_part.done" || type == "response.refusal.delta" ||
             type == "response.refusal.done") {
    text_event(type, event, out);
  } else if (is_one_of(type, {"response.reasoning.delta", "response.reasoning_text.delta",
                              "response.reasoning_summary_text.delta"})) {
    text_.close_current(writer_, out);
    reasoning_.delta(event, keys_, writer_, out);
  } else if (type == "response.reasoning_text.done" || type == "response.reasoning_summary_text.done") {
    reasoning_.text_done(event, keys_, writer_, out);
  } else if (type == "response.reasoning.done") {
    reasoning_.reasoning_done(event, keys_, writer_, out);
  } else if (type == "response.function_call_arguments.delta") {
    calls_.arguments_delta(event, keys_, writer_, out);
  } else if (type == "response.function_call_arguments.done") {
    calls_.arguments_done(event, keys_, writer_, out);
  } else if (type == "response.output_item.added" || type == "response.output_item.done") {
    handle_item(type, event, out);
  } else if (const EventRole role = read_stream_event(ApiFormat::OpenAiResponses, type, event).role;
             role == EventRole::Terminal || role == EventRole::Error) {
    // The answer ends where the table reads its end, or an error in place of it.
    handle_terminal(role == EventRole::Error && type != "error" ? "response.failed" : type, event, out);
  }
}

// Text streams as it comes until a hosted search is seen; from then on it is held, answered with a ping per
// delta, and goes out later as whole blocks with its citations. Refusals always stream.
void ResponsesToAnthropicStream::text_event(std::string_view type, JsonView event, std::string& out) {
  const JsonView part = event["part"];
  const bool held_part = holding_back_ && part["type"] == "output_text";
  if (type == "response.output_text.delta") {
    if (!holding_back_) {
      text_.delta(event, keys_, writer_, out);
    } else if (const auto delta = event["delta"].string()) {
      held_.delta(event, *delta);
      text_.reserve(event, keys_, writer_);
      writer_.ping(out);
    }
  } else if (type == "response.refusal.delta") {
    text_.delta(event, keys_, writer_, out);
  } else if (type == "response.content_part.added") {
    ensure_started(out);
    if (!held_part) {
      text_.part_added(event, keys_, writer_, out);
      return;
    }
    held_.part_added(event, part);
    if (!part["text"].text().empty()) text_.reserve(event, keys_, writer_);
  } else if (type == "response.output_text.done") {
    if (holding_back_) {
      held_.text_done(event);
    } else {
      text_.text_done(event, writer_, out);
    }
  } else if (type == "response.output_text.annotation.added") {
    if (holding_back_ && event["annotation"].exists()) held_.annotation(event, *event["annotation"].get());
  } else if (type == "response.content_part.done") {
    if (held_part) {
      held_.part_done(event, part);
    } else if (!holding_back_) {
      text_.finish_part(event);
    }
  } else if (type == "response.refusal.done") {
    text_.refusal_done(event, keys_, writer_, out);
  }
}

void ResponsesToAnthropicStream::web_search_seen() {
  if (search_.declared()) holding_back_ = true;
}

void ResponsesToAnthropicStream::close_text(std::string& out) {
  const auto never_started = text_.take_current(writer_, out);
  if (holding_back_ && never_started && !reuse_index_) reuse_index_ = never_started;
}

void ResponsesToAnthropicStream::send_texts(const std::vector<std::string>& texts, std::string& out) {
  if (texts.empty()) return;
  output_produced_ = true;
  ensure_started(out);
  close_text(out);
  for (const std::string& text : texts) {
    // The first text takes the block reserved while it was held, so block indexes keep rising.
    const std::uint32_t index =
        reuse_index_ ? *std::exchange(reuse_index_, std::nullopt) : writer_.allocate_index();
    writer_.start_block(out, index, text_block());
    writer_.delta(out, index, "text_delta", "text", text);
    writer_.stop_block(out, index);
  }
}

void ResponsesToAnthropicStream::release_held(std::string& out) {
  if (holding_back_) send_texts(held_.release_all(), out);
}

std::vector<std::string> ResponsesToAnthropicStream::message_texts(
    JsonView item, std::optional<std::uint64_t> output_index) {
  std::vector<std::string> texts;
  if (item["type"] != "message") return texts;
  const auto item_id = item["id"].string();
  std::size_t content_index = 0;
  for (const Json& value : item["content"].items()) {
    const JsonView part(value);
    const ResponsesPartKeys keys = part_keys_of(output_index, item_id, content_index++);
    const bool refusal = part["type"] == "refusal";
    if (!refusal && part["type"] != "output_text") continue;
    const std::string_view text = refusal ? part["refusal"].text() : part["text"].text();
    if (text.empty()) continue;
    if (refusal || !holding_back_) {
      if (std::string rest = text_.reconcile_part(keys, text); !rest.empty())
        texts.push_back(std::move(rest));
    } else if (text_.knows(keys, text)) {
      // Streamed before the search: only what is missing, with the part's citations listed after it.
      std::string rest = text_.reconcile_part(keys, text);
      const std::string sources = render_url_citations("", held_.take_citations(keys, part));
      if (!rest.empty() && !sources.empty()) rest.append("\n\n");
      rest.append(sources);
      if (!rest.empty()) texts.push_back(std::move(rest));
    } else {
      for (std::string& held : held_.settle(keys, text, part)) texts.push_back(std::move(held));
    }
  }
  return texts;
}

void ResponsesToAnthropicStream::handle_item(std::string_view type, JsonView event, std::string& out) {
  const JsonView item = event["item"];
  if (!item.exists()) return;
  const std::string_view kind = item["type"].text();
  const bool added = type == "response.output_item.added";
  if (kind == "web_search_call") web_search_seen();
  // Held text goes out before any other item begins, and before a search's input is final.
  if (kind != "message" && (added || kind == "web_search_call")) release_held(out);
  if (kind == "message") {
    if (added) return;
    send_texts(message_texts(item, event["output_index"].u64()), out);
    search_.note_citations(item);
  } else if (kind == "reasoning") {
    ensure_started(out);
    if (added) {
      reasoning_.item_added(event, item, keys_, writer_);
    } else {
      reasoning_.item_done(event, item, keys_, writer_, out);
    }
  } else if (kind == "web_search_call") {
    output_produced_ = true;
    text_.close_current(writer_, out);
    ensure_started(out);
    const auto outcome =
        added ? search_.item_added(event, item, writer_, out) : search_.item_done(event, item, writer_, out);
    if (outcome == ResponsesWebSearch::Outcome::BeyondLimit) close_beyond_limit(out);
  } else if (kind == "function_call") {
    output_produced_ = true;
    text_.close_current(writer_, out);
    ensure_started(out);
    if (added) {
      calls_.item_added(event, item, keys_, writer_, out);
    } else {
      calls_.item_done(event, item, keys_, writer_, out);
    }
  }
}

void ResponsesToAnthropicStream::handle_terminal(std::string_view type, JsonView event, std::string& out) {
  if (type == "error" || type == "response.failed") {
    const auto [message, error_type] =
        read_upstream_error(event, type == "error" ? "Responses upstream emitted an error event"
                                                   : "Responses upstream reported response.failed");
    writer_.fail(out, message, error_type);
    return;
  }
  const JsonView response = event["response"].exists() ? event["response"] : event;
  if (response["status"] == "cancelled" || response["status"] == "failed" || response["error"].has_value()) {
    const auto [message, error_type] =
        read_upstream_error(event, "Responses upstream returned a failed terminal response");
    writer_.fail(out, message, error_type);
    return;
  }
  if (!writer_.message_started()) {
    if (const auto id = response["id"].string()) message_id_ = std::string(*id);
    if (const auto model = response["model"].string()) model_ = std::string(*model);
    ensure_started(out);
  }
  const JsonView output = response["output"];
  if (std::ranges::any_of(output.items(),
                          [](const Json& item) { return JsonView(item)["type"] == "web_search_call"; })) {
    web_search_seen();
    close_text(out);
  }
  // The searches first, then their results completed from the answer's citations, then the answer.
  const bool stopped_at_limit = search_.walk_terminal_output(output, writer_, out);
  if (search_.any_calls()) {
    close_text(out);
    search_.finish_results(writer_, out);
  }
  if (!stopped_at_limit) {
    std::uint64_t position = 0;
    for (const Json& item : output.items()) send_texts(message_texts(item, position++), out);
  }
  release_held(out);
  const std::string_view status =
      response["status"].string().value_or(type == "response.completed" ? "completed" : "incomplete");
  const auto stop =
      responses_stop_reason(status, calls_.saw_tool_use(), response["incomplete_details"]["reason"].string());
  calls_.flush_held(writer_, out);
  writer_.finish_message(out, stop, usage_with_searches(response["usage"]));
  log::debug("[Claude/Responses] >>> Anthropic SSE: message_delta");
  log::debug("[Claude/Responses] >>> Anthropic SSE: message_stop");
}

Json ResponsesToAnthropicStream::usage_with_searches(JsonView usage) const {
  JsonObject anthropic = responses_usage_to_anthropic(usage.get());
  if (search_.requests() > 0)
    anthropic["server_tool_use"] = JsonObject{{"web_search_requests", search_.requests()}};
  return anthropic;
}

// A search beyond the client's max_uses ends the message there; the rest of the upstream is not used.
void ResponsesToAnthropicStream::close_beyond_limit(std::string& out) {
  search_.close_after_limit(writer_, out);
  if (writer_.has_open_blocks()) {
    fail_conversion(
        out,
        "Responses upstream started a web search beyond max_uses while another content block was incomplete",
        "stream_truncated");
    return;
  }
  JsonObject usage{{"input_tokens", 0},
                   {"output_tokens", 0},
                   {"server_tool_use", JsonObject{{"web_search_requests", search_.requests()}}}};
  writer_.finish_message(out, calls_.saw_tool_use() ? "tool_use" : "end_turn", std::move(usage));
}

void ResponsesToAnthropicStream::convert_end(std::string& out) {
  if (writer_.ended()) return;
  if (body_.is_document()) {
    const auto parsed = parse_json(body_.take_document());
    if (!parsed) {
      fail_conversion(out, fmt::format("Invalid JSON response from Responses upstream: {}", parsed.error()),
                      "response_parse_error");
      return;
    }
    final_message_events(*parsed, writer_, out);
    return;
  }
  // A last event without its blank line still counts.
  if (body_.decided() && reader_.has_pending()) convert("\n\n", out);
  if (writer_.ended()) return;
  // A stream that ends before its last event is a broken answer, whatever it carried. A hosted search's
  // results come with the last event alone, so that one announced is still awaited: the stream was cut
  // short of it, as the ordering stage says of a result it still waits for.
  fail_conversion(out, "Responses upstream stream ended before a terminal event", "stream_truncated",
                  search_.any_calls());
}

void final_message_events(const Json& response, std::string& out) {
  AnthropicEventWriter writer;
  final_message_events(response, writer, out);
}

void final_message_events(const Json& response, AnthropicEventWriter& writer, std::string& out) {
  auto message = responses_to_anthropic_response(response);
  if (!message) {
    // Worded as the proxy words a failed conversion, and typed as one: the whole answer the stream stands
    // for could not be converted.
    writer.fail(out, fmt::format("格式转换错误: {}", message.error().message), "response_transform_error",
                true);
    return;
  }
  anthropic_message_events(*message, writer, out);
}

}  // namespace quilvane
