/*
 * Turns an upstream's event stream into one finished result: a Chat Completions object, a
 * Responses object, or Anthropic event text. The two aggregate functions take the whole body, fold
 * its blocks one by one into a state that lives for that call, and build the answer from it. The
 * third is a coroutine that passes each chunk, as it arrives, to a converter and to a reader that
 * watches for the upstream's end. A stream that stops before its closing event becomes a failure,
 * not a partial answer.
 */
#include "proxy/handlers/sse_aggregation.h"

#include <map>

#include "base/crypto.h"
#include "base/text.h"
#include "convert/codex_chat_common.h"
#include "convert/responses_to_anthropic_stream.h"
#include "convert/sse.h"
#include "convert/stream_events.h"
#include "proxy/handlers/reply_usage.h"

namespace quilvane::proxy {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

/// A complete block must parse; the last one, which lacks its blank line, may be cut and is then ignored.
enum class Mode { Strict, Lenient };

// Null, an empty string and a zero of any number type count as not given, so a later chunk can
// still supply the field.
bool is_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (const auto* text = value.if_string()) return !text->empty();
  if (value.is_int64()) return value.get_int64() != 0;
  if (value.is_uint64()) return value.get_uint64() != 0;
  if (value.is_double()) return value.get_double() != 0;
  return true;
}

// Takes the value itself when it is text, else its "message". Empty text counts as none, so the
// caller goes on to the next place.
std::optional<std::string> sse_error_text(JsonView value) {
  if (auto text = value.string(); text && !text->empty()) return std::string(*text);
  if (auto text = value["message"].string(); value.is_object() && text && !text->empty())
    return std::string(*text);
  return std::nullopt;
}

/// An error event, in the upstream's words where it has them: the upstream failed the answer, as the relay
/// tells a streaming client.
ProxyError error_event_failure(JsonView value,
                               std::string_view fallback = "upstream error event in SSE stream") {
  std::optional<std::string> text;
  // The first place with text wins, so an event whose "error" has the message "busy" gives "busy"
  // even if the event has a "message" of its own.
  for (const JsonView place : {value["response"]["error"], value["error"], value})
    if (!text && place.exists()) text = sse_error_text(place);
  return stream_error_failure(text.value_or(std::string(fallback)));
}

ProxyError foreign_event_failure(ApiFormat format, const StreamEventReading& reading) {
  return ProxyError::transform(fmt::format("the {} upstream sent an event of the {} format",
                                           api_format_display_name(format),
                                           api_format_display_name(reading.foreign.value_or(format))));
}

/// Feeds every block of the body to `apply`, the final unterminated one leniently.
template <class Apply>
Result<void, ProxyError> read_blocks(std::string_view body, Apply apply) {
  while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  SseReader reader;
  reader.append(body);
  while (const auto block = reader.next()) TRY(apply(*block, Mode::Strict));
  // The rest is passed on even when it is empty, so `apply` must accept a block without data.
  return apply(reader.rest(), Mode::Lenient);
}

// What one chat stream has given so far. The id, created and model stay null until a chunk gives
// them. The map brings the tool calls out by index, in whatever order their pieces came.
struct ChatState {
  Json id, created, model;
  std::optional<Json> usage, finish_reason;
  std::string content, reasoning;
  std::map<std::uint64_t, JsonObject> tool_calls;
  bool saw_choice = false;
  /// The stream's last event came: a choice's finish, or "[DONE]".
  bool ended = false;
};

// merge_tool_call_delta relies on this shape: it opens "function" as an object and "arguments" as
// a string without testing either.
JsonObject new_tool_call_accumulator() {
  return JsonObject{
      {"id", ""}, {"type", "function"}, {"function", JsonObject{{"name", ""}, {"arguments", ""}}}};
}

// Id and name replace what was there, while arguments are appended, so the pieces "[1," and "2]"
// become "[1,2]". A delta that is no object still opens an entry, which aggregate_chat_sse drops
// if it stays blank.
void merge_tool_call_delta(std::map<std::uint64_t, JsonObject>& calls, JsonView delta,
                           std::uint64_t fallback) {
  const std::uint64_t index = delta.is_object() ? delta["index"].u64().value_or(fallback) : fallback;
  auto [entry, added] = calls.try_emplace(index);
  if (added) entry->second = new_tool_call_accumulator();
  JsonObject& call = entry->second;
  if (!delta.is_object()) return;
  if (auto id = delta["id"].string(); id && !id->empty()) call["id"] = *id;
  const JsonView function = delta["function"];
  if (!function.is_object()) return;
  JsonObject& target = call["function"].as_object();
  if (auto name = function["name"].string(); name && !name->empty()) target["name"] = *name;
  const JsonView arguments = function["arguments"];
  std::string text(target["arguments"].as_string());
  if (auto piece = arguments.string()) {
    text += *piece;
  } else if (arguments.is_object() || arguments.is_array()) {
    // Arguments that come as JSON instead of text are written out as text, since the finished call
    // carries a string.
    append_json(text, *arguments.get());
  } else {
    return;
  }
  target["arguments"] = text;
}

