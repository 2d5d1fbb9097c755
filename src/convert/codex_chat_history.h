// The tool-call items that Chat Completions upstreams produced for Responses clients, kept so that a later
// request that leaves them out (or sends them with blank fields) can be completed before it is converted.
//
// The history is plain data: the proxy keeps one per running server behind its own lock, records buffered
// replies and streams into it, and restores requests from it. Nothing here blocks or expires by time.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "convert/sse.h"

namespace quilvane {

struct HistoryRecord {
  std::vector<std::string> call_ids;  ///< In the order each was first recorded.
  std::unordered_map<std::string, Json> items;
};

using HistoryEntry = std::pair<std::string, Json>;

class CodexChatHistory {
 public:
  static constexpr std::size_t kMaxResponses = 512;

  void store(const std::string& response_id, std::vector<HistoryEntry> entries);
  /// Records the tool-call items of a Responses response object.
  void record_response(const Json& response);
  /// Records one finished output item under the current response id.
  void record_output_item(std::optional<std::string_view> response_id, const Json& item);

  /// Inserts the recorded calls that the request's tool outputs answer but its input lacks, and fills blank
  /// fields of the calls it has; gives how many items were inserted or filled.
  std::size_t restore_input(Json& request) const;

  std::size_t size() const { return response_order_.size(); }

 private:
  HistoryRecord collect_missing(const std::set<std::string>& call_ids, const HistoryRecord* previous) const;

  std::deque<std::string> response_order_;
  std::unordered_map<std::string, HistoryRecord> responses_;
  std::unordered_map<std::string, std::deque<std::string>> call_index_;
};

/// (call id, copy) for a tool-call item with a call id.
std::optional<HistoryEntry> history_entry_from_output_item(const Json& item);

/// Copies non-blank "name", "namespace", "arguments", "input", "status", "execution", "reasoning_content"
/// and "reasoning" of the stored item into the request item where it holds none.
bool fill_item_from_history(Json& item, const Json& stored);

/// Watches a converted Responses event stream, passing its bytes on unchanged, and gathers what it shows
/// to record: each finished tool-call item and the final response.
class CodexChatHistoryRecorder {
 public:
  struct Recording {
    std::optional<std::string> response_id;  ///< For an item: the current response id.
    Json value;                              ///< An output item, or a whole response.
    bool whole_response = false;
  };

  /// The events complete so far; the caller records them before passing the chunk on.
  std::vector<Recording> feed(std::string_view chunk);
  static void apply(CodexChatHistory& history, const std::vector<Recording>& recordings);

 private:
  SseReader reader_;
  std::optional<std::string> current_response_id_;
};

}  // namespace quilvane
