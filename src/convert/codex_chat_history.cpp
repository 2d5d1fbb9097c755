/*
 * Remembers the tool calls that responses made and puts them back into a later request whose input
 * carries only their outputs. While a response streams, the recorder turns its events into
 * recordings, and applying those stores the calls under the response's id. Restoring a request
 * then looks its call ids up, first in the response it names as previous and then in the other
 * remembered ones, and rebuilds the input with calls in front of outputs. Feeding the recorder
 * does not touch the history, so its recordings count only once they are applied.
 */
#include "convert/codex_chat_history.h"

#include <algorithm>

#include "base/text.h"
#include "convert/codex_chat_common.h"
#include "convert/stream_events.h"

namespace quilvane {

std::optional<HistoryEntry> history_entry_from_output_item(const Json& item) {
  if (!is_tool_call_item(item)) return std::nullopt;
  auto call_id = tool_call_id_of(item);
  if (!call_id) return std::nullopt;
  return HistoryEntry{std::move(*call_id), item};
}

// Keeps three members in step: the records by response id, the order in which responses were first
// stored, and an index from call id to the responses holding it. A change to one has to be carried
// to the others, since collect_missing reads all three.
void CodexChatHistory::store(const std::string& response_id, std::vector<HistoryEntry> entries) {
  // Tested before the lookup below creates the record. A response stored again keeps its old
  // place, so eviction goes by first storing, not by last use.
  if (!responses_.contains(response_id)) response_order_.push_back(response_id);
  HistoryRecord& record = responses_[response_id];
  std::vector<std::string> remembered;
  for (auto& [call_id, item] : entries) {
    // The same call can arrive twice, as a finished item and again within the whole response. Its
    // id is listed once, in its first position, while the later item replaces the earlier.
    if (!record.items.contains(call_id)) record.call_ids.push_back(call_id);
    record.items[call_id] = std::move(item);
    remembered.push_back(call_id);
  }
  for (const std::string& call_id : remembered) {
    auto& queue = call_index_[call_id];
    // Lists a response once per call id, however often it is stored.
    if (std::ranges::find(queue, response_id) == queue.end()) queue.push_back(response_id);
  }
  while (response_order_.size() > kMaxResponses) {
    // A copy, because pop_front destroys the string that front refers to and the id is still
    // needed for the erasures below.
    const std::string oldest = response_order_.front();
    response_order_.pop_front();
    responses_.erase(oldest);
    for (auto entry = call_index_.begin(); entry != call_index_.end();) {
      std::erase(entry->second, oldest);
      // Drops a call id that no remembered response holds any more, so the index shrinks along
      // with the records.
      entry = entry->second.empty() ? call_index_.erase(entry) : std::next(entry);
    }
  }
}

void CodexChatHistory::record_response(const Json& response) {
  auto id = JsonView(response)["id"].string();
  if (!response.is_object() || !id || id->empty()) return;
  std::vector<HistoryEntry> entries;
  for (const Json& item : JsonView(response)["output"].items())
    if (auto entry = history_entry_from_output_item(item)) entries.push_back(std::move(*entry));
  // A response without usable tool calls is not stored, so it takes no place among the
  // kMaxResponses and pushes no other out.
  if (!entries.empty()) store(std::string(*id), std::move(entries));
}

void CodexChatHistory::record_output_item(std::optional<std::string_view> response_id, const Json& item) {
  auto entry = history_entry_from_output_item(item);
  if (!entry || !response_id || response_id->empty()) return;
  std::vector<HistoryEntry> entries;
  entries.push_back(std::move(*entry));
  store(std::string(*response_id), std::move(entries));
}

// Finds calls without help from the previous response, and so accepts an id only when exactly one
// remembered response holds it. Ids the previous record holds are skipped, as that record answers
// for them.
HistoryRecord CodexChatHistory::collect_missing(const std::set<std::string>& call_ids,
                                                const HistoryRecord* previous) const {
  std::unordered_map<std::string, Json> scratch;
  for (const std::string& call_id : call_ids) {
    if (previous && previous->items.contains(call_id)) continue;
    auto queue = call_index_.find(call_id);
    if (queue == call_index_.end()) continue;
    const Json* found = nullptr;
    std::size_t holders = 0;
    for (const std::string& response_id : queue->second) {
      auto record = responses_.find(response_id);
      if (record == responses_.end()) continue;
      auto item = record->second.items.find(call_id);
      if (item == record->second.items.end()) continue;
      ++holders;
      found = &item->second;
    }
    // A call id seen in two responses is ambiguous without the previous response to tell them apart.
    if (holders == 1) scratch.emplace(call_id, *found);
  }
  HistoryRecord restored;
  // The ids were visited in the set's sorted order; this second pass puts the calls back into the
  // order in which they were recorded, response by response.
  for (const std::string& response_id : response_order_) {
    for (const std::string& call_id : responses_.at(response_id).call_ids) {
      auto item = scratch.find(call_id);
      if (item == scratch.end()) continue;
      restored.call_ids.push_back(call_id);
      restored.items.emplace(call_id, std::move(item->second));
      scratch.erase(item);
    }
  }
  return restored;
}

// What the request says wins: only members that are absent or blank are taken from the stored
// item. Arguments of "" are filled, while the string "{}" is not blank and stays.
bool fill_item_from_history(Json& item, const Json& stored) {
  if (!item.is_object() || !stored.is_object()) return false;
  bool filled = false;
  JsonObject& object = item.get_object();
  for (std::string_view key :
       {"name", "namespace", "arguments", "input", "status", "execution", "reasoning_content", "reasoning"}) {
    JsonView source = member(stored.get_object(), key);
    if (!source.exists() || is_blank_value(source)) continue;
    if (!is_blank_value(member(object, key))) continue;
    object[key] = source.copy();
    filled = true;
  }
  return filled;
}

namespace {

struct HistoryLookup {
  HistoryRecord restored;
  std::optional<HistoryRecord> previous;

