// A Chat Completions event stream as the Responses event stream a Codex or Grok Build client reads. A body
// that is one JSON completion instead of events is played out as the same stream.
//
// A plain state machine: feed it the upstream bytes cut anywhere, then `finish` at the end of the upstream
// (or `fail_transport` on a read error). Every failure reaches the client as one "response.failed"; once the
// response is closed nothing more is sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "convert/responses_tool_kinds.h"
#include "convert/sse.h"

namespace quilvane {

class ChatToResponsesStream {
 public:
  explicit ChatToResponsesStream(ToolKindMap tools);

  void feed(std::string_view bytes, std::string& out);
  /// The end of the upstream.
  void finish(std::string& out);
  /// The upstream could not be read further.
  void fail_transport(std::string_view error, std::string& out);

  /// Whether the closing event was sent.
  bool finished() const { return finished_; }

  /// One parsed Chat chunk; exposed for the buffered bridge and tests.
  void handle_chunk(const Json& chunk, std::string& out);

 private:
  enum class ThinkState { Undecided, Inside, Plain };
  struct ToolCall {
    std::string item_id, call_id, name, arguments, reasoning;
    std::uint32_t output_index = 0;
    bool added = false;
    bool finished = false;
  };

  void handle_block(std::string_view block, std::string& out);
  void finish_whole(std::string& out);
  void ensure_started(std::string& out);
  void push_text(std::string_view text, std::string& out);
  void push_reasoning(std::string_view text, std::string& out);
  void close_reasoning(std::string& out);
  void drain_think_buffer(std::string& out);
  void flush_think_buffer(std::string& out);
  void emit_think_split(std::string_view reasoning, std::string_view content, std::string& out);
  void handle_content(std::string_view content, std::string& out);
  void handle_tool_calls(JsonView calls, std::string& out);
  void open_ready_tool_calls(std::string& out);
  void open_tool_call(std::uint64_t index, ToolCall& call, std::string& out);
  void close_stream(std::string& out);
  void fail(std::string_view message, std::optional<std::string_view> type, std::string& out);
  Json build_response(std::string_view status, JsonArray output) const;
  JsonArray completed_output() const;
  bool has_output() const;

  ToolKindMap tools_;
  SseReader reader_;
  EventsOrDocument body_{"{"};  // an upstream may answer with one JSON completion
  std::string response_id_ = "resp_quilvane";
  std::string model_;
  std::uint64_t created_at_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool truncated_ = false;
  std::uint32_t next_output_index_ = 0;
  std::string message_item_id_, message_text_;
  std::uint32_t message_output_index_ = 0;
  bool message_opened_ = false, message_closed_ = false;
  std::string reasoning_item_id_, reasoning_text_;
  std::uint32_t reasoning_output_index_ = 0;
  bool reasoning_opened_ = false, reasoning_closed_ = false;
  std::string think_buffer_;
  ThinkState think_state_ = ThinkState::Undecided;
  std::map<std::uint64_t, ToolCall> tool_calls_;
  std::uint64_t next_tool_index_ = 0;
  std::uint64_t dropped_tool_calls_ = 0;
  std::vector<std::pair<std::uint32_t, Json>> completed_items_;
  std::optional<std::string> finish_reason_;
  std::optional<Json> usage_;
};

/// The message and type of an upstream error chunk.
std::pair<std::string, std::optional<std::string>> upstream_error_parts(const Json& chunk);

}  // namespace quilvane