void apply_chat_choice(ChatState& state, JsonView choice) {
  state.saw_choice = true;
  if (!choice.is_object()) return;
  // The first finish reason is kept; later ones do not replace it.
  if (!state.finish_reason && choice["finish_reason"].has_value())
    state.finish_reason = choice["finish_reason"].copy();
  JsonView source;
  // A delta with content wins even over a message beside it. An empty one gives way to the message
  // and is used only when there is none.
  if (const auto* delta = choice["delta"].object(); delta && !delta->empty()) {
    source = choice["delta"];
  } else if (choice["message"].exists()) {
    source = choice["message"];
    // A message holds the whole answer, not a piece of it, so what the deltas built is dropped;
    // appending would repeat the text.
    state.content.clear();
    state.reasoning.clear();
    state.tool_calls.clear();
  } else if (choice["delta"].exists()) {
    source = choice["delta"];
  } else {
    return;
  }
  if (source.is_object()) {
    const JsonView content = source["content"];
    if (auto text = content.string()) {
      state.content += *text;
    } else if (content.is_array()) {
      // The parts are joined without a separator, and those with neither text nor a refusal are
      // skipped.
      for (const Json& part : content.items()) {
        const JsonView piece(part);
        if (!piece.is_object()) continue;
        if (auto text = piece["text"].string()) {
          state.content += *text;
        } else if (auto refusal = piece["refusal"].string()) {
          state.content += *refusal;
        }
      }
    }
    if (auto refusal = source["refusal"].string()) state.content += *refusal;
  }
  if (auto reasoning = reasoning_text_of_message(source)) state.reasoning += *reasoning;
  if (!source.is_object()) return;
  if (source["tool_calls"].is_array()) {
    // The position stands in for a missing index, so two calls without one in the same delta
    // become 0 and 1 instead of running together.
    std::uint64_t position = 0;
    for (const Json& delta : source["tool_calls"].items())
      merge_tool_call_delta(state.tool_calls, JsonView(delta), position++);
  } else if (source["function_call"].has_value()) {
    const JsonView call = source["function_call"];
    // The older single-call form is wrapped as a tool call at index 0, so its pieces from several
    // chunks meet in one entry. A missing id becomes "", which the merge ignores.
    Json delta = JsonObject{{"index", 0},
                            {"id", std::string(call["id"].string().value_or(""))},
                            {"type", "function"},
                            {"function", call.copy()}};
    merge_tool_call_delta(state.tool_calls, JsonView(delta), 0);
  }
}

Result<void, ProxyError> apply_chat_sse_event(ChatState& state, std::string_view block, Mode mode) {
  const SseFields fields = read_sse_fields(block);
  if (!fields.data) return {};
  const std::string_view data = *fields.data;
  if (trim(data).empty()) return {};
  // Tested before the parse, because "[DONE]" is not JSON and would fail a complete block.
  if (trim(data) == "[DONE]") {
    if (read_done_marker(ApiFormat::OpenAiChat).role == EventRole::Terminal) state.ended = true;
    return {};
  }
  auto parsed = parse_event_json(data);
  if (!parsed) {
    if (mode == Mode::Lenient) return {};
    return fail(ProxyError::transform(fmt::format("Failed to parse upstream SSE chunk: {}", parsed.error())));
  }
  const JsonView value(*parsed);
  const bool error_named = fields.event && equals_ignore_case(*fields.event, "error");
  const StreamEventReading reading = read_stream_event(ApiFormat::OpenAiChat, std::nullopt, value);
  // Errors are settled before any field is read, so a failing chunk adds nothing to the state. The
  // event name alone is enough, whatever the data looks like.
  if (error_named || reading.role == EventRole::Error) return fail(error_event_failure(value));
  if (reading.role == EventRole::Foreign) return fail(foreign_event_failure(ApiFormat::OpenAiChat, reading));
  if (reading.role == EventRole::Terminal) state.ended = true;
  if (!value.is_object()) return {};
  // The first usable value of each of these fields is kept, whereas the usage below is replaced by
  // each later one.
  for (auto [key, target] :
       {std::pair{"id", &state.id}, {"created", &state.created}, {"model", &state.model}}) {
    if (target->is_null() && value[key].exists() && is_truthy(*value[key].get())) *target = value[key].copy();
  }
  if (value["usage"].has_value()) state.usage = value["usage"].copy();
  if (!value["choices"].is_array()) return {};
  for (const Json& element : value["choices"].items()) {
    const JsonView choice(element);
    const JsonView index = choice["index"];
    // A choice without a usable index counts as the first. Only one choice per chunk enters the
    // answer; one with index 1 is skipped.
    const bool first = !choice.is_object() || !index.exists() || !index.u64() || *index.u64() == 0;
    if (!first) continue;
    apply_chat_choice(state, choice);
    break;
  }
  return {};
}

