// Pieces of a Responses reply restated for an Anthropic client: the usage, the arguments of the "Read"
// tool, and the hosted web search calls with their results and errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quilvane {

/// Anthropic usage: input without the cached parts; Chat names and Anthropic names are understood too.
JsonObject responses_usage_to_anthropic(const Json* usage);

/// A "Read" call loses an empty "pages" argument.
Json drop_empty_read_pages(std::string_view tool_name, Json input);
std::string normalize_read_tool_arguments(std::string_view tool_name, std::string_view arguments);

/// The input of the server_tool_use block that stands for a web_search_call item.
JsonObject web_search_call_input(JsonView item);
/// The call's sources as web_search_result entries, one per URL.
JsonArray web_search_call_results(JsonView item);
/// The pages that a message item (or an output_text part) cites, one per URL.
JsonArray cited_sources_of_item(JsonView item);
void collect_url_citation_results(JsonView parts, JsonArray& results);
void dedupe_results_by_url(JsonArray& results);
/// Gives results that only know their URL the titles and page ages of the citations.
void enrich_web_search_results(JsonArray& results, const JsonArray& citations);
/// The error content of a failed call, none for one that completed.
std::optional<JsonObject> web_search_call_error(JsonView item);
JsonObject max_uses_exceeded_error();
/// The error of the call at `index`: beyond the limit, or its own.
std::optional<JsonObject> web_search_error_at(std::optional<std::uint64_t> max_uses,
                                              const std::map<std::size_t, std::size_t>& ordinals,
                                              const JsonArray& output, std::size_t index);

}  // namespace quilvane
