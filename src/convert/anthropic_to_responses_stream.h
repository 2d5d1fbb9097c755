// An Anthropic Messages event stream as the Responses event stream a Codex or Grok Build client reads, and
// the replay of one whole Anthropic message as that same stream.
//
// A plain state machine: feed it the upstream bytes cut anywhere, then `finish` at the end of the upstream
// (or `fail_transport` on a read error). Failures reach the client as one "response.failed"; once the
// response is closed nothing more is sent, and no delta is sent for an item already closed.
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

class AnthropicToResponsesStream {
 public:
  explicit AnthropicToResponsesStream(ToolKindMap tools);

  void feed(std::string_view bytes, std::string& out);
  void finish(std::string& out);
  void fail_transport(std::string_view error, std::string& out);
  bool finished() const { return finished_; }

  /// One Anthropic event, already parsed; gives whether reading must stop (an error event).
  bool handle_event(std::string_view type, const Json& data, std::string& out);
  /// Closes the response as the end of a complete message does.
  void close_response(std::string& out);
  void fail(std::string_view message, std::optional<std::string_view> type, std::string& out);

 private:
  enum class BlockKind { Text, ToolUse, Reasoning };
  struct Block {
    std::string item_id, call_id, name, accumulated, initial_input;
    Json content_block;
    std::uint32_t output_index = 0;
    BlockKind kind = BlockKind::Text;
    bool summary_opened = false;
    bool closed = false;
  };

  bool handle_block(std::string_view block, std::string& out);
  void ensure_started(std::string& out);
  void message_start(JsonView data, std::string& out);
  void content_block_start(JsonView data, std::string& out);
  void content_block_delta(JsonView data, std::string& out);
  void close_block(std::uint64_t index, std::string& out);
  void merge_usage(JsonView usage);
  Json build_response(std::string_view status, JsonArray output) const;
  JsonArray completed_output() const;
  bool has_output() const;

  ToolKindMap tools_;
  SseReader reader_;
  std::string response_id_ = "resp_quilvane";
  std::string model_;
  std::vector<std::pair<std::uint32_t, Json>> completed_items_;
  JsonObject usage_;
  std::optional<std::string> stop_reason_;
  std::map<std::uint64_t, Block> blocks_;
  std::uint32_t next_output_index_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool truncated_ = false;
  bool stopped_ = false;
  bool took_event_ = false;
};

/// The Responses events of one whole Anthropic message, as if it had been streamed.
std::string anthropic_message_to_sse_events(const Json& message, ToolKindMap tools);

/// The message and type of an Anthropic error event.
std::pair<std::string, std::optional<std::string>> anthropic_error_event_parts(const Json& data);

/// The text from its first significant character when that opens a JSON value.
std::optional<std::string_view> json_body_start(std::string_view text);

}  // namespace quilvane
