// Puts each hosted web search's result block directly after its server_tool_use block. The converter can
// only send a result once the final response has arrived, so whatever it produces in between (text,
// thinking, further calls, the ending) is held here and let out, in order, once that result has passed.
// Works on the framed Anthropic events alone; it needs nothing of the converter but the hosted tool's name.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quilvane {

/// The search whose result block is awaited; all absent while nothing is.
struct WebSearchOrdering {
  std::optional<std::string> pending_tool_use_id;
  std::optional<std::uint64_t> tool_block_index;
  /// Present once the result block's start has been let through: the result is open.
  std::optional<std::uint64_t> result_block_index;
};

/// Whether an event (its JSON data; none when it could not be read) may go to the client now.
bool may_release_event(const WebSearchOrdering& ordering, const Json* data);
/// Follows an event that goes to the client: a server_tool_use start of the hosted tool begins a wait, the
/// stop of the matching result block ends it.
void note_released_event(WebSearchOrdering& ordering, const Json* data, std::string_view tool_name);

/// The stage itself, between the converter's output and the client.
class WebSearchOrderingStage {
 public:
  explicit WebSearchOrderingStage(std::string tool_name) : tool_name_(std::move(tool_name)) {}

  /// Takes the framed events the converter produced and appends to `out` what may go now; each event that
  /// must wait is answered with a ping so that the client keeps seeing traffic.
  void pass(std::string_view produced, std::string& out);
  /// The converter has ended: a result still awaited makes the stream fail.
  void finish(std::string& out);
  bool ended() const { return ended_; }

 private:
  void pass_event(std::string event, std::string& out);
  void release_held(std::string& out);

  std::string tool_name_;
  WebSearchOrdering ordering_;
  std::deque<std::string> held_back_;
  bool ended_ = false;
};

}  // namespace quilvane
