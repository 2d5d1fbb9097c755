// The Anthropic blocks a Responses event stream builds, each kind tracked by the keys the upstream knows its
// items and parts by: text and refusals, reasoning, and function calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "convert/anthropic_events.h"
#include "convert/responses_held_text.h"

namespace quilvane {

/// Block indexes by the keys that the upstream's items and parts are known by. A key whose block has
/// already been closed gets a fresh block, for an Anthropic block starts only once.
class ResponsesBlockKeys {
 public:
  std::optional<std::uint32_t> find(const std::optional<std::string>& key) const;
  std::uint32_t find_or_allocate(const std::optional<std::string>& key, AnthropicEventWriter& writer);
  void bind(const std::string& key, std::uint32_t index) { by_key_[key] = index; }

 private:
  std::map<std::string, std::uint32_t, std::less<>> by_key_;
};

/// Text and refusal parts streamed into text blocks, and what each part has sent, so that the item's final
/// text adds only what is missing. A part is known by its output key, its item key or both; deltas that
/// carry neither are kept apart as one keyless text.
class ResponsesTextBlocks {
 public:
  void part_added(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer, std::string& out);
  void delta(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer, std::string& out);
  void text_done(JsonView event, AnthropicEventWriter& writer, std::string& out) {
    finish_part(event);
    close_current(writer, out);
  }
  void refusal_done(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer, std::string& out);
  /// The part the event names is no longer the one deltas go to.
  void finish_part(JsonView event);
  void close_current(AnthropicEventWriter& writer, std::string& out);
  /// While text is held back: the block the held text will open, reserved without starting it.
  void reserve(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer);
  /// Closes the current block; a reserved block never started comes back for reuse.
  std::optional<std::uint32_t> take_current(AnthropicEventWriter& writer, std::string& out);
  /// Whether deltas of this part, whose final text is `text`, were streamed.
  bool knows(const ResponsesPartKeys& keys, std::string_view text) const;
  /// The final text of a part less what was streamed of it; empty when it adds nothing, or when it
  /// contradicts what the client already has.
  std::string reconcile_part(const ResponsesPartKeys& keys, std::string_view text);

 private:
  struct StreamedPart {
    std::string text;
    std::vector<std::string> output_keys;
    std::vector<std::string> item_keys;
    bool merged = false;  // emptied into a lower row; never found again
  };
  using PartRows = std::map<std::string, std::size_t, std::less<>>;

  std::uint32_t block_for(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer);
  void record(JsonView event, std::string_view delta);
  std::optional<std::size_t> find(const PartRows& rows, const std::optional<std::string>& key) const;
  bool keys_conflict(const ResponsesPartKeys& keys) const;
  std::optional<std::size_t> resolve(const ResponsesPartKeys& keys);
  void register_keys(std::size_t row, const ResponsesPartKeys& keys);

  std::optional<std::uint32_t> current_;
  std::optional<std::uint32_t> unkeyed_;
  std::vector<StreamedPart> parts_;
  PartRows by_output_;
  PartRows by_item_;
  std::optional<std::size_t> current_part_;
  std::string unkeyed_text_;
  bool unkeyed_after_part_ = false;  // the keyless text began while a keyed part was current
};

/// Reasoning items as thinking blocks; the item itself goes back to the client in the signature.
class ResponsesReasoningBlocks {
 public:
  void item_added(JsonView event, JsonView item, ResponsesBlockKeys& keys, AnthropicEventWriter& writer);
  void delta(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer, std::string& out);
  void text_done(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer, std::string& out);
  void reasoning_done(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer,
                      std::string& out);
  void item_done(JsonView event, JsonView item, ResponsesBlockKeys& keys, AnthropicEventWriter& writer,
                 std::string& out);
  /// Whether a thinking block is still being built.
  bool building(const AnthropicEventWriter& writer) const;

 private:
  std::optional<std::uint32_t> resolve(JsonView event, const ResponsesBlockKeys& keys) const;

  std::map<std::string, std::uint32_t, std::less<>> by_item_id_;
  std::map<std::uint32_t, std::string> text_by_block_;
  std::optional<std::uint32_t> unkeyed_;
};

/// Function calls as tool_use blocks; the arguments of "Read" are held and sent normalised.
class ResponsesFunctionCalls {
 public:
  void item_added(JsonView event, JsonView item, ResponsesBlockKeys& keys, AnthropicEventWriter& writer,
                  std::string& out);
  void arguments_delta(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer,
                       std::string& out);
  void arguments_done(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer,
                      std::string& out);
  void item_done(JsonView event, JsonView item, ResponsesBlockKeys& keys, AnthropicEventWriter& writer,
                 std::string& out);
  /// Before the message ends: held "Read" arguments go out for the blocks still open.
  void flush_held(AnthropicEventWriter& writer, std::string& out);
  bool saw_tool_use() const { return saw_tool_use_; }
  bool building(const AnthropicEventWriter& writer) const;

 private:
  struct Call {
    std::string name;
    std::string arguments;
    bool had_delta = false;
    std::string call_id;
  };
  std::optional<std::uint32_t> resolve(JsonView event, std::optional<std::string_view> item_id,
                                       const ResponsesBlockKeys& keys) const;
  void close(std::uint32_t index, AnthropicEventWriter& writer, std::string& out);

  std::map<std::string, std::uint32_t, std::less<>> by_item_id_;
  std::map<std::uint32_t, Call> calls_;
  // Item and call ids of the calls already closed: the item's done event that follows its arguments' done
  // event must not send the call a second time.
  std::set<std::string, std::less<>> finished_;
  std::optional<std::uint32_t> last_;
  bool saw_tool_use_ = false;
};

}  // namespace quilvane
