// A Chat Completions event stream converted, as it arrives, into an Anthropic Messages event stream. A body
// that is one JSON completion instead of events is converted whole and given as the same stream.
//
// A plain state machine: `feed` the upstream bytes as they come, cut anywhere; `fail` on a read error;
// `finish` at the end of the upstream. Each call appends the framed events it can already give to `out`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "convert/anthropic_events.h"
#include "convert/chat_tool_calls.h"
#include "convert/sse.h"

namespace quilvane {

/// The open text or thinking block of the stream; a block of the other kind, or a tool call, closes it.
class ChatContentBlocks {
 public:
  enum class Kind { Text, Thinking };

  void append(Kind kind, std::string_view fragment, AnthropicEventWriter& writer, std::string& out);
  void close(AnthropicEventWriter& writer, std::string& out);
  bool thinking_open() const { return current_ && current_->kind == Kind::Thinking; }
  bool produced() const { return produced_; }

 private:
  struct Open {
    Kind kind;
    std::uint32_t index;
  };
  std::optional<Open> current_;
  bool produced_ = false;
};

/// How the message ends: the stop reason of the first finish reason and the latest usage.
class ChatCompletion {
 public:
  void record_usage(const JsonObject& usage);
  /// The first finish reason decides; later ones only bring usage.
  bool record_finish(std::string_view finish_reason, const std::optional<JsonObject>& usage);
  bool finish_seen() const { return stop_reason_.has_value(); }
  std::optional<std::string_view> stop_reason() const { return stop_reason_; }
  Json usage() const { return usage_ ? Json(*usage_) : Json(); }

 private:
  std::optional<std::string> stop_reason_;
  std::optional<JsonObject> usage_;
};

class ChatToAnthropicStream {
 public:
  void feed(std::string_view bytes, std::string& out);
  /// A read error of the upstream body: an error event, unless the message already ended.
  void fail(std::string_view error, std::string& out);
  void finish(std::string& out);
  bool ended() const { return writer_.ended(); }

 private:
  void handle_payload(std::string_view payload, std::string& out);
  void handle_chunk(const ChatStreamChunk& chunk, std::string& out);
  void handle_done(std::string& out);
  void finalize_blocks(std::string& out);
  void finish_whole(std::string& out);

  SseReader reader_;
  EventsOrDocument body_{"{"};  // an upstream may answer with one JSON completion
  AnthropicEventWriter writer_;
  ChatContentBlocks blocks_;
  ChatToolCallTracker tools_;
  ChatCompletion completion_;
  std::optional<std::string> message_id_;
  std::optional<std::string> model_;
};

}  // namespace quilvane
