/*
 * Restates parts of a Responses reply in Anthropic form, with no state kept between calls. Usage
 * counts are gathered from several naming schemes and then reduced by the cached share. Web search
 * results come from a call's sources or from the citations in message text; both use the same
 * entry builder and the same removal of repeated URLs, and citations can later fill in titles and
 * page ages. Search failures are reduced to a small set of error codes.
 */
#include "convert/responses_reply_parts.h"

#include <set>

#include "base/log.h"
#include "base/text.h"

namespace quilvane {
namespace {

bool non_empty_string(JsonView value) { return value.is_string() && !value.text().empty(); }

// A missing title is replaced by the URL, and enrich_web_search_results relies on that: a title
// equal to the URL counts as still unknown.
JsonObject result_entry(std::string_view url, JsonView title, Json page_age) {
  return JsonObject{{"type", "web_search_result"},
                    {"url", url},
                    {"title", non_empty_string(title) ? title.text() : url},
                    {"encrypted_content", ""},
                    {"page_age", std::move(page_age)}};
}

}  // namespace

JsonObject responses_usage_to_anthropic(const Json* usage_value) {
  const JsonView usage(usage_value);
  if (!usage.is_object()) return JsonObject{{"input_tokens", 0}, {"output_tokens", 0}};
  if (usage.object()->empty()) {
    log::warn("[Responses] Empty usage object received, using defaults");
    return JsonObject{{"input_tokens", 0}, {"output_tokens", 0}};
  }
  std::uint64_t input = 0, output = 0;
  // A count that is present wins even when it is 0; the Chat name is read just when the first name
  // gives no unsigned number.
  if (const auto tokens = usage["input_tokens"].u64()) {
    input = *tokens;
  } else if (const auto prompt = usage["prompt_tokens"].u64()) {
    input = *prompt;
    log::debug("[Responses] Using OpenAI field name fallback 'prompt_tokens' for input_tokens");
  }
  if (const auto tokens = usage["output_tokens"].u64()) {
    output = *tokens;
  } else if (const auto completion = usage["completion_tokens"].u64()) {
    output = *completion;
    log::debug("[Responses] Using OpenAI field name fallback 'completion_tokens' for output_tokens");
  }
  if ((input == 0) != (output == 0))
    log::debug("[Responses] Partial usage object: {}", write_json(*usage_value));
  JsonObject result{{"input_tokens", input}, {"output_tokens", output}};
  if (const auto cached = usage["input_tokens_details"]["cached_tokens"].u64()) {
    result["cache_read_input_tokens"] = *cached;
  } else if (const auto chat = usage["prompt_tokens_details"]["cached_tokens"].u64()) {
    result["cache_read_input_tokens"] = *chat;
  }
  if (const auto write = usage["input_tokens_details"]["cache_write_tokens"].u64().or_else(
          [&] { return usage["prompt_tokens_details"]["cache_write_tokens"].u64(); })) {
    result["cache_creation_input_tokens"] = *write;
  }
  // Values already under Anthropic names override the ones taken from the details above.
  for (const std::string_view key :
       {"cache_read_input_tokens", "cache_creation_input_tokens", "cache_creation"}) {
    if (usage[key].exists()) result[key] = usage[key].copy();
  }
  // The cached parts are taken out of the input, stopping at 0 because the values are unsigned:
  // input 1000 with 600 read and 100 written leaves 300, while input 50 with 80 read leaves 0 and
  // not a huge wrapped number.
  const std::uint64_t reads = member(result, "cache_read_input_tokens").u64().value_or(0);
  const std::uint64_t writes = member(result, "cache_creation_input_tokens").u64().value_or(0);
  if (reads > 0 || writes > 0) {
    std::uint64_t left = input > reads ? input - reads : 0;
    left = left > writes ? left - writes : 0;
    result["input_tokens"] = left;
  }
  return result;
}

Json drop_empty_read_pages(std::string_view tool_name, Json input) {
  JsonObject* object = input.if_object();
  if (tool_name != "Read" || !object) return input;
  // Removing moves the last member into the freed place, as clients have always received it.
  if (JsonView(object->if_contains("pages")) == "") object->erase("pages");
  return input;
}

// Text that does not parse, such as arguments cut off midway, is returned unchanged rather than
// lost. Valid "Read" arguments are written anew, so their spacing may change: {"file_path": "a",
// "pages": ""} becomes {"file_path":"a"}.
std::string normalize_read_tool_arguments(std::string_view tool_name, std::string_view arguments) {
  if (tool_name != "Read" || arguments.empty()) return std::string(arguments);
  auto parsed = parse_json(arguments);
  if (!parsed) return std::string(arguments);
  return write_json(drop_empty_read_pages(tool_name, std::move(*parsed)));
}

JsonObject web_search_call_input(JsonView item) {
  JsonObject input;
  const JsonObject* action = item["action"].object();
  if (!item.is_object() || !action) return input;
  // Other members of the action, such as its sources, stay out of the input, and a key the action
  // lacks is not added as null.
  for (const std::string_view key : {"query", "queries", "url", "pattern"}) {
    if (action->contains(key)) input[key] = action->at(key);
  }
  return input;
}

// The first entry for a URL stays, in the original order. Entries without a string URL are dropped
// as well.
void dedupe_results_by_url(JsonArray& results) {
  std::set<std::string, std::less<>> seen;
  JsonArray kept;
  for (Json& entry : results) {
    const auto url = JsonView(entry)["url"].string();
    // The set owns a copy of the URL, because the view into the entry must not be relied on after
    // the move.
    if (url && seen.emplace(*url).second) kept.push_back(std::move(entry));
  }
  results = std::move(kept);
}

JsonArray web_search_call_results(JsonView item) {
  JsonArray results;
  for (const Json& source : item["action"]["sources"].items()) {
    const JsonView view(source);
    if (!non_empty_string(view["url"])) continue;
    results.emplace_back(result_entry(view["url"].text(), view["title"],
                                      view["page_age"].is_string() ? view["page_age"].copy() : Json()));
  }
  dedupe_results_by_url(results);
  return results;
}

// Appends without removing repeats, so a caller that gathers several parts runs
// dedupe_results_by_url afterwards, as cited_sources_of_item does.
void collect_url_citation_results(JsonView parts, JsonArray& results) {
  for (const Json& part : parts.items()) {
    for (const Json& annotation : JsonView(part)["annotations"].items()) {
      const JsonView view(annotation);
      if (view["type"] == "url_citation" && non_empty_string(view["url"])) {
        results.emplace_back(result_entry(view["url"].text(), view["title"], Json()));
      }
    }
  }
}

JsonArray cited_sources_of_item(JsonView item) {
  JsonArray results;
  if (item["type"] == "message") {
    collect_url_citation_results(item["content"], results);
  } else if (item["type"] == "output_text") {
    // The collector expects a list of parts, so a lone part is wrapped in one.
    const Json alone = JsonArray{item.copy()};
    collect_url_citation_results(alone, results);
  }
  dedupe_results_by_url(results);
  return results;
}

// Citations are applied in order and known values are kept, so the first useful title or page age
// wins. A result titled with its own URL takes the title "Docs" from one citation, and a later
// citation titled "Home" no longer replaces it.
void enrich_web_search_results(JsonArray& results, const JsonArray& citations) {
  if (results.empty()) return;
  for (const Json& item : citations) {
    const JsonView citation(item);
    if (!non_empty_string(citation["url"])) continue;
    const std::string_view url = citation["url"].text();
    for (Json& entry : results) {
      JsonObject* result = entry.if_object();
      if (!result || !(member(*result, "url") == url)) continue;
      const JsonView title = citation["title"];
      const JsonView current = member(*result, "title");
      if (non_empty_string(title) && title.text() != url &&
          (!non_empty_string(current) || current.text() == url)) {
        (*result)["title"] = title.text();
      }
      if (non_empty_string(citation["page_age"]) && !non_empty_string(member(*result, "page_age"))) {
        (*result)["page_age"] = citation["page_age"].text();
      }
      // Just the first result with this URL is filled in, so the list should hold a URL once.
      break;
    }
  }
}

std::optional<JsonObject> web_search_call_error(JsonView item) {
  if (!item.is_object()) return std::nullopt;
  const auto status = item["status"].string();
  // A status other than "completed" counts as a failure even when no error is given; a missing
  // status does not.
  if (!(status && *status != "completed") && !item["error"].has_value()) return std::nullopt;
  std::vector<std::string_view> pieces;
  // The error may be an object or a bare string; whichever texts exist are searched together.
  for (const JsonView piece :
       {item["error"]["code"], item["error"]["type"], item["error"]["message"], item["error"]}) {
    if (const auto text = piece.string()) pieces.push_back(*text);
  }
  const std::string text = ascii_lower(join(pieces, " "));
  // The first match decides, so the broad "invalid" is tested last: "invalid request: query too
  // long" becomes query_too_long. Text that matches nothing stays unavailable.
  std::string_view code = "unavailable";
  if (contains_any(text, {"max_uses"})) {
    code = "max_uses_exceeded";
  } else if (contains_any(text, {"too_many_requests", "rate_limit", "rate limit"})) {
    code = "too_many_requests";
  } else if (contains_any(text, {"query_too_long", "query too long"})) {
    code = "query_too_long";
  } else if (contains_any(text, {"request_too_large", "request too large"})) {
    code = "request_too_large";
  } else if (contains_any(text, {"invalid"})) {
    code = "invalid_tool_input";
  }
  return JsonObject{{"type", "web_search_tool_result_error"}, {"error_code", code}};
}

JsonObject max_uses_exceeded_error() {
  return JsonObject{{"type", "web_search_tool_result_error"}, {"error_code", "max_uses_exceeded"}};
}

// Ordinals are compared from zero: with a limit of 2, ordinals 0 and 1 go on to their own error
// check and ordinal 2 is over the limit. The limit is tested first, so a call beyond it reports
// max_uses_exceeded even if it also failed by itself. An index without an ordinal is not held to
// the limit.
std::optional<JsonObject> web_search_error_at(std::optional<std::uint64_t> max_uses,
                                              const std::map<std::size_t, std::size_t>& ordinals,
                                              const JsonArray& output, std::size_t index) {
  if (const auto ordinal = ordinals.find(index);
      max_uses && ordinal != ordinals.end() && ordinal->second >= *max_uses) {
    return max_uses_exceeded_error();
  }
  return web_search_call_error(output.at(index));
}

}  // namespace quilvane
