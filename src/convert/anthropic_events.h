// Writes an Anthropic Messages event stream, one framed event at a time, and keeps its grammar: block
// indexes are handed out once, a block starts once and stops once, deltas go only to open blocks, and the
// message ends once (message_delta and message_stop, or an error event). Every stream converter towards
// Anthropic clients writes through this.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace quilvane {

class AnthropicEventWriter {
 public:
  /// The next block index; indexes are never reused.
  std::uint32_t allocate_index() { return next_index_++; }
  std::uint32_t next_index() const { return next_index_; }

  bool message_started() const { return message_started_; }
  /// Whether the message has ended, cleanly or with an error; nothing is written after that.
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  bool is_open(std::uint32_t index) const { return open_.contains(index); }
  /// Whether block `index` has been started, open or not.
  bool used(std::uint32_t index) const { return used_.contains(index); }
  bool has_open_blocks() const { return !open_.empty(); }
  const std::set<std::uint32_t>& open_blocks() const { return open_; }

  /// "message_start" with `message` as its message object; only the first call writes.
  void message_start(std::string& out, JsonObject message);
  /// Opens block `index`; nothing when it is open or was already used.
  void start_block(std::string& out, std::uint32_t index, JsonObject block);
  /// A delta for an open block; dropped (returning false) when the block is not open.
  bool delta(std::string& out, std::uint32_t index, JsonObject delta);
  /// The same for a delta of one text, `{"type":type,member:text}`, written as the text it makes without
  /// an object of its own: `type` and `member` are names of the format, which need no escape.
  bool delta(std::string& out, std::uint32_t index, std::string_view type, std::string_view member,
             std::string_view text);
  /// Closes block `index` when it is open.
  void stop_block(std::string& out, std::uint32_t index);
  /// Closes every open block in ascending order.
  void stop_all_blocks(std::string& out);
  /// A whole text block at a fresh index: start, one delta, stop.
  void whole_text_block(std::string& out, std::string_view text);
  /// A block with no delta at a fresh index, e.g. a web search result: start and stop.
  void whole_block(std::string& out, JsonObject block);

  /// Closes the open blocks, then "message_delta" and "message_stop". Without a message start, an empty one
  /// is written first so that the client always sees a whole message.
  void finish_message(std::string& out, std::optional<std::string_view> stop_reason, Json usage);
  /// Ends the message with an "error" event; open blocks stay as they are, for the error says it all. The
  /// type is one Anthropic clients know (`anthropic_error_type`), unless `own_type`.
  void fail(std::string& out, std::string_view message, std::string_view type, bool own_type = false);
  void ping(std::string& out);

 private:
  std::uint32_t next_index_ = 0;
  std::set<std::uint32_t> open_;
  std::set<std::uint32_t> used_;
  bool message_started_ = false;
  bool ended_ = false;
  bool failed_ = false;
};

/// The events of one whole Anthropic message, as if it had been streamed: its start, each content block
/// whole, and its end with the message's stop reason and usage.
void anthropic_message_events(const JsonObject& message, AnthropicEventWriter& writer, std::string& out);

/// The Anthropic message object of a "message_start" event.
JsonObject anthropic_stream_message(std::string_view id, std::string_view model, Json usage);

/// The "message_delta" data object; a usage that is no object becomes zero counts.
JsonObject message_delta_data(std::optional<std::string_view> stop_reason, Json usage);

/// The message and type of an upstream error payload ({"error":{...}}, {"response":{"error":...}}, or an
/// error event's own data), with `fallback` for a missing or blank message and "upstream_error" for a
/// missing type.
std::pair<std::string, std::string> read_upstream_error(JsonView payload, std::string_view fallback);

/// The Anthropic error type that says what `type` says, for Anthropic clients decide by it whether to retry:
/// an Anthropic type stays; one that speaks of overload or of a rate limit or quota becomes
/// "overloaded_error" or "rate_limit_error"; any other (a cut stream, a read error) is "api_error".
std::string_view anthropic_error_type(std::string_view type);

}  // namespace quilvane
