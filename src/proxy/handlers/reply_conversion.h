// What the reply's converters need of the request, taken before its body moves into the forwarder, and the
// two ways an answer is reshaped for a client that speaks another format than the provider, or whose
// namespaced tool names the provider was given flat: a converter of its stream, or its whole body at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "convert/format_conversions.h"
#include "convert/gemini_to_anthropic_response.h"
#include "convert/responses_namespace_tools.h"
#include "convert/responses_tool_kinds.h"
#include "proxy/format_plan.h"
#include "proxy/handlers/body_intake.h"
#include "proxy/handlers/reply_usage.h"
#include "proxy/proxy_error.h"

namespace quilvane::proxy {

struct SharedCodexHistory;

struct RequestFacts {
  /// Stops the upstream: when the client hangs up, or when a stream's time limit runs out.
  std::stop_source upstream_stop;
  std::optional<std::stop_callback<std::function<void()>>> on_client_gone;
  /// Set once the client has hung up.
  std::stop_token client_gone;
  ToolKindMap tool_kinds;
  NamespaceToolMap namespaces;
  bool streaming = false;
  /// Where the tool calls of a Responses client's answers from a Chat provider are recorded, so that a later
  /// turn that leaves them out is completed; none for a client of another format.
  std::shared_ptr<SharedCodexHistory> tool_call_history;

  /// What the converters read of an Anthropic client's tools: their schemas, and the hosted web search tool
  /// and its use limit, which the Responses converters keep.
  struct ClientTools {
    ToolSchemaIndex schemas;
    std::optional<std::string> web_search_tool;
    std::optional<std::uint64_t> web_search_max_uses;
  };
  /// Read from a body taken in as an index the first time a converter asks, so that a reply handed on as it
  /// came never reads them; none for a client of another format.
  const ClientTools& client_tools() const;

  /// The body's text and index the tools are read from, while they are still to be read.
  std::shared_ptr<const std::string> body_text;
  std::shared_ptr<const JsonIndex> body_index;
  mutable std::optional<ClientTools> client_tools_read;
};

/// What the converters of a client in that format read of its request's body; a relayed route's only
/// whether it streams. By pointer, since the converters point into it.
std::unique_ptr<RequestFacts> facts_of(ClientFormat client, bool relayed, const Intake& read);

/// The reply is made into another shape than the provider's: converted, or its tool names put back.
bool reshapes(const FormatPlan& plan);

/// The converter of the upstream's events into the client's; none where the plan keeps them as they are.
std::unique_ptr<StreamConversion> make_stream_converter(const FormatPlan& plan, const RequestFacts& facts,
                                                        GeminiShadowTarget shadow);

/// A whole answer in the client's shape.
Result<Json, ProxyError> convert_whole_body(const FormatPlan& plan, Json body, const RequestFacts& facts,
                                            const GeminiShadowTarget& shadow);

}  // namespace quilvane::proxy
