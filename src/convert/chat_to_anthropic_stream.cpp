/*
 * Turns Chat Completions chunks into Anthropic events, all written through one shared `writer_`.
 * `feed` cuts the bytes into blocks and lines, `handle_payload` tells the end mark, errors and
 * chunks apart, and `handle_chunk` hands each delta to `blocks_` or `tools_`. A finish reason
 * closes the content blocks but not the message, which waits for "[DONE]" or `finish`, so usage
 * that arrives later is still counted. The caller has to call `finish` at the end, since a body
 * that is one JSON document is converted there and a cut-off stream is reported there.
 */
#include "convert/chat_to_anthropic_stream.h"

#include "base/log.h"
#include "base/text.h"
#include "convert/chat_to_anthropic_response.h"

namespace quilvane {

// A change of kind stops the open block before the next index is taken, so the two kinds never
// overlap: fragments of thinking, thinking, text give one block with two deltas, then a second
// block.
void ChatContentBlocks::append(Kind kind, std::string_view fragment, AnthropicEventWriter& writer,
                               std::string& out) {
  const bool thinking = kind == Kind::Thinking;
  if (!current_ || current_->kind != kind) {
    close(writer, out);
    current_ = Open{kind, writer.allocate_index()};
    writer.start_block(out, current_->index,
                       thinking ? JsonObject{{"type", "thinking"}, {"thinking", ""}}
                                : JsonObject{{"type", "text"}, {"text", ""}});
  }
  produced_ = true;
  writer.delta(out, current_->index, thinking ? "thinking_delta" : "text_delta",
               thinking ? "thinking" : "text", fragment);
}

void ChatContentBlocks::close(AnthropicEventWriter& writer, std::string& out) {
  if (!current_) return;
  writer.stop_block(out, current_->index);
  current_.reset();
}

void ChatCompletion::record_usage(const JsonObject& usage) { usage_ = usage; }

// Usage is taken before the stop reason is looked at, so a repeated finish reason still brings its
// counts. True is returned for the first one alone, which tells the caller to close the blocks.
bool ChatCompletion::record_finish(std::string_view finish_reason, const std::optional<JsonObject>& usage) {
  if (usage) usage_ = *usage;
  if (stop_reason_) return false;
  stop_reason_ = std::string(chat_finish_reason_to_stop_reason(finish_reason));
  return true;
}

void ChatToAnthropicStream::feed(std::string_view bytes, std::string& out) {
  if (writer_.ended()) return;
  body_.feed(bytes, reader_);
  // A body held as one document has no events to read yet; `finish` converts it when the upstream
  // ends.
  if (body_.is_document()) return;
  while (const auto block = reader_.next()) {
    if (is_blank(*block)) continue;
    for (const std::string_view line : split(*block, "\n")) {
      // Splitting at "\n" leaves the "\r" of a CRLF line end, which is no part of the payload.
      const std::string_view bare = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
      if (const auto payload = strip_sse_field_prefix(bare, "data")) handle_payload(*payload, out);
      // The payload may have ended the message, by "[DONE]" or an error; reading on would write
      // events after its end.
      if (writer_.ended()) return;
    }
  }
}

void ChatToAnthropicStream::handle_payload(std::string_view payload, std::string& out) {
  if (trim(payload) == "[DONE]") {
    log::debug("[Claude/OpenRouter] <<< OpenAI SSE: [DONE]");
    handle_done(out);
    return;
  }
  const auto chunk = read_chat_stream_chunk(payload);
  // A payload that does not read as a chunk is skipped, and the stream goes on.
  if (!chunk) return;
  if (chunk->error) {
    const Json body = JsonObject{{"error", *chunk->error}};
    const auto [message, type] = read_upstream_error(body, "Chat Completions upstream reported an error");
    log::warn("[Claude/OpenRouter] upstream error in stream: {}", message);
    writer_.fail(out, message, type);
    return;
  }
  handle_chunk(*chunk, out);
}

void ChatToAnthropicStream::handle_chunk(const ChatStreamChunk& chunk, std::string& out) {
  log::debug("[Claude/OpenRouter] <<< SSE chunk received");
  if (!message_id_ && !chunk.id.empty()) message_id_ = chunk.id;
  if (!model_ && !chunk.model.empty()) model_ = chunk.model;
  std::optional<JsonObject> usage;
  // Comes before the test for choices, because a chunk that brings usage may have an empty choice
  // list.
  if (chunk.usage) {
    usage = chat_usage_to_anthropic_usage(*chunk.usage);
    completion_.record_usage(*usage);
  }
  if (chunk.choices.empty()) return;
  const ChatStreamChoice& choice = chunk.choices.front();

  if (!writer_.message_started()) {
    // The start event carries the input counts with the output count set to zero; the real output
    // count follows in `finish_message`.
    Json start_usage;
    if (usage) {
      JsonObject counts = *usage;
      counts["output_tokens"] = 0;
      start_usage = std::move(counts);
    }
    writer_.message_start(
        out, anthropic_stream_message(message_id_.value_or(""), model_.value_or(""), start_usage));
  }
  const ChatStreamDelta& delta = choice.delta;
  if (delta.reasoning) blocks_.append(ChatContentBlocks::Kind::Thinking, *delta.reasoning, writer_, out);
  if (delta.content && !delta.content->empty()) {
    blocks_.append(ChatContentBlocks::Kind::Text, *delta.content, writer_, out);
  }
  if (!delta.tool_calls.empty()) {
    // Tool calls write blocks of their own, so the open text or thinking block has to stop first.
    blocks_.close(writer_, out);
    tools_.accept(delta.tool_calls, writer_, out);
  }
  if (choice.finish_reason && completion_.record_finish(*choice.finish_reason, usage)) finalize_blocks(out);
}

void ChatToAnthropicStream::finalize_blocks(std::string& out) {
  blocks_.close(writer_, out);
  tools_.finish(writer_, out);
}

void ChatToAnthropicStream::handle_done(std::string& out) {
  finalize_blocks(out);
  // Used when no finish reason came before "[DONE]": a tool call seen means "tool_use", otherwise
  // "end_turn".
  const std::string_view fallback = tools_.saw_tool_call() ? "tool_use" : "end_turn";
  writer_.finish_message(out, completion_.stop_reason().value_or(fallback), completion_.usage());
  if (completion_.finish_seen())
    log::debug("[Claude/OpenRouter] >>> Anthropic SSE: message_delta (from pending)");
  log::debug("[Claude/OpenRouter] >>> Anthropic SSE: message_stop");
}

void ChatToAnthropicStream::fail(std::string_view error, std::string& out) {
  if (writer_.ended()) {
    log::warn("[Claude/OpenRouter] read error after the message ended: {}", error);
    return;
  }
  log::error("Stream error: {}", error);
  writer_.fail(out, fmt::format("Stream error: {}", error), "stream_error");
}

void ChatToAnthropicStream::finish_whole(std::string& out) {
  const auto body = parse_json(body_.take_document());
  if (!body) {
    writer_.fail(out, fmt::format("Invalid JSON response from Chat Completions upstream: {}", body.error()),
                 "response_parse_error");
    return;
  }
  if (JsonView(*body)["error"].has_value()) {
    const auto [message, type] = read_upstream_error(*body, "Chat Completions upstream reported an error");
    writer_.fail(out, message, type);
    return;
  }
  auto message = chat_to_anthropic_response(*body);
  if (!message) {
    writer_.fail(out, message.error().message, "response_parse_error");
    return;
  }
  anthropic_message_events(*message, writer_, out);
}

void ChatToAnthropicStream::finish(std::string& out) {
  if (writer_.ended()) return;
  if (body_.is_document()) {
    finish_whole(out);
    return;
  }
  // A finish reason is enough to count the answer as whole, even if "[DONE]" never came.
  if (completion_.finish_seen()) {
    log::debug("[Claude/OpenRouter] >>> Anthropic SSE: message_delta (at stream end)");
    finalize_blocks(out);
    writer_.finish_message(out, completion_.stop_reason(), completion_.usage());
    log::debug("[Claude/OpenRouter] >>> Anthropic SSE: message_stop (at stream end)");
    return;
  }
  // Cut off before the event the table reads as the last (a finish reason or "[DONE]"): a broken answer,
  // whatever it carried.
  writer_.fail(out, "Chat Completions upstream stream ended before it finished", "stream_truncated");
}

}  // namespace quilvane
