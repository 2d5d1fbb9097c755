// A Responses event stream converted, as it arrives, into an Anthropic Messages event stream: text and
// refusals, reasoning (its item carried in the thinking signature), function calls, hosted web searches and
// the end of the message. Once a search is seen for a client that declared the tool, text is held back and
// sent later with its URL citations rendered; an ordering stage puts each search result right after its
// call. A body that is one JSON document instead of events is converted whole.
//
// A plain state machine: `feed` bytes cut anywhere, `fail` on a read error, `finish` at the end.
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
#include "convert/responses_stream_blocks.h"
#include "convert/responses_web_search.h"
#include "convert/sse.h"
#include "convert/web_search_ordering.h"

namespace quilvane {

class ResponsesToAnthropicStream {
 public:
  /// `web_search_tool_name` and `max_uses`: the client's hosted web-search tool, when it declared one.
  explicit ResponsesToAnthropicStream(std::optional<std::string> web_search_tool_name = std::nullopt,
                                      std::optional<std::uint64_t> max_uses = std::nullopt)
      : search_(std::move(web_search_tool_name), max_uses), ordering_(search_.tool_name()) {}

  void feed(std::string_view bytes, std::string& out);
  void fail(std::string_view error, std::string& out);
  void finish(std::string& out);
  bool ended() const { return writer_.ended(); }
  /// What ended the conversion when it failed by itself (a read error, a stream cut short, a body that is
  /// no JSON); its error event is written all the same. An error the upstream reported is not one of these:
  /// it is part of the answer.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void fail_conversion(std::string& out, std::string message, std::string_view type, bool own_type = false);
  void convert(std::string_view bytes, std::string& out);
  void convert_end(std::string& out);
  void text_event(std::string_view type, JsonView event, std::string& out);
  /// What a finished message item adds to the text the client has.
  std::vector<std::string> message_texts(JsonView item, std::optional<std::uint64_t> output_index);
  /// Whole text blocks, after closing the current one.
  void send_texts(const std::vector<std::string>& texts, std::string& out);
  void close_text(std::string& out);
  void release_held(std::string& out);
  void web_search_seen();
  void handle_event(std::string_view type, JsonView event, std::string& out);
  void handle_item(std::string_view type, JsonView event, std::string& out);
  void handle_terminal(std::string_view type, JsonView event, std::string& out);
  void ensure_started(std::string& out);
  void close_beyond_limit(std::string& out);
  Json usage_with_searches(JsonView usage) const;

  SseReader reader_;
  EventsOrDocument body_{"{["};  // an upstream may answer with one JSON document
  AnthropicEventWriter writer_;
  ResponsesBlockKeys keys_;
  ResponsesTextBlocks text_;
  ResponsesReasoningBlocks reasoning_;
  ResponsesFunctionCalls calls_;
  ResponsesWebSearch search_;
  ResponsesHeldText held_;
  WebSearchOrderingStage ordering_;
  bool holding_back_ = false;  // a hosted search was seen: text waits to go out with its citations
  std::optional<std::uint32_t> reuse_index_;  // a text block reserved for held text, never started
  std::optional<std::string> message_id_;
  std::optional<std::string> model_;
  bool output_produced_ = false;
  std::optional<std::string> error_;
};

/// The Anthropic events of a whole Responses reply: message start, one whole block per content block, the
/// ending; or one error event when the reply reports a failure.
void final_message_events(const Json& response, std::string& out);
void final_message_events(const Json& response, AnthropicEventWriter& writer, std::string& out);

}  // namespace quilvane
