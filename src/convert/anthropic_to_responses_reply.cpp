/*
 * Turns an Anthropic Messages answer into a Responses response object. A whole message is walked
 * block by block: texts gather until a tool call, a thinking block or the end closes them into one
 * message item, so the output keeps the order of the blocks. An answer that came as event stream
 * text is first replayed, event by event, into a shared state from which one message of the same
 * shape is rebuilt. Error envelopes, error events and streams cut short come back as failures, not
 * as partial answers.
 */
#include "convert/anthropic_to_responses_reply.h"

#include <map>

#include "base/canonical_json.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "convert/anthropic_content_parts.h"
#include "convert/chat_to_responses_reply.h"
#include "convert/responses_reply_parts.h"
#include "convert/sse.h"

namespace quilvane {
namespace {

// A count that is absent or does not read as an unsigned integer adds nothing.
std::uint64_t count(JsonView value) { return value.u64().value_or(0); }

// Holds the output items made so far and the texts still waiting for a message item. `response_id`
// is a reference, so the id string must outlive the assembly.
struct MessageAssembly {
  const std::string& response_id;
  JsonArray output;
  JsonArray pending_parts;

  void flush() {
    // Callers flush freely: with no text waiting, two tool calls in a row get no empty message
    // between them.
    if (pending_parts.empty()) return;
    // The id takes its number from the items already in the output, so it is unique within one
    // response: with `resp_1` and two items before it, `resp_1_msg_2`. The exchange leaves the
    // list empty for the next run of texts.
    output.push_back(JsonObject{{"id", fmt::format("{}_msg_{}", response_id, output.size())},
                                {"type", "message"},
                                {"status", "completed"},
                                {"role", "assistant"},
                                {"content", std::exchange(pending_parts, {})}});
  }
};

// A null "error" counts as absent: a good message that carries one is no error envelope.
bool is_error_envelope(JsonView message) {
  return message["type"] == "error" || message["error"].has_value();
}

}  // namespace

// `msg_1` becomes `resp_msg_1`, and `resp_1` stays as it is. A missing or empty id gets a fixed
// one, so such answers share it.
std::string responses_id_from_anthropic_id(JsonView id) {
  auto text = id.string();
  if (!text || text->empty()) return "resp_quilvane";
  return text->starts_with("resp_") ? std::string(*text) : "resp_" + std::string(*text);
}

ResponsesStatus anthropic_stop_reason_to_status(std::optional<std::string_view> stop_reason) {
  if (stop_reason == "pause_turn")
    log::warn("[Codex] Received unexpected Anthropic stop_reason=pause_turn, treating it as completed");
  // An answer that gives no stop reason counts as completed; any other reason, `pause_turn`
  // included, goes through the shared table.
  if (!stop_reason) return responses_status(AnswerEnd::Completed);
  return responses_status(answer_end_of_reason(ApiFormat::Anthropic, *stop_reason));
}

// Anthropic counts cached tokens apart from `input_tokens`, while Responses counts them within it,
// so the three are added. With 10 input, 100 read from the cache, 5 written to it and 20 output,
// the result is 115 input and 135 total.
Json anthropic_usage_to_responses_usage(JsonView usage) {
  if (!usage.is_object()) {
    return JsonObject{{"input_tokens", 0},
                      {"output_tokens", 0},
                      {"total_tokens", 0},
                      {"output_tokens_details", JsonObject{{"reasoning_tokens", 0}}}};
  }
  const std::uint64_t cache_read = count(usage["cache_read_input_tokens"]);
  const std::uint64_t cache_creation = count(usage["cache_creation_input_tokens"]);
  // The counts come from upstream, so the sums saturate: an absurd value stays at the maximum
  // instead of wrapping round to a small one.
  const std::uint64_t input =
      saturating_add(saturating_add(count(usage["input_tokens"]), cache_read), cache_creation);
  const std::uint64_t output = count(usage["output_tokens"]);
  JsonObject result{
      {"input_tokens", input},
      {"output_tokens", output},
      {"total_tokens", saturating_add(input, output)},
      {"output_tokens_details",
       JsonObject{{"reasoning_tokens", count(usage["output_tokens_details"]["thinking_tokens"])}}}};
  // Both details are written once either is above zero; without any cache use the member is left
  // out.
  if (cache_read || cache_creation)
    result["input_tokens_details"] =
        JsonObject{{"cached_tokens", cache_read}, {"cache_write_tokens", cache_creation}};
  if (cache_creation) result["cache_creation_input_tokens"] = cache_creation;
  return result;
}

// The block travels in `encrypted_content` in its encoded form, so that a later request can hand
// it back. No encoding means no item, while a block without readable thinking still gives an item,
// with an empty summary.
std::optional<Json> reasoning_item_from_thinking(std::string_view item_id, JsonView block) {
  auto replay = encode_thinking_replay(block);
  if (!replay) return std::nullopt;
  JsonArray summary;
  if (auto thinking = block["thinking"].string(); thinking && !thinking->empty())
    summary.push_back(JsonObject{{"type", "summary_text"}, {"text", *thinking}});
  return Json(JsonObject{{"id", item_id},
                         {"type", "reasoning"},
                         {"summary", std::move(summary)},
                         {"encrypted_content", *replay}});
}

ConvertResult<Json> anthropic_to_responses_response(const Json& message, const ToolKindMap& tools) {
  JsonView view(message);
  if (view.is_object() && is_error_envelope(view)) {
    // The details lie under `error`, or in the message itself when only its type says error.
    // `{"type":"error","message":"busy"}` fails with "Anthropic upstream error: busy".
    JsonView error = view["error"].has_value() ? view["error"] : view;
    std::string text = error.is_object() && error["message"].is_string()
                           ? std::string(error["message"].text())
                       : error.is_string() ? std::string(error.text())
                                           : std::string("Anthropic upstream returned an error envelope");
    std::string_view type = error.is_object() && error["type"].is_string() ? error["type"].text() : "error";
    return fail_transform("Anthropic upstream {}: {}", type, text);
  }
  const std::string id = responses_id_from_anthropic_id(view["id"]);
  MessageAssembly assembly{id, {}, {}};
  for (const Json& element : view["content"].items()) {
    JsonView block(element);
    auto type = block["type"].string();
    // A block without a type, or of a type not handled below, is dropped without a flush, so the
    // texts on either side of it end up in one message.
    if (!type) continue;
    if (*type == "text") {
      if (auto text = block["text"].string())
        assembly.pending_parts.push_back(
            JsonObject{{"type", "output_text"}, {"text", *text}, {"annotations", JsonArray{}}});
    } else if (*type == "tool_use") {
      // Texts met before the call must become an item first, or they would land after it.
      assembly.flush();
      const std::string call_id(block["id"].text());
      const std::string_view name = block["name"].text();
      Json input = block["input"].exists() ? block["input"].copy() : Json(JsonObject{});
      // Responses carries the arguments as a string of JSON, not as an object; a call without
      // input gets `{}`.
      const std::string arguments = to_canonical_json(drop_empty_read_pages(name, std::move(input)));
      assembly.output.push_back(tool_call_item_for_name(tool_call_item_id(call_id, name, tools), "completed",
                                                        call_id, name, arguments, std::nullopt, tools));
    } else if (*type == "thinking" || *type == "redacted_thinking") {
      // The flush must precede the id, which is numbered by the output's size. It happens even if
      // the block yields no item, so the texts around it stay two messages.
      assembly.flush();
      if (auto item =
              reasoning_item_from_thinking(fmt::format("rs_{}_{}", id, assembly.output.size()), block))
        assembly.output.push_back(std::move(*item));
    }
  }
  // Texts after the last tool call or thinking block are still waiting here.
  assembly.flush();
  const ResponsesStatus status = anthropic_stop_reason_to_status(view["stop_reason"].string());
  JsonObject response{{"id", id},
                      {"object", "response"},
                      {"created_at", 0},
                      {"status", status.status},
                      {"model", view["model"].text()},
                      {"output", std::move(assembly.output)},
                      {"usage", anthropic_usage_to_responses_usage(view["usage"])}};
  if (status.incomplete_reason)
    response["incomplete_details"] = JsonObject{{"reason", *status.incomplete_reason}};
  return Json(std::move(response));
}

namespace {

// What the events have told so far. Blocks are keyed by their index in an ordered map, so the
// content comes out in index order even when events of several blocks interleave. Tool input stays
// raw text in `partial_json` until its block stops.
struct AnthropicSseAggregation {
  std::optional<Json> message;
  std::map<std::uint64_t, Json> blocks;
  std::map<std::uint64_t, std::string> partial_json;
  std::optional<std::string> stop_reason;
  std::optional<JsonObject> delta_usage;
  bool saw_message_stop = false;
};

// Adds to a text member, starting from empty when it is missing; a block that is no object yet
// becomes one.
void append_block_text(Json& block, std::string_view key, std::string_view text) {
  if (!block.is_object()) block = JsonObject{};
  Json& slot = block.get_object()[key];
  std::string joined(JsonView(slot).text());
  slot = joined.append(text);
}

// Takes one event's lines into the state. Events without data, with unreadable JSON or of an
// unknown type are skipped; error events and those of another format end the aggregation.
ConvertResult<void> aggregate_event(std::string_view block, AnthropicSseAggregation& state) {
  std::string data;
  std::optional<std::string> name;
  bool first = true;
  for (std::string_view line : split(block, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto rest = strip_sse_field_prefix(line, "data")) {
      // Several data lines of one event form one payload, joined by line breaks as the SSE
      // standard has it.
      if (!first) data += '\n';
      data += *rest;
      first = false;
    } else if (auto value = strip_sse_field_prefix(line, "event")) {
      name = std::string(trim(*value));
    }
  }
  const std::string_view trimmed = trim(data);
  if (trimmed.empty() || trimmed == "[DONE]") return {};
  auto parsed = parse_json(trimmed);
  if (!parsed) return {};
  JsonView event(*parsed);
  // Where the answer ends, and whether an event is an error or another format's, is the table's.
  const StreamEventReading reading = read_stream_event(ApiFormat::Anthropic, name, event);
  if (reading.role == EventRole::Error)
    return fail_transform("anthropic SSE error event: {}",
                          event["error"]["message"].string().value_or("upstream anthropic SSE error"));
  if (reading.role == EventRole::Foreign)
    return fail_transform("anthropic SSE aggregation: an event of the {} format",
                          api_format_display_name(reading.foreign.value_or(ApiFormat::Anthropic)));
  // Noted before the type check below, which returns early for an event without a type string.
  if (reading.role == EventRole::Terminal) state.saw_message_stop = true;
  auto type = event["type"].string();
  if (!event.is_object() || !type) return {};
  auto index = event["index"].u64();
  if (*type == "message_start") {
    if (event["message"].is_object()) state.message = event["message"].copy();
  } else if (*type == "content_block_start" && index) {
    JsonView block = event["content_block"];
    // Without a usable block object the record is a text block, so that the deltas that follow
    // have a typed block to land in.
    Json recorded = JsonObject{{"type", "text"}};
    if (block.is_object()) {
      recorded = block.copy();
    } else if (block.exists()) {
      log::warn(
          "Anthropic upstream sent a non-object content_block at index {}; recovering it as a text block",
          *index);
    }
    state.blocks[*index] = std::move(recorded);
    state.partial_json.try_emplace(*index);
  } else if (*type == "content_block_delta" && index) {
    JsonView delta = event["delta"];
    const std::string_view delta_type = delta["type"].text();
    if (delta_type == "text_delta" && delta["text"].is_string()) {
      append_block_text(state.blocks[*index], "text", delta["text"].text());
    } else if (delta_type == "thinking_delta" && delta["thinking"].is_string()) {
      append_block_text(state.blocks[*index], "thinking", delta["thinking"].text());
    } else if (delta_type == "signature_delta" && delta["signature"].is_string()) {
      Json& recorded = state.blocks[*index];
      if (!recorded.is_object()) recorded = JsonObject{};
      // A signature replaces the one before it, unlike text and thinking, which grow.
      recorded.get_object()["signature"] = delta["signature"].text();
    } else if (delta_type == "input_json_delta" && delta["partial_json"].is_string()) {
      // A fragment such as `{"path":` is no JSON by itself, so fragments are only joined here and
      // parsed when the block stops.
      state.partial_json[*index] += delta["partial_json"].text();
    }
  } else if (*type == "content_block_stop" && index) {
    auto partial = state.partial_json.find(*index);
    // With no fragments, the input given at the block's start stands. Fragments that do not parse
    // together give an empty object.
    if (partial != state.partial_json.end() && !is_blank(partial->second)) {
      auto input = parse_json(partial->second);
      auto block = state.blocks.find(*index);
      if (block != state.blocks.end() && block->second.is_object())
        block->second.get_object()["input"] = input ? std::move(*input) : Json(JsonObject{});
    }
  } else if (*type == "message_delta") {
    if (auto stop = event["delta"]["stop_reason"].string()) state.stop_reason = std::string(*stop);
    if (const JsonObject* usage = event["usage"].object()) {
      if (!state.delta_usage) state.delta_usage.emplace();
      // Merged key by key: a later event overrides the counts it names and leaves the others.
      for (const auto& entry : *usage) (*state.delta_usage)[entry.key()] = entry.value();
    }
  }
  return {};
}

}  // namespace

ConvertResult<Json> aggregate_anthropic_sse(std::string_view text) {
  AnthropicSseAggregation state;
  std::string buffer, tail;
  append_sse_chunk(buffer, tail, text);
  // No further chunk will come, so what the splitter held back in `tail` is added now.
  buffer += pending_character(tail);
  while (auto block = take_next_sse_event(buffer)) TRY(aggregate_event(*block, state));
  // The last event may lack the blank line that ends an event, and still counts.
  if (!is_blank(buffer)) TRY(aggregate_event(buffer, state));
  if (!state.message) return fail_transform("anthropic SSE aggregation: missing message_start event");
  // A stream cut before its last event is a broken answer, whatever it carried.
  if (!state.saw_message_stop) return fail_transform("{}", stream_cut_text(ApiFormat::Anthropic));
  // The state only takes a message that is an object, so this access holds.
  JsonObject& message = state.message->get_object();
  JsonArray content;
  // Indexes 0 and 2 give an array of two: gaps close up. The array replaces any content the
  // opening message carried.
  for (auto& [index, block] : state.blocks) content.push_back(std::move(block));
  message["content"] = std::move(content);
  if (state.stop_reason) message["stop_reason"] = *state.stop_reason;
  if (state.delta_usage) {
    JsonObject& usage = ensure_object(message["usage"]);
    for (const auto& entry : *state.delta_usage) {
      // message_delta often reports 0 for counts that only message_start knew.
      const bool zero = entry.value().is_number() && JsonView(entry.value()).u64() == 0u;
      const bool known = member(usage, entry.key()).u64().value_or(0) > 0;
      // With 25 input tokens known from the start, a later 0 leaves 25 and a later 30 replaces it.
      if (zero && known) continue;
      usage[entry.key()] = entry.value();
    }
  }
  return Json(std::move(*state.message));
}

}  // namespace quilvane
