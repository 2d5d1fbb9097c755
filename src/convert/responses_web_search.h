// Hosted web searches of a Responses stream as Anthropic server_tool_use blocks, each with its
// web_search_tool_result block, within the client's `max_uses`. A call's block goes out when the call is
// announced or finished; its result only once the final response is known, for the answer's URL citations
// still fill in titles and add pages. Each result block index is reserved right after its call's index, so
// the ordering stage can put the result next to its call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "convert/anthropic_events.h"

namespace quilvane {

class ResponsesWebSearch {
 public:
  ResponsesWebSearch(std::optional<std::string> tool_name, std::optional<std::uint64_t> max_uses)
      : declared_(tool_name.has_value()),
        tool_name_(tool_name && !tool_name->empty() ? *tool_name : "web_search"),
        max_uses_(max_uses) {}

  enum class Outcome { Continue, BeyondLimit };
  Outcome item_added(JsonView event, JsonView item, AnthropicEventWriter& writer, std::string& out);
  Outcome item_done(JsonView event, JsonView item, AnthropicEventWriter& writer, std::string& out);
  /// The pages a finished message item cites, kept for the results.
  void note_citations(JsonView message_item);

  /// The final response's calls, in `output` order, with the citations of its message items. True when a
  /// call beyond the limit stopped the walk: the messages after it are not used.
  bool walk_terminal_output(JsonView output, AnthropicEventWriter& writer, std::string& out);
  /// After the walk: titles from the citations, cited pages no call found added to the last successful
  /// call, calls never finished closed, then every call's result block.
  void finish_results(AnthropicEventWriter& writer, std::string& out);
  /// The early end beyond the limit: open calls closed, then every call's result block.
  void close_after_limit(AnthropicEventWriter& writer, std::string& out);

  bool declared() const { return declared_; }
  const std::string& tool_name() const { return tool_name_; }
  std::uint64_t requests() const { return requests_; }
  bool any_calls() const { return !order_.empty(); }

 private:
  enum class Registration { Registered, FirstBeyondLimit, Ignored };
  Registration register_call(const std::string& id, JsonView item);
  std::optional<std::uint32_t> find_block(JsonView event, JsonView item) const;
  void bind(const std::string& id, std::uint32_t index, AnthropicEventWriter& writer);
  void start_block(const std::string& id, std::uint32_t index, AnthropicEventWriter& writer,
                   std::string& out);
  void send_input(const std::string& id, std::uint32_t index, std::string_view input,
                  AnthropicEventWriter& writer, std::string& out);
  void close_open_blocks(AnthropicEventWriter& writer, std::string& out);
  void send_result_blocks(AnthropicEventWriter& writer, std::string& out);

  bool declared_;
  std::string tool_name_;
  std::optional<std::uint64_t> max_uses_;
  std::uint64_t requests_ = 0;
  std::set<std::string, std::less<>> seen_;
  std::vector<std::string> order_;
  std::optional<std::string> over_limit_;
  std::map<std::string, JsonArray, std::less<>> results_;
  std::map<std::string, JsonObject, std::less<>> errors_;
  std::map<std::string, std::uint32_t, std::less<>> block_by_key_;
  std::map<std::string, std::uint32_t, std::less<>> block_by_call_;
  std::map<std::uint32_t, std::string> call_by_block_;
  std::map<std::string, std::uint32_t, std::less<>> result_block_;
  std::set<std::string, std::less<>> completed_;
  JsonArray sources_;  // pages cited by finished message items
  JsonArray terminal_citations_;
  std::set<std::string, std::less<>> source_urls_;
};

}  // namespace quilvane
