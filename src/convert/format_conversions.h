// The one table of the conversions between API formats: for each pair of a client's format and a
// provider's, the request converter, the stream state machine, the whole-answer converter and the format
// whose usage reader reads the provider's answer. Its keys are `converted_format_pairs()`, checked when the
// table is built, so that the provider form, the switch, the window and the proxy read the same pairs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "convert/gemini_shadow.h"
#include "convert/gemini_to_anthropic_response.h"
#include "convert/responses_to_chat_request.h"
#include "convert/responses_tool_kinds.h"
#include "convert/transform_error.h"
#include "model/api_format.h"
#include "model/provider.h"

namespace quilvane {

/// What a request converter is handed beside the body.
struct RequestConversion {
  const Provider& provider;
  /// The client's session, when the client named it.
  std::optional<std::string_view> session_id;
  GeminiShadowStore* shadow_store = nullptr;
  /// How a Chat upstream takes thinking and effort; none for its defaults.
  const ChatReasoningProfile* chat_reasoning = nullptr;
  std::uint64_t anthropic_max_tokens = 0;
};

/// What the answer's converters need of the request, taken before its body went upstream.
struct ReplyConversion {
  const ToolKindMap* tool_kinds = nullptr;
  const ToolSchemaIndex* tool_schemas = nullptr;
  /// The Anthropic client's hosted web search tool and its use limit, which the Responses converters keep.
  std::optional<std::string> web_search_tool;
  std::optional<std::uint64_t> web_search_max_uses;
  GeminiShadowTarget shadow;
};

/// A stream state machine behind the shape they all share: `feed` the provider's bytes cut anywhere, `fail`
/// on a read error, `finish` at the end; each appends the client's framed events to `out`.
class StreamConversion {
 public:
  virtual ~StreamConversion() = default;
  virtual void feed(std::string_view bytes, std::string& out) = 0;
  virtual void fail(std::string_view error, std::string& out) = 0;
  virtual void finish(std::string& out) = 0;
};

struct FormatConversion {
  FormatPair pair;
  ConvertResult<Json> (*request)(Json body, const RequestConversion& in);
  std::unique_ptr<StreamConversion> (*stream)(const ReplyConversion& in);
  ConvertResult<Json> (*whole)(const Json& body, const ReplyConversion& in);
  /// The format whose usage reader reads the provider's own answer.
  ApiFormat usage;
};

std::span<const FormatConversion> format_conversions();
/// The row of the pair; none for a pair the proxy does not convert (one format with itself included).
const FormatConversion* find_format_conversion(FormatPair pair);

}  // namespace quilvane
