// Responses requests and streams for the xAI API, which takes the format but not all of it: the request
// loses what xAI refuses, and each streamed event gets namespaced tool names back and whole-number
// arguments written as integers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "convert/responses_namespace_tools.h"
#include "convert/sse.h"

namespace quilvane {

/// Rewrites the request in place; `settings` is the provider's settings (for its model catalog).
void sanitize_responses_request_for_xai(Json& request, std::string_view provider_id,
                                        std::optional<std::string_view> configured_model,
                                        const Json& settings);

/// Tool types the xAI Responses API takes.
bool is_xai_supported_tool(JsonView tool);
/// A schema of type "object".
bool is_object_schema_variant(JsonView schema);
/// An "input_text" part for the text a content element of an agent message carries.
std::optional<Json> agent_message_content_part(JsonView element);

/// Turns numbers such as 3.0 in function-call arguments into integers; gives whether anything changed.
bool rewrite_xai_function_call_arguments_event(Json& value);

/// The bytes to send for one event block (without its blank line): unchanged unless a repair applies.
std::string rewrite_xai_responses_event(std::string_view block, const NamespaceToolMap& map);

/// The xAI event stream, repaired event by event.
class XaiResponsesStream {
 public:
  explicit XaiResponsesStream(NamespaceToolMap map) : map_(std::move(map)) {}
  void feed(std::string_view bytes, std::string& out);
  /// The end of the upstream: a last event without its blank line is still repaired and sent.
  void finish(std::string& out);

 private:
  NamespaceToolMap map_;
  SseReader reader_;
  std::string tail_;
};

}  // namespace quilvane
