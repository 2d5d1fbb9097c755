/*
 * Turns the events of a Responses stream into Anthropic content blocks for text, reasoning and
 * function calls. The three classes share an AnthropicEventWriter, which hands out block indexes
 * and writes events to out, and a ResponsesBlockKeys, which remembers the index that belongs to an
 * item or content part. A block that was stopped is not started again; late content gets a new
 * index or is dropped. Text is also recorded by part, separately from the blocks, so that
 * reconcile_part can tell which piece of a final text has not been streamed yet.
 */
#include "convert/responses_stream_blocks.h"

#include "base/log.h"
#include "base/text.h"
#include "convert/reasoning_bridge.h"
#include "convert/responses_reply_parts.h"
#include "convert/stream_events.h"

namespace quilvane {
namespace {

// The most specific name wins: the item's own id, then the event's item_id, then the output
// position. Item fc_1 gives "tool:fc_1", and an event with just output_index 2 gives "tool:out:2".
// The prefix keeps reasoning and tool entries apart in the shared key table.
std::optional<std::string> id_key(std::string_view prefix, JsonView event, JsonView item) {
  if (const auto id = item["id"].string()) return fmt::format("{}:{}", prefix, *id);
  if (const auto id = event["item_id"].string()) return fmt::format("{}:{}", prefix, *id);
  if (const auto index = event["output_index"].u64()) return fmt::format("{}:out:{}", prefix, *index);
  return std::nullopt;
}

// A part needs its content_index, since one item can hold several parts: "part:msg_1:0" by item,
// "part:out:2:0" by position. Without it the event counts as unkeyed.
std::optional<std::string> part_key(JsonView event) {
  const auto content = event["content_index"].u64();
  if (!content) return std::nullopt;
  if (const auto id = event["item_id"].string()) return fmt::format("part:{}:{}", *id, *content);
  if (const auto output = event["output_index"].u64())
    return fmt::format("part:out:{}:{}", *output, *content);
  return std::nullopt;
}

std::optional<std::string_view> item_id_of(JsonView event, JsonView item) {
  if (const auto id = item["id"].string()) return id;
  return event["item_id"].string();
}

JsonObject text_block() { return JsonObject{{"type", "text"}, {"text", ""}}; }
JsonObject thinking_block() { return JsonObject{{"type", "thinking"}, {"thinking", ""}}; }

void send_arguments(AnthropicEventWriter& writer, std::string& out, std::uint32_t index,
                    std::string_view text) {
  writer.delta(out, index, "input_json_delta", "partial_json", text);
}

}  // namespace

std::optional<std::uint32_t> ResponsesBlockKeys::find(const std::optional<std::string>& key) const {
  if (!key) return std::nullopt;
  const auto found = by_key_.find(*key);
  return found == by_key_.end() ? std::nullopt : std::optional(found->second);
}

std::uint32_t ResponsesBlockKeys::find_or_allocate(const std::optional<std::string>& key,
                                                   AnthropicEventWriter& writer) {
  // An index is reused while its block is open or not yet started. Once the block was stopped, the
  // key is bound to a fresh index, so later lookups find the new block.
  if (const auto index = find(key); index && !(writer.used(*index) && !writer.is_open(*index))) return *index;
  const std::uint32_t index = writer.allocate_index();
  if (key) by_key_[*key] = index;
  return index;
}

// --- text -------------------------------------------------------------------------------------------------

std::uint32_t ResponsesTextBlocks::block_for(JsonView event, ResponsesBlockKeys& keys,
                                             AnthropicEventWriter& writer) {
  // While a block is current, text goes into it whatever key the event carries; the key matters
  // again after the block was closed or taken.
  if (current_) return *current_;
  const auto key = part_key(event);
  std::uint32_t index;
  if (!key) {
    // Events without a key share one index until its block is closed, so their deltas do not each
    // open a block.
    if (!unkeyed_) unkeyed_ = writer.allocate_index();
    index = *unkeyed_;
  } else {
    index = keys.find_or_allocate(key, writer);
  }
  current_ = index;
  return index;
}

void ResponsesTextBlocks::part_added(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer,
                                     std::string& out) {
  const JsonView type = event["part"]["type"];
  if (!(type == "output_text" || type == "refusal")) return;
  writer.start_block(out, block_for(event, keys, writer), text_block());
}

// The block is started here too, so text still arrives when no part_added event came first. The
// delta is recorded as well, for the later comparison with the final text.
void ResponsesTextBlocks::delta(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer,
                                std::string& out) {
  const auto delta = event["delta"].string();
  if (!delta) return;
  record(event, *delta);
  const std::uint32_t index = block_for(event, keys, writer);
  writer.start_block(out, index, text_block());
  writer.delta(out, index, "text_delta", "text", *delta);
}

void ResponsesTextBlocks::close_current(AnthropicEventWriter& writer, std::string& out) {
  if (!current_) return;
  writer.stop_block(out, *current_);
  // Compared before current_ is cleared; otherwise the next unkeyed text would be sent to the
  // stopped block.
  if (unkeyed_ == current_) unkeyed_.reset();
  current_.reset();
}

void ResponsesTextBlocks::refusal_done(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer,
                                       std::string& out) {
  finish_part(event);
  std::optional<std::uint32_t> index = std::exchange(current_, std::nullopt);
  // With no current block, the event's own key decides, and an event without a key falls back to
  // the unkeyed block.
  if (!index) index = part_key(event) ? keys.find(part_key(event)) : unkeyed_;
  if (index && writer.is_open(*index)) {
    writer.stop_block(out, *index);
    if (unkeyed_ == index) unkeyed_.reset();
  }
}

// Claims an index without starting a block, which fixes the position in the output early.
// take_current can hand that index on if no text ever came.
void ResponsesTextBlocks::reserve(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer) {
  if (!current_) block_for(event, keys, writer);
}

// Ends the current block and returns its index just when that index was reserved but never
// started, so that the caller can use it for another block. An open block is stopped and gives
// nothing back.
std::optional<std::uint32_t> ResponsesTextBlocks::take_current(AnthropicEventWriter& writer,
                                                               std::string& out) {
  const std::optional<std::uint32_t> index = std::exchange(current_, std::nullopt);
  if (!index) return std::nullopt;
  if (unkeyed_ == index) unkeyed_.reset();
  if (writer.is_open(*index)) {
    writer.stop_block(out, *index);
    return std::nullopt;
  }
  return writer.used(*index) ? std::nullopt : index;
}

std::optional<std::size_t> ResponsesTextBlocks::find(const PartRows& rows,
                                                     const std::optional<std::string>& key) const {
  if (!key) return std::nullopt;
  const auto found = rows.find(*key);
  // A merged part is an emptied shell, so it is treated as unknown.
  if (found == rows.end() || parts_[found->second].merged) return std::nullopt;
  return found->second;
}

// Both keys of one event point at parts that each already know another key of the other kind.
bool ResponsesTextBlocks::keys_conflict(const ResponsesPartKeys& keys) const {
  if (!keys.output || !keys.item) return false;
  // A part that knows no key of the other kind yet is no conflict, because it can still learn one.
  // If output 1 is already tied to item a, an event that pairs output 1 with item b is a conflict.
  if (const auto row = find(by_output_, keys.output)) {
    const auto& items = parts_[*row].item_keys;
    if (!items.empty() && std::ranges::find(items, *keys.item) == items.end()) return true;
  }
  if (const auto row = find(by_item_, keys.item)) {
    const auto& outputs = parts_[*row].output_keys;
    if (!outputs.empty() && std::ranges::find(outputs, *keys.output) == outputs.end()) return true;
  }
  return false;
}

// The part the keys name; two parts that the keys show to be one are merged into the earlier.
std::optional<std::size_t> ResponsesTextBlocks::resolve(const ResponsesPartKeys& keys) {
  if (keys_conflict(keys)) return std::nullopt;
  const auto by_item = find(by_item_, keys.item);
  if (!keys.output) return by_item;
  const auto by_output = find(by_output_, keys.output);
  // With one kind of key missing or unknown, the other kind alone names the part.
  if (!keys.item || !by_output) return keys.item ? by_item : by_output;
  if (!by_item || *by_item == *by_output) return by_output;
  // Two parts merge when one was known just by its output and the other just by its item, and this
  // event names both. With rows 1 and 3, the text of row 3 is appended to row 1, in the order the
  // parts were first seen.
  const std::size_t low = std::min(*by_item, *by_output);
  const std::size_t high = std::max(*by_item, *by_output);
  // The later row is emptied but stays in the vector, because the key tables hold row numbers and
  // erasing it would shift them. The merged flag is set after the exchange, which would otherwise
  // overwrite it.
  StreamedPart moved = std::exchange(parts_[high], StreamedPart{});
  parts_[high].merged = true;
  StreamedPart& kept = parts_[low];
  kept.text += moved.text;
  const auto take_keys = [low](const std::vector<std::string>& from, std::vector<std::string>& into,
                               PartRows& rows) {
    for (const std::string& key : from) {
      if (std::ranges::find(into, key) == into.end()) into.push_back(key);
      // Keys of the absorbed part now lead to the kept row.
      rows[key] = low;
    }
  };
  take_keys(moved.output_keys, kept.output_keys, by_output_);
  take_keys(moved.item_keys, kept.item_keys, by_item_);
  if (current_part_ == high) current_part_ = low;
  return low;
}

// Keeps both directions in step: the part lists its keys for keys_conflict, and the tables lead
// from a key to the part.
void ResponsesTextBlocks::register_keys(std::size_t row, const ResponsesPartKeys& keys) {
  if (parts_[row].merged) return;
  for (auto [key, list, rows] : {std::tuple{&keys.output, &parts_[row].output_keys, &by_output_},
                                 std::tuple{&keys.item, &parts_[row].item_keys, &by_item_}}) {
    if (!*key) continue;
    if (std::ranges::find(*list, **key) == list->end()) list->push_back(**key);
    (*rows)[**key] = row;
  }
}

void ResponsesTextBlocks::record(JsonView event, std::string_view delta) {
  if (delta.empty()) return;
  const ResponsesPartKeys keys = part_keys_of_event(event);
  if (!keys.any()) {
    // The order is noted with the first unkeyed piece: whether a part was in progress when it
    // began. reconcile_part needs this to join the two texts the right way round.
    if (unkeyed_text_.empty()) unkeyed_after_part_ = current_part_.has_value();
    unkeyed_text_ += delta;
    return;
  }
  // Checked apart from resolve, which returns nothing both for a conflict and for an unknown part;
  // without this line a conflict would create a new part.
  if (keys_conflict(keys)) return;
  std::optional<std::size_t> row = resolve(keys);
  if (!row) {
    parts_.emplace_back();
    row = parts_.size() - 1;
  }
  register_keys(*row, keys);
  parts_[*row].text += delta;
  current_part_ = row;
}

void ResponsesTextBlocks::finish_part(JsonView event) {
  const ResponsesPartKeys keys = part_keys_of_event(event);
  if (!keys.any()) {
    current_part_.reset();
    return;
  }
  // The end of some other part leaves the current one in progress.
  if (const auto row = resolve(keys); row && row == current_part_) current_part_.reset();
}

// Unkeyed text counts as a match when either text begins with the other, so a final text "Hello"
// is known after an unkeyed "Hel".
bool ResponsesTextBlocks::knows(const ResponsesPartKeys& keys, std::string_view text) const {
  if (find(by_output_, keys.output) || find(by_item_, keys.item)) return true;
  return !unkeyed_text_.empty() && (text.starts_with(unkeyed_text_) || unkeyed_text_.starts_with(text));
}

// Returns the piece of a final text that the client still lacks, by comparing it with the text
// recorded for the part and with the unkeyed text. When the texts cannot be brought together it
// returns nothing, since already sent text cannot be taken back and sending the whole again would
// repeat it.
std::string ResponsesTextBlocks::reconcile_part(const ResponsesPartKeys& keys, std::string_view text) {
  if (keys_conflict(keys)) return {};
  std::optional<std::size_t> row = resolve(keys);
  const std::optional<std::string> sent = row ? std::optional(parts_[*row].text) : std::nullopt;
  std::string& unkeyed = unkeyed_text_;
  const auto clear_unkeyed = [&] {
    unkeyed.clear();
    unkeyed_after_part_ = false;
  };
  // The start is limited to the length of the text, because substr throws when it lies beyond the
  // end.
  const auto after = [&](std::size_t size) { return std::string(text.substr(std::min(size, text.size()))); };
  const auto does_not_extend = [] {
    log::warn("[Claude/Responses] Terminal text did not extend the streamed text; avoiding duplicate replay");
  };
  std::string missing;
  // With no unkeyed text the part stands alone: after "Hel" the final text "Hello" gives "lo", an
  // unknown part gives the whole text, and a final text shorter than what was sent gives nothing.
  if (unkeyed.empty()) {
    if (!sent) {
      missing = text;
    } else if (text.starts_with(*sent)) {
      missing = after(sent->size());
    } else if (!std::string_view(*sent).starts_with(text)) {
      does_not_extend();
    }
  } else {
    // Joined in the order of arrival. With "Hello " sent for the part and "wor" unkeyed after it,
    // the final text "Hello world" leaves "ld" to send, and the unkeyed text is used up.
    const std::string both = !sent ? std::string() : unkeyed_after_part_ ? *sent + unkeyed : unkeyed + *sent;
    if (sent && text.starts_with(both)) {
      missing = after(both.size());
      clear_unkeyed();
    } else if (sent && unkeyed_after_part_ &&
               (text.starts_with(*sent) || std::string_view(*sent).starts_with(text))) {
      // The final text is explained by the part alone, so the unkeyed text that followed is kept
      // for a later part. With "Hi" sent, "Bye" unkeyed and the final text "Hi!", only "!" is
      // missing.
      if (text.size() > sent->size()) missing = after(sent->size());
    } else if (sent && std::string_view(both).starts_with(text)) {
      // Here the unkeyed text came first. If the final text ends within it, just that much is used
      // up: "ab" followed by the part's "cd" leaves "b" for the final text "a". The final text
      // "abc" reaches into the part and uses up all of "ab".
      if (std::string_view(unkeyed).starts_with(text)) {
        unkeyed.erase(0, text.size());
      } else {
        clear_unkeyed();
      }
    } else if (std::string_view(unkeyed).starts_with(text)) {
      // Unkeyed text can span several parts, so each final text takes its share from the front:
      // "OneTwo" with the final text "One" leaves "Two" for the next part.
      unkeyed.erase(0, text.size());
    } else if (text.starts_with(unkeyed)) {
      missing = after(unkeyed.size());
      // The final text can turn out to hold the unkeyed text first although it was noted as coming
      // after the part. What remains is then the part's own text, which the client already has.
      if (sent && missing == *sent) missing.clear();
      clear_unkeyed();
    } else if (sent && text.starts_with(*sent)) {
      // The unkeyed text does not fit this part and is kept; just the piece beyond the part's own
      // text is missing.
      missing = after(sent->size());
    } else if (sent && std::string_view(*sent).starts_with(text)) {
    } else if (sent) {
      does_not_extend();
    } else {
      log::warn(
          "[Claude/Responses] Could not correlate terminal text with an unkeyed streamed delta; avoiding "
          "duplicate replay");
    }
  }
  // What the final text says counts as sent from now on, so that the terminal response sends it no more.
  if (keys.any()) {
    // A part that was never streamed gets a row too, so that a second call with the same keys and
    // text returns nothing.
    if (!row) {
      parts_.emplace_back();
      row = parts_.size() - 1;
    }
    register_keys(*row, keys);
    parts_[*row].text = text;
    // The part is complete, so unkeyed text that begins later is not noted as following a part in
    // progress.
    if (current_part_ == row) current_part_.reset();
  }
  return missing;
}

// --- reasoning --------------------------------------------------------------------------------------------

std::optional<std::uint32_t> ResponsesReasoningBlocks::resolve(JsonView event,
                                                               const ResponsesBlockKeys& keys) const {
  // Looks up the item id first, then the shared key table. The unkeyed block is offered just to an
  // event that names neither item nor output position; an unknown name gives nothing, so its text
  // is not mixed into another block.
  const auto item_id = event["item_id"].string();
  if (item_id) {
    if (const auto found = by_item_id_.find(*item_id); found != by_item_id_.end()) return found->second;
  }
  const auto key = id_key("reasoning", event, JsonView());
  if (const auto index = keys.find(key)) return index;
  if (!item_id && !key) return unkeyed_;
  return std::nullopt;
}

// Reserves the index and registers the item under its id, but sends no event. The block starts
// with the first text, so an item without text can still become a redacted_thinking block in
// item_done.
void ResponsesReasoningBlocks::item_added(JsonView event, JsonView item, ResponsesBlockKeys& keys,
                                          AnthropicEventWriter& writer) {
  const std::uint32_t index = keys.find_or_allocate(id_key("reasoning", event, item), writer);
  if (const auto id = item_id_of(event, item)) by_item_id_[std::string(*id)] = index;
  text_by_block_.try_emplace(index);
}

void ResponsesReasoningBlocks::delta(JsonView event, ResponsesBlockKeys& keys, AnthropicEventWriter& writer,
                                     std::string& out) {
  const auto text = (event["delta"].exists() ? event["delta"] : event["text"]).string();
  if (!text) return;
  auto index = resolve(event, keys);
  // An unknown item, or one whose block was stopped, gets a new index. Item id, key and unkeyed
  // slot are bound to it below, so that the next delta finds this block instead of opening yet
  // another.
  if (!index || (writer.used(*index) && !writer.is_open(*index))) {
    index = writer.allocate_index();
    const auto key = id_key("reasoning", event, JsonView());
    if (key) keys.bind(*key, *index);
    if (const auto id = event["item_id"].string()) by_item_id_[std::string(*id)] = *index;
    if (!key && !event["item_id"].is_string()) unkeyed_ = index;
  }
  writer.start_block(out, *index, thinking_block());
  text_by_block_[*index] += *text;
  writer.delta(out, *index, "thinking_delta", "thinking", *text);
}

void ResponsesReasoningBlocks::text_done(JsonView event, ResponsesBlockKeys& keys,
                                         AnthropicEventWriter& writer, std::string& out) {
  const auto index = resolve(event, keys);
  const auto text = event["text"].string();
  // The complete text is a substitute for missing deltas; if any text was streamed into the block,
  // sending it would show the thinking twice.
  if (!index || !text || text->empty() || !text_by_block_[*index].empty()) return;
  if (writer.used(*index) && !writer.is_open(*index)) return;
  writer.start_block(out, *index, thinking_block());
  text_by_block_[*index] += *text;
  writer.delta(out, *index, "thinking_delta", "thinking", *text);
}

// Stops the block but keeps its item id and its streamed text on record. item_done needs both to
// see that the thinking was already shown and that the signature needs a new block.
void ResponsesReasoningBlocks::reasoning_done(JsonView event, ResponsesBlockKeys& keys,
                                              AnthropicEventWriter& writer, std::string& out) {
  const auto index = resolve(event, keys);
  if (!index) return;
  writer.stop_block(out, *index);
  if (unkeyed_ == index) unkeyed_.reset();
}

void ResponsesReasoningBlocks::item_done(JsonView event, JsonView item, ResponsesBlockKeys& keys,
                                         AnthropicEventWriter& writer, std::string& out) {
  const auto item_id = item_id_of(event, item);
  std::optional<std::uint32_t> index;
  if (item_id) {
    if (const auto found = by_item_id_.find(*item_id); found != by_item_id_.end()) index = found->second;
  }
  if (!index) index = keys.find(id_key("reasoning", event, item));
  // Taken under the old index, before that index may be replaced below. Otherwise a stopped block
  // would look as if nothing had been streamed, and the summary would be sent again.
  const std::string streamed = index ? text_by_block_[*index] : std::string();
  if (index) text_by_block_.erase(*index);
  // A block already stopped (by response.reasoning.done) is never started again: what the item still has
  // to say, its signature, goes into a fresh block.
  if (!index || (writer.used(*index) && !writer.is_open(*index))) index = writer.allocate_index();
  const std::string summary = reasoning_summary_text(item);
  if (streamed.empty() && !summary.empty()) {
    writer.start_block(out, *index, thinking_block());
    writer.delta(out, *index, "thinking_delta", "thinking", summary);
  }
  const auto encrypted = item["encrypted_content"].string();
  // An open thinking block takes the signature as a delta. With no open block, because there was
  // no text or the block was stopped before, the signature travels as the data of a
  // redacted_thinking block.
  if (encrypted && !encrypted->empty()) {
    if (const auto signature = encode_reasoning_signature(item)) {
      if (writer.is_open(*index)) {
        writer.delta(out, *index, "signature_delta", "signature", *signature);
      } else {
        writer.start_block(out, *index, JsonObject{{"type", "redacted_thinking"}, {"data", *signature}});
      }
    }
  }
  writer.stop_block(out, *index);
  if (item_id) by_item_id_.erase(std::string(*item_id));
  text_by_block_.erase(*index);
}

// A reserved index whose block has not started does not count as building.
bool ResponsesReasoningBlocks::building(const AnthropicEventWriter& writer) const {
  for (const auto& [index, text] : text_by_block_) {
    if (writer.is_open(index)) return true;
  }
  return unkeyed_ && writer.is_open(*unkeyed_);
}

// --- function calls ---------------------------------------------------------------------------------------

std::optional<std::uint32_t> ResponsesFunctionCalls::resolve(JsonView event,
                                                             std::optional<std::string_view> item_id,
                                                             const ResponsesBlockKeys& keys) const {
  // Tries the item id, then the event's key, and last the most recent call. That last index may be
  // unrelated or already stopped, so callers check the block before they write to it.
  if (item_id) {
    if (const auto found = by_item_id_.find(*item_id); found != by_item_id_.end()) return found->second;
  }
  if (const auto index = keys.find(id_key("tool", event, JsonView()))) return index;
  return last_;
}

void ResponsesFunctionCalls::item_added(JsonView event, JsonView item, ResponsesBlockKeys& keys,
                                        AnthropicEventWriter& writer, std::string& out) {
  saw_tool_use_ = true;
  const std::uint32_t index = keys.find_or_allocate(id_key("tool", event, item), writer);
  if (const auto id = item_id_of(event, item)) by_item_id_[std::string(*id)] = index;
  last_ = index;
  // When the key leads to an open block, no second start is sent. The stored name is still
  // updated, since it decides whether arguments are held back.
  if (writer.is_open(index)) {
    calls_[index].name = item["name"].text();
    return;
  }
  calls_[index] = Call{std::string(item["name"].text()), "", false, std::string(item["call_id"].text())};
  writer.start_block(
      out, index,
      JsonObject{{"type", "tool_use"}, {"id", item["call_id"].text()}, {"name", item["name"].text()}});
}

void ResponsesFunctionCalls::arguments_delta(JsonView event, ResponsesBlockKeys& keys,
                                             AnthropicEventWriter& writer, std::string& out) {
  const auto delta = event["delta"].string();
  if (!delta) return;
  saw_tool_use_ = true;
  const auto item_id = event["item_id"].string();
  auto index = resolve(event, item_id, keys);
  // Arguments for an unknown or stopped call open a new block rather than being lost.
  if (!index || (writer.used(*index) && !writer.is_open(*index))) index = writer.allocate_index();
  if (item_id) by_item_id_[std::string(*item_id)] = *index;
  Call& call = calls_[*index];
  if (const auto name = event["name"].string()) call.name = *name;
  last_ = index;
  if (!writer.is_open(*index)) {
    // A block opened by its arguments takes the call_id of the event as its id, or the item_id
    // when there is no call_id.
    const std::string_view id = event["call_id"].string().value_or(event["item_id"].text());
    call.call_id = id;
    writer.start_block(out, *index,
                       JsonObject{{"type", "tool_use"}, {"id", id}, {"name", event["name"].text()}});
  }
  call.arguments += *delta;
  call.had_delta = true;
  // Arguments of "Read" are held back, because an empty "pages" can be removed just from the
  // complete JSON. They go out in arguments_done, item_done or flush_held.
  if (call.name != "Read") send_arguments(writer, out, *index, *delta);
}

// Stops the block and remembers the call as finished under its item ids and its call_id. Without
// that, an item_done arriving after arguments_done would find no call and announce the same one
// again.
void ResponsesFunctionCalls::close(std::uint32_t index, AnthropicEventWriter& writer, std::string& out) {
  writer.stop_block(out, index);
  std::erase_if(by_item_id_, [&](const auto& entry) {
    if (entry.second == index) finished_.insert(entry.first);
    return entry.second == index;
  });
  // The call_id is read before the entry is erased, and its "call:" prefix marks it apart from the
  // item ids in the same set.
  if (const auto call = calls_.find(index); call != calls_.end() && !call->second.call_id.empty()) {
    finished_.insert("call:" + call->second.call_id);
  }
  calls_.erase(index);
}

void ResponsesFunctionCalls::arguments_done(JsonView event, ResponsesBlockKeys& keys,
                                            AnthropicEventWriter& writer, std::string& out) {
  saw_tool_use_ = true;
  const auto index = resolve(event, event["item_id"].string(), keys);
  if (!index || !writer.is_open(*index)) return;
  const Call& call = calls_[*index];
  // The final arguments may stand in the event itself or in its item.
  const auto done = (event["arguments"].exists() ? event["arguments"] : event["item"]["arguments"]).string();
  if (call.name == "Read") {
    const std::string text = normalize_read_tool_arguments("Read", done.value_or(call.arguments));
    if (!text.empty()) send_arguments(writer, out, *index, text);
  } else if (!call.had_delta && done && !done->empty()) {
    send_arguments(writer, out, *index, *done);
  }
  // Comes last, because close erases the entry that call refers to.
  close(*index, writer, out);
}

void ResponsesFunctionCalls::item_done(JsonView event, JsonView item, ResponsesBlockKeys& keys,
                                       AnthropicEventWriter& writer, std::string& out) {
  saw_tool_use_ = true;
  const auto item_id = item_id_of(event, item);
  // A call already closed by arguments_done is recognized by either id, which also covers an item
  // that carries just one of them.
  if (item_id && finished_.contains(*item_id)) return;
  if (const auto call_id = item["call_id"].string();
      call_id && finished_.contains("call:" + std::string(*call_id))) {
    return;
  }
  auto index = resolve(event, item_id, keys);
  // The last call stands in only for an item that names none of its own.
  const bool known = item_id && by_item_id_.contains(*item_id);
  // Example: call a is the last one and still open when an item b arrives that was never
  // announced. resolve offers a, the index is dropped here, and b gets its own block instead of
  // closing a with the wrong arguments.
  if (index && item_id && !known && !keys.find(id_key("tool", event, JsonView()))) index.reset();
  if (!index) {
    // A call that only its done event announces still reaches the client whole.
    index = writer.allocate_index();
    writer.start_block(
        out, *index,
        JsonObject{{"type", "tool_use"}, {"id", item["call_id"].text()}, {"name", item["name"].text()}});
    calls_[*index] = Call{std::string(item["name"].text()), "", false, std::string(item["call_id"].text())};
  }
  // The call found may have been stopped already, and then there is nothing left to send or close.
  if (!writer.is_open(*index)) return;
  const Call& call = calls_[*index];
  // Skipped when deltas have already delivered the arguments. "Read" comes through even with
  // deltas, since those were held back.
  if (!(call.had_delta && call.name != "Read")) {
    // The item's complete arguments are preferred; the collected deltas serve when the item has
    // none.
    std::string text(item["arguments"].string().value_or(call.arguments));
    if (call.name == "Read") text = normalize_read_tool_arguments("Read", text);
    if (!text.empty()) send_arguments(writer, out, *index, text);
  }
  close(*index, writer, out);
}

// Sends the held arguments of "Read" calls that are still open, for a stream that ends before
// their done events. Incomplete JSON passes through normalize_read_tool_arguments unchanged. The
// blocks stay open here.
void ResponsesFunctionCalls::flush_held(AnthropicEventWriter& writer, std::string& out) {
  for (auto& [index, call] : calls_) {
    if (call.name != "Read" || !writer.is_open(index)) continue;
    const std::string text = normalize_read_tool_arguments("Read", call.arguments);
    if (!text.empty()) send_arguments(writer, out, index, text);
    // Cleared so that a second flush does not send the same arguments again.
    call.arguments.clear();
  }
}

// Closed calls are erased from calls_, so the answer turns false once the last open call is
// closed.
bool ResponsesFunctionCalls::building(const AnthropicEventWriter& writer) const {
  return std::ranges::any_of(calls_, [&](const auto& entry) { return writer.is_open(entry.first); });
}

}  // namespace quilvane
