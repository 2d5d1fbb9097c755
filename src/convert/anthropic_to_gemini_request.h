// An Anthropic Messages request restated as a Gemini generateContent request. Assistant turns that the
// session's recorded Gemini turns match are sent as recorded, so that their thought signatures go back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "convert/gemini_shadow.h"
#include "convert/transform_error.h"

namespace quilvane {

/// The recorded turns of a session to line up with the history; none when there is no store or session.
struct GeminiShadowSource {
  GeminiShadowStore* store = nullptr;
  std::string_view provider_id;
  std::optional<std::string_view> session_id;
};

/// The texts move out of `body`, which is left for the caller to drop.
ConvertResult<JsonObject> anthropic_to_gemini_request(Json body, const GeminiShadowSource& shadow = {});

using ToolNames = std::map<std::string, std::string, std::less<>>;
using ToolSignatures = std::map<std::string, std::string, std::less<>>;

/// The Gemini parts of one message's content, its texts moved out. `names` learns the tool calls it meets.
ConvertResult<JsonArray> anthropic_content_to_gemini_parts(Json* content, std::string_view role,
                                                           ToolNames& names, const ToolSignatures& signatures,
                                                           bool gemini3);

/// {"content": ...}: the texts of a tool result joined, or the result as it is.
JsonObject tool_result_to_function_response(const Json* content);

/// A moved media part as Gemini inline data; none unless it is a base64 data URL.
std::optional<JsonObject> media_part_to_inline_data(JsonView media);

}  // namespace quilvane