  // The previous response comes first, which settles an id that several responses share. The
  // pointer is into this object's own copies and lasts only as long as it does.
  const Json* find(const std::string& call_id) const {
    if (previous && !previous->items.empty()) {
      if (auto item = previous->items.find(call_id); item != previous->items.end()) return &item->second;
    }
    if (auto item = restored.items.find(call_id); item != restored.items.end()) return &item->second;
    return nullptr;
  }
};

// Copies the wanted calls in recorded order. `taken` is shared between calls of this function, so
// a call id found in the record passed first is not added again from the next.
void collect_entries_from(const HistoryRecord& record, const std::set<std::string>& wanted,
                          const std::set<std::string>& excluded, std::set<std::string>& taken,
                          std::vector<HistoryEntry>& out) {
  for (const std::string& call_id : record.call_ids) {
    if (!wanted.contains(call_id) || excluded.contains(call_id) || taken.contains(call_id)) continue;
    auto item = record.items.find(call_id);
    if (item == record.items.end()) continue;
    taken.insert(call_id);
    out.emplace_back(call_id, item->second);
  }
}

/// The call ids the input's items name: of their outputs, of their calls, and of either.
struct InputCalls {
  std::set<std::string> output_ids, call_ids, referenced;
};
InputCalls calls_in(const JsonArray& items) {
  InputCalls calls;
  for (const Json& item : items) {
    auto call_id = tool_call_id_of(item);
    if (!call_id) continue;
    if (is_tool_call_output_item(item)) calls.output_ids.insert(*call_id);
    if (is_tool_call_item(item)) calls.call_ids.insert(*call_id);
    if (is_tool_call_item(item) || is_tool_call_output_item(item)) calls.referenced.insert(*call_id);
  }
  return calls;
}

/// For each output's call id, the run of consecutive outputs it is in, counted from 1.
std::unordered_map<std::string, std::size_t> runs_of_outputs(const JsonArray& items) {
  std::unordered_map<std::string, std::size_t> run_of_output;
  std::size_t run = 0;
  bool in_run = false;
  for (const Json& item : items) {
    if (is_tool_call_output_item(item)) {
      if (!in_run) ++run;
      in_run = true;
      // An id with outputs in several runs keeps the first. Outputs a and b, a message, then
      // output c give a and b run 1 and c run 2.
      if (auto call_id = tool_call_id_of(item)) run_of_output.try_emplace(*call_id, run);
    } else {
      in_run = false;
    }
  }
  return run_of_output;
}

/// The input with the recorded calls put back and the calls' blank members filled from the records: each
/// `missing` call in front of the run of outputs that holds its own output, so that it lands in the same turn
/// as its result, and a recorded call in front of an output whose call is neither there nor `pending`.
struct RebuiltInput {
  JsonArray items;
  std::size_t inserted = 0;
  std::size_t filled = 0;
};
// Counts runs just as runs_of_outputs does, where any item but an output ends one; the two must
// change together or missing calls land at the wrong turn. The items are moved out of the array
// passed in.
RebuiltInput rebuild_input(JsonArray& items, const HistoryLookup& lookup,
                           const std::vector<HistoryEntry>& missing, const std::set<std::string>& pending,
                           std::unordered_map<std::string, std::size_t>& run_of_output) {
  RebuiltInput out;
  std::set<std::string> emitted;
  std::size_t run = 0;
  bool in_run = false;
  for (Json& item : items) {
    const auto call_id = tool_call_id_of(item);
    if (is_tool_call_item(item)) {
      in_run = false;
      if (call_id) {
        if (const Json* stored = lookup.find(*call_id); stored && fill_item_from_history(item, *stored))
          ++out.filled;
        emitted.insert(*call_id);
      }
    } else if (is_tool_call_output_item(item)) {
      if (!in_run) {
        ++run;
        // All missing calls of a run go in before its first output. With outputs a and b the
        // result is call a, call b, output a, output b, not calls and outputs in turn.
        for (const auto& [missing_id, missing_item] : missing) {
          // Each missing id comes from an output in the input, so the map already has its run.
          if (run_of_output[missing_id] != run || emitted.contains(missing_id)) continue;
          emitted.insert(missing_id);
          out.items.push_back(missing_item);
          ++out.inserted;
        }
      }
      in_run = true;
      if (call_id && !emitted.contains(*call_id) && !pending.contains(*call_id)) {
        if (const Json* stored = lookup.find(*call_id)) {
          emitted.insert(*call_id);
          out.items.push_back(*stored);
          ++out.inserted;
        }
      }
    } else {
      in_run = false;
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// Returns the number of calls inserted plus the number of items filled, 0 when nothing was
// restored. A single output object whose call is recorded becomes an array of call and output, and
// the result is 1.
std::size_t CodexChatHistory::restore_input(Json& request) const {
  if (!request.is_object()) return 0;
  JsonObject& body = request.get_object();
  std::optional<std::string> previous_id = owned(member(body, "previous_response_id").string());
  if (previous_id && previous_id->empty()) previous_id.reset();
  Json* input = find_member(request, "input");
  if (!input || (!input->is_array() && !input->is_object())) return 0;
  const bool single = input->is_object();
  // An array is moved out of the request, so from here on every path has to write the input back.
  // A single object is copied and stays in place until then.
  JsonArray items = single ? JsonArray{*input} : std::move(input->get_array());

  const InputCalls calls = calls_in(items);

  HistoryLookup lookup;
  if (previous_id) {
    if (auto record = responses_.find(*previous_id); record != responses_.end())
      lookup.previous = record->second;
  }
  // An unknown previous id leaves lookup.previous empty, and the calls are then sought in all
  // remembered responses.
  lookup.restored = collect_missing(calls.referenced, lookup.previous ? &*lookup.previous : nullptr);

  // The recorded calls whose outputs are in the input but whose calls are not.
  std::vector<HistoryEntry> missing;
  std::set<std::string> taken;
  if (lookup.previous)
    collect_entries_from(*lookup.previous, calls.output_ids, calls.call_ids, taken, missing);
  // Comes second so that the previous response's version of a call is preferred.
  collect_entries_from(lookup.restored, calls.output_ids, calls.call_ids, taken, missing);
  std::set<std::string> pending;
  for (const auto& [call_id, item] : missing) pending.insert(call_id);

  // Must run before rebuild_input, which moves the items away.
  auto run_of_output = runs_of_outputs(items);
  RebuiltInput rebuilt = rebuild_input(items, lookup, missing, pending, run_of_output);

  const std::size_t total = rebuilt.inserted + rebuilt.filled;
  if (total == 0 && single && rebuilt.items.size() == 1) {
    *input = std::move(rebuilt.items.front());
  } else {
    *input = std::move(rebuilt.items);
  }
  return total;
}

// A chunk may end in the middle of an event or hold several; the reader keeps the unfinished rest
// for the next call. Blocks without data, the "[DONE]" mark and data that does not parse are
// passed over.
std::vector<CodexChatHistoryRecorder::Recording> CodexChatHistoryRecorder::feed(std::string_view chunk) {
  std::vector<Recording> recordings;
  reader_.append(chunk);
  while (auto block = reader_.next()) {
    if (is_blank(*block)) continue;
    const SseFields fields = read_sse_fields(*block);
    if (!fields.data || trim(*fields.data).empty() || trim(*fields.data) == "[DONE]") continue;
    auto event = parse_event_json(*fields.data);
    if (!event) continue;
    JsonView view(*event);
    // Kept across events and chunks, because a finished item is recorded under the id that an
    // earlier event named.
    if (auto id = view["response"]["id"].string(); id && !id->empty())
      current_response_id_ = std::string(*id);
    const bool last =
        read_stream_event(ApiFormat::OpenAiResponses, fields.event, view).role == EventRole::Terminal;
    if (last && view["response"].exists()) {
      // No id is passed along, since record_response reads it from the response itself.
      recordings.push_back({std::nullopt, view["response"].copy(), true});
    } else if (view["type"] == "response.output_item.done" && view["item"].exists()) {
      recordings.push_back({current_response_id_, view["item"].copy(), false});
    }
  }
  return recordings;
}

void CodexChatHistoryRecorder::apply(CodexChatHistory& history, const std::vector<Recording>& recordings) {
  for (const Recording& recording : recordings) {
    if (recording.whole_response) {
      history.record_response(recording.value);
    } else {
      // An item that came before any response id was seen is dropped there.
      history.record_output_item(recording.response_id, recording.value);
    }
  }
}

}  // namespace quilvane
