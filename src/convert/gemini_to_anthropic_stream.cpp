#include "convert/gemini_to_anthropic_stream.h"

#include "base/log.h"
#include "base/text.h"
#include "convert/stream_events.h"

namespace quilvane {
namespace {

// A call without an id continues the call before it only when it is plainly the same call, with the same
// name and the arguments seen so far, or more of them.
bool continues(const GeminiShadowToolCall& earlier, const GeminiShadowToolCall& later) {
  if (earlier.name != later.name) return false;
  if (earlier.args == later.args) return true;
  const JsonObject* before = earlier.args.if_object();
  const JsonObject* after = later.args.if_object();
  if (!before || !after) return false;
  for (const auto& member : *before) {
    const Json* value = after->if_contains(member.key());
    if (!value || *value != member.value()) return false;
  }
  return true;
}

void take_place(GeminiShadowToolCall& old, GeminiShadowToolCall call) {
  if (!call.id || call.id->empty())
    call.id = old.id && !old.id->empty() ? old.id : synth_gemini_tool_call_id();
  if (!call.thought_signature) call.thought_signature = old.thought_signature;
  old = std::move(call);
}

std::optional<std::string> last_text_thought_signature(const JsonArray& parts) {
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
    const JsonView view(*part);
    if (!view.is_object() || !view["text"].exists() || view["functionCall"].exists()) continue;
    const JsonView signature =
        view["thoughtSignature"].exists() ? view["thoughtSignature"] : view["thought_signature"];
    if (const auto text = signature.string()) return std::string(*text);
  }
  return std::nullopt;
}

}  // namespace

std::string_view GeminiStreamText::delta_of(std::string_view chunk_text) {
  cumulative_ = chunk_text.size() >= text_.size() && chunk_text.starts_with(text_);
  return cumulative_ ? chunk_text.substr(text_.size()) : chunk_text;
}

void GeminiStreamText::accept(std::string_view chunk_text, std::string_view delta) {
  if (cumulative_) {
    text_.assign(chunk_text);
  } else {
    text_.append(delta);
  }
}

void GeminiStreamToolCalls::merge(std::vector<GeminiShadowToolCall> calls) {
  for (std::size_t position = 0; position < calls.size(); ++position) {
    GeminiShadowToolCall& call = calls[position];
    GeminiShadowToolCall* at_position = position < calls_.size() ? &calls_[position] : nullptr;
    const bool synthetic_there = at_position && at_position->id && is_synthetic_tool_id(*at_position->id);
    if (call.id && !call.id->empty()) {
      const auto same = std::ranges::find(calls_, call.id, &GeminiShadowToolCall::id);
      if (same != calls_.end()) {
        take_place(*same, std::move(call));
      } else if (synthetic_there && continues(*at_position, call)) {
        take_place(*at_position, std::move(call));
      } else {
        calls_.push_back(std::move(call));
      }
    } else if (synthetic_there && continues(*at_position, call)) {
      take_place(*at_position, std::move(call));
    } else {
      call.id = synth_gemini_tool_call_id();
      calls_.push_back(std::move(call));
    }
  }
}

std::string_view gemini_stop_reason(const std::optional<std::string>& finish_reason, bool has_tool_calls,
                                    bool blocked) {
  if (blocked) return anthropic_stop_reason(AnswerEnd::Refusal);
  const AnswerEnd end =
      finish_reason ? answer_end_of_reason(ApiFormat::GeminiNative, *finish_reason) : AnswerEnd::Completed;
  return anthropic_stop_reason(end == AnswerEnd::Completed && has_tool_calls ? AnswerEnd::ToolUse : end);
}

void GeminiToAnthropicStream::feed(std::string_view bytes, std::string& out) {
  if (writer_.ended()) return;
  body_.feed(bytes, reader_);
  if (body_.is_document()) return;
  while (const auto block = reader_.next()) {
    const SseFields fields = read_sse_fields(*block);
    if (!fields.data || trim(*fields.data) == "[DONE]") continue;
    const auto chunk = parse_event_json(*fields.data);
    if (!chunk) continue;
    handle_chunk(*chunk, out);
    if (writer_.ended()) return;
    // The answer ends at the chunk the table reads as Gemini's last (its finish reason), however long the
    // upstream keeps its body open after it, once every candidate has finished and the counts came whole:
    // in that chunk or in one of their own after it.
    if (read_stream_event(ApiFormat::GeminiNative, fields.event, *chunk).role == EventRole::Terminal)
      end_read_ = true;
    note_candidates_and_counts(*chunk);
    if (end_read_ && counts_whole_ && (candidates_seen_ & ~candidates_finished_) == 0) {
      complete(out);
      return;
    }
  }
}

void GeminiToAnthropicStream::note_candidates_and_counts(JsonView chunk) {
  for (const Json& element : chunk["candidates"].items()) {
    const JsonView candidate(element);
    const std::uint64_t bit = std::uint64_t{1}
                              << std::min<std::uint64_t>(candidate["index"].u64().value_or(0), 63);
    candidates_seen_ |= bit;
    if (const auto reason = candidate["finishReason"].string(); reason && !reason->empty())
      candidates_finished_ |= bit;
  }
  if (const JsonView counts = chunk["usageMetadata"]; counts.exists())
    counts_whole_ = counts["promptTokenCount"].u64() && counts["totalTokenCount"].u64();
}

void GeminiToAnthropicStream::start_message(JsonView usage, std::string& out) {
  writer_.message_start(out, anthropic_stream_message(message_id_.value_or(""), model_.value_or(""),
                                                      Json(gemini_usage_to_anthropic(usage))));
}

