// A whole Gemini reply restated as an Anthropic message, and what the Gemini stream shares with it: the
// repair of tool-call arguments against the client's schemas, the usage, synthetic call ids.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "convert/gemini_shadow.h"
#include "convert/transform_error.h"

namespace quilvane {

struct ToolSchemaEntry {
  std::vector<std::string> properties;  ///< in schema order
  std::vector<std::string> required;
};
using ToolSchemaIndex = std::map<std::string, ToolSchemaEntry, std::less<>>;

/// The client's tools that declare properties, by name.
ToolSchemaIndex index_tool_schemas(JsonView request);

/// Repairs the arguments of function calls that a model put under the wrong names.
void rectify_gemini_tool_args(JsonArray& parts, const ToolSchemaIndex* index);

JsonObject gemini_usage_to_anthropic(JsonView usage_metadata);

/// Where a reply is recorded for the next request of the same session; all three or nothing.
struct GeminiShadowTarget {
  GeminiShadowStore* store = nullptr;
  std::optional<std::string> provider_id;
  std::optional<std::string> session_id;

  bool active() const { return store && provider_id && session_id; }
};

/// Fails only when a reply that was not blocked has no candidates.
ConvertResult<JsonObject> gemini_to_anthropic_response(const Json& body,
                                                       const GeminiShadowTarget& shadow = {},
                                                       const ToolSchemaIndex* index = nullptr);

/// The tool call a Gemini part holds, or none; `synthesize_id` gives a call without an id a synthetic one.
std::optional<GeminiShadowToolCall> gemini_function_call_record(JsonView part, bool synthesize_id);

}  // namespace quilvane
