// An Anthropic Messages request restated as an OpenAI Responses request: the conversation as input items,
// function and hosted web-search tools, the tool choice, the prompt cache key, and the fixed demands of the
// ChatGPT Codex backend.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_index.h"
#include "convert/transform_error.h"

namespace quilvane {

inline constexpr std::string_view kToolResultErrorMarker = "[quilvane:tool-result-error]";

struct ResponsesRequestOptions {
  std::optional<std::string> prompt_cache_key;
  bool codex_oauth = false;  ///< the ChatGPT Codex backend
  bool fast_mode = false;    ///< with `codex_oauth`: the priority tier
};

/// Fails on a hosted web-search setting that the Responses format cannot express. The texts move out of
/// `body`, which is left for the caller to drop.
ConvertResult<JsonObject> anthropic_to_responses_request(Json body, const ResponsesRequestOptions& options);

/// The text the upstream writer makes of `anthropic_messages_to_responses_input`'s items for the array of
/// messages at `messages` in `index`, written from the index: the texts copied as they lie, a message that
/// needs more than that (media, thinking, a tool result other than plain text, a hosted tool) read alone.
void append_responses_input_from_index(std::string& out, const JsonIndex& index, std::uint32_t messages);

/// The Anthropic messages as Responses input items; reasoning comes back from bridged thinking signatures.
/// Texts move out of `messages`.
JsonArray anthropic_messages_to_responses_input(JsonArray& messages);

std::optional<JsonObject> anthropic_image_to_input_image(JsonView block);
std::optional<JsonObject> anthropic_document_to_input_file(JsonView block);
/// The parts of a tool result whose media go native, or none when it holds no media.
std::optional<JsonArray> tool_result_media_parts(const Json& value);

/// A hosted web-search tool: "web_search" or a dated "web_search_..." type.
bool is_web_search_tool(JsonView tool);
/// The name and the use limit of the request's web-search tool, as the client will be told them.
std::optional<std::string_view> web_search_tool_name(JsonView request);
std::optional<std::uint64_t> web_search_max_uses(JsonView request);

bool is_http_url(std::string_view text);

}  // namespace quilvane