struct ResponsesState {
  /// The response of the stream's last event, completed or incomplete.
  std::optional<Json> completed;
  // Finished items in order of arrival. When there are any, they replace the "output" of the
  // closing event's response.
  JsonArray output;
};

Result<void, ProxyError> apply_responses_sse_event(ResponsesState& state, std::string_view block, Mode mode) {
  // Once the closing event has come, a leftover piece cannot change the answer. Before that the
  // unterminated block is still read, since it may be the closing event itself.
  if (mode == Mode::Lenient && state.completed) return {};
  const SseFields fields = read_sse_fields(block);
  if (!fields.data || trim(*fields.data) == "[DONE]") return {};
  auto parsed = parse_event_json(*fields.data);
  if (!parsed) {
    if (mode == Mode::Lenient) return {};
    return fail(ProxyError::transform(fmt::format("Failed to parse upstream SSE event: {}", parsed.error())));
  }
  const JsonView value(*parsed);
  // An event is named by its "event:" line, else by its data's type, as the table reads it.
  const auto reading = read_stream_event(ApiFormat::OpenAiResponses, fields.event, value);
  const std::string_view event =
      fields.event && !fields.event->empty() ? *fields.event : value["type"].text();
  if (reading.role == EventRole::Error)
    return fail(error_event_failure(value, event == "response.failed"
                                               ? "response.failed event received"
                                               : "upstream error event in SSE stream"));
  if (reading.role == EventRole::Foreign)
    return fail(foreign_event_failure(ApiFormat::OpenAiResponses, reading));
  if (reading.role == EventRole::Terminal) {
    // Without a "response" the event itself is taken as one. `value` is a view of `parsed`, so it
    // must not be read after this move.
    state.completed = value["response"].exists() ? value["response"].copy() : std::move(*parsed);
  } else if (event == "response.output_item.done") {
    if (value["item"].exists()) state.output.push_back(value["item"].copy());
  }
  return {};
}

}  // namespace

ProxyError stream_cut_failure(ApiFormat format) {
  return ProxyError::forward_failed(fmt::format("上游流在结束事件之前结束: {}", stream_cut_text(format)))
      .told_as(Told::ProxyStreamCut);
}

ProxyError stream_error_failure(std::string_view why) {
  return ProxyError::forward_failed(fmt::format("上游流报错: {}", why));
}

Result<Json, ProxyError> aggregate_chat_sse(std::string_view body) {
  ChatState state;
  TRY(read_blocks(
      body, [&](std::string_view block, Mode mode) { return apply_chat_sse_event(state, block, mode); }));
  // Tested before the end, so a body holding only "[DONE]" is reported as having no choices, not
  // as cut short.
  if (!state.saw_choice) return fail(ProxyError::transform("No chat completion choices in upstream SSE"));
  if (!state.ended) return fail(stream_cut_failure(ApiFormat::OpenAiChat));

  JsonArray tool_calls;
  for (auto& [index, call] : state.tool_calls) {
    JsonObject& function = call["function"].as_object();
    const auto id = member(call, "id").string();
    const auto name = member(function, "name").string();
    const auto arguments = member(function, "arguments").string();
    // A call that never got an id, a name or arguments is left out. With any one of them it is
    // kept and the gaps are filled: index 2 without an id becomes "tool_call_2".
    if ((!id || id->empty()) && (!name || name->empty()) && (!arguments || arguments->empty())) continue;
    if (!id || id->empty()) call["id"] = fmt::format("tool_call_{}", index);
    if (!name || name->empty()) function["name"] = "unknown_tool";
    tool_calls.push_back(std::move(call));
  }
  JsonObject message{{"role", "assistant"}, {"content", state.content}};
  if (!state.reasoning.empty()) message["reasoning_content"] = state.reasoning;
  if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);

  JsonObject completion;
  // Only the id is made up when missing; created and model go out as null if no chunk gave them.
  completion["id"] = is_truthy(state.id) ? std::move(state.id) : Json(new_uuid());
  completion["object"] = "chat.completion";
  completion["created"] = std::move(state.created);
  completion["model"] = std::move(state.model);
  // The finish reason is null when the stream ended by "[DONE]" without a choice naming one.
  completion["choices"] = JsonArray{JsonObject{{"index", 0},
                                               {"message", std::move(message)},
                                               {"finish_reason", state.finish_reason.value_or(nullptr)}}};
  if (state.usage) completion["usage"] = std::move(*state.usage);
  return Json(std::move(completion));
}