void GeminiToAnthropicStream::send_text(std::string_view text, std::string& out) {
  if (!text_block_) text_block_ = writer_.allocate_index();
  writer_.start_block(out, *text_block_, JsonObject{{"type", "text"}, {"text", ""}});
  writer_.delta(out, *text_block_, "text_delta", "text", text);
}

void GeminiToAnthropicStream::handle_chunk(const Json& item, std::string& out) {
  const JsonView chunk(item);
  // An error object in the stream ends the answer as a failure; nothing is recorded for it.
  if (chunk["error"].has_value()) {
    const auto [message, type] = read_upstream_error(chunk, "Gemini upstream reported an error");
    log::warn("[Claude/Gemini] upstream error in stream: {}", message);
    writer_.fail(out, message, type);
    return;
  }
  if (!message_id_) message_id_ = owned(chunk["responseId"].string());
  if (!model_) model_ = owned(chunk["modelVersion"].string());
  // The latest counts win, also those of a last chunk that carries nothing else.
  if (chunk["usageMetadata"].exists()) usage_metadata_ = chunk["usageMetadata"].copy();
  start_message(chunk["usageMetadata"], out);
  if (const auto reason = chunk["promptFeedback"]["blockReason"].string()) {
    blocked_message_ = fmt::format("Request blocked by Gemini safety filters: {}", *reason);
  }
  if (chunk["candidates"].items().empty()) return;
  const JsonView candidate = chunk["candidates"][0];
  if (const auto reason = candidate["finishReason"].string()) finish_reason_ = std::string(*reason);
  const JsonArray* given = candidate["content"]["parts"].array();
  if (!given) return;

  JsonArray parts = *given;
  rectify_gemini_tool_args(parts, index_);
  if (auto signature = last_text_thought_signature(parts)) last_text_signature_ = std::move(signature);
  std::vector<GeminiShadowToolCall> calls;
  for (const Json& part : parts) {
    if (auto call = gemini_function_call_record(part, false)) calls.push_back(std::move(*call));
  }
  tools_.merge(std::move(calls));

  std::string chunk_text;
  for (const Json& part : parts) {
    const JsonView view(part);
    if (view.is_object() && !view["thought"].is_true()) chunk_text += view["text"].text();
  }
  if (chunk_text.empty()) return;
  const std::string_view delta = text_.delta_of(chunk_text);
  if (delta.empty()) return;
  send_text(delta, out);
  text_.accept(chunk_text, std::string(delta));
}

void GeminiToAnthropicStream::record_turn() {
  if (!shadow_.active()) return;
  const std::string& text = text_.text().empty() && blocked_message_ ? *blocked_message_ : text_.text();
  JsonArray parts;
  if (!text.empty() || last_text_signature_) {
    JsonObject part{{"text", text}};
    if (last_text_signature_) part["thoughtSignature"] = *last_text_signature_;
    parts.emplace_back(std::move(part));
  }
  for (const GeminiShadowToolCall& call : tools_.calls()) {
    JsonObject part{
        {"functionCall", JsonObject{{"id", call.id.value_or("")}, {"name", call.name}, {"args", call.args}}}};
    if (call.thought_signature) part["thoughtSignature"] = *call.thought_signature;
    parts.emplace_back(std::move(part));
  }
  if (parts.empty()) return;
  shadow_.store->record_shadow_turn(*shadow_.provider_id, *shadow_.session_id,
                                    JsonObject{{"parts", std::move(parts)}}, tools_.calls());
}

void GeminiToAnthropicStream::fail(std::string_view error, std::string& out) {
  if (writer_.ended()) {
    log::warn("[Claude/Gemini] read error after the message ended: {}", error);
    return;
  }
  log::error("Gemini stream error: {}", error);
  writer_.fail(out, fmt::format("Stream error: {}", error), "stream_error");
}

void GeminiToAnthropicStream::finish(std::string& out) {
  if (writer_.ended()) return;
  if (body_.is_document()) {
    // A whole answer has the shape of one chunk; an array holds the chunks in order.
    const auto body = parse_json(body_.take_document());
    if (!body) {
      writer_.fail(out, fmt::format("Invalid JSON response from Gemini upstream: {}", body.error()),
                   "response_parse_error");
      return;
    }
    if (const auto* chunks = JsonView(*body).array()) {
      for (const Json& chunk : *chunks) {
        handle_chunk(chunk, out);
        if (writer_.ended()) return;
      }
    } else {
      handle_chunk(*body, out);
      if (writer_.ended()) return;
    }
  }
  // Gemini ends every complete answer with a finish reason (or a block); without one the body was cut.
  if (!finish_reason_ && !blocked_message_) {
    writer_.fail(out, "Gemini upstream stream ended before a finish reason", "stream_truncated");
    return;
  }
  complete(out);
}

void GeminiToAnthropicStream::complete(std::string& out) {
  start_message(usage_metadata_, out);
  if (text_.text().empty() && blocked_message_) send_text(*blocked_message_, out);
  if (text_block_) writer_.stop_block(out, *text_block_);
  record_turn();
  for (const GeminiShadowToolCall& call : tools_.calls()) {
    const std::uint32_t index = writer_.allocate_index();
    writer_.start_block(out, index,
                        JsonObject{{"type", "tool_use"}, {"id", call.id.value_or("")}, {"name", call.name}});
    writer_.delta(out, index, "input_json_delta", "partial_json", write_json(call.args));
    writer_.stop_block(out, index);
  }
  writer_.finish_message(
      out, gemini_stop_reason(finish_reason_, !tools_.calls().empty(), blocked_message_.has_value()),
      Json(gemini_usage_to_anthropic(usage_metadata_)));
}

}  // namespace quilvane