Result<Json, ProxyError> aggregate_responses_sse(std::string_view body) {
  ResponsesState state;
  TRY(read_blocks(body, [&](std::string_view block, Mode mode) {
    return apply_responses_sse_event(state, block, mode);
  }));
  if (!state.completed) return fail(stream_cut_failure(ApiFormat::OpenAiResponses));
  // With no items collected, the response goes out just as the closing event gave it; it has to be
  // an object only when items must be put into it.
  if (state.output.empty()) return std::move(*state.completed);
  auto* response = state.completed->if_object();
  if (!response) return fail(ProxyError::transform("response.completed payload is not an object"));
  (*response)["output"] = std::move(state.output);
  return std::move(*state.completed);
}

// The body is held by reference across the waits, so it must outlive the task.
Task<Result<std::string, ProxyError>> collect_responses_sse_as_anthropic_text(
    net::BodyReader& body, std::optional<std::string> web_search_tool, std::optional<std::uint64_t> max_uses,
    std::size_t limit) {
  ResponsesToAnthropicStream converter(std::move(web_search_tool), max_uses);
  // The upstream's own events, watched for their end: one that stops short of it is no answer.
  StreamUsageReader upstream(ClientFormat::Responses);
  std::string events;
  std::size_t read = 0;
  while (!converter.error()) {
    auto chunk = co_await body.next();
    if (!chunk) {
      converter.fail(chunk.error().text, events);
      break;
    }
    if (!*chunk) {
      converter.finish(events);
      // Finishing reads a last block that lacks its blank line, so this must come before the
      // ending is tested; a closing event there would otherwise be missed.
      upstream.finish();
      // The converter's own words for what went wrong come first; else the upstream's events say it.
      if (!converter.error() && upstream.ending() == StreamEnding::Open)
        co_return fail(stream_cut_failure(ApiFormat::OpenAiResponses));
      break;
    }
    read += (*chunk)->size();
    // Tested before the chunk is passed on, and exactly `limit` bytes still pass. The count is of
    // upstream bytes, not of the text written.
    if (read > limit) co_return fail(ProxyError::too_large(limit));
    // Fed before the converter, so an error event in this chunk is known even if the converter
    // ends the message on it.
    upstream.feed(**chunk);
    converter.feed(**chunk, events);
    // A message ended early (a search beyond the limit) needs no more of the upstream.
    if (converter.ended()) {
      // The upstream's end is not tested on this path, since stopping early can leave its stream
      // open. An error already seen still fails the answer below.
      converter.finish(events);
      break;
    }
  }
  // A conversion that failed by itself leaves nothing of what it wrote.
  if (converter.error())
    co_return fail(ProxyError::forward_failed(
        fmt::format("Failed to transform upstream Responses SSE: {}", *converter.error())));
  // An error event from the upstream ends the answer as a failure, whatever the converter made of it.
  if (upstream.ending() == StreamEnding::Failed) co_return fail(stream_error_failure(upstream.failure()));
  // The valid prefix is as long as the text when all of it is UTF-8; otherwise its length is the
  // offset of the first bad byte.
  if (const std::size_t valid = valid_utf8_prefix(events); valid != events.size())
    co_return fail(ProxyError::transform(
        fmt::format("Transformed Anthropic SSE was not valid UTF-8: invalid byte at offset {}", valid)));
  co_return events;
}

}  // namespace quilvane::proxy
