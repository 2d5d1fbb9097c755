#include "convert/responses_to_anthropic_response.h"

#include <map>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "convert/citations.h"
#include "convert/reasoning_bridge.h"
#include "convert/responses_reply_parts.h"
#include "convert/stream_events.h"

namespace quilvane {
namespace {

struct Searches {
  std::vector<std::size_t> positions;           // of the web_search_call items
  std::map<std::size_t, std::size_t> ordinals;  // position -> ordinal
  std::map<std::size_t, JsonArray> results;     // position -> results, for kept searches without error
  std::size_t end = 0;                          // items from here on are ignored
};

Searches prepare_searches(const JsonArray& output, std::optional<std::uint64_t> max_uses) {
  Searches searches;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (JsonView(output[i])["type"] == "web_search_call") {
      searches.ordinals[i] = searches.positions.size();
      searches.positions.push_back(i);
    }
  }
  searches.end = output.size();
  std::vector<std::size_t> kept = searches.positions;
  if (max_uses && searches.positions.size() > *max_uses) {
    searches.end = searches.positions[*max_uses] + 1;
    kept.resize(*max_uses + 1);
  }
  JsonArray cited;
  std::set<std::string, std::less<>> cited_urls;
  for (std::size_t i = 0; i < searches.end; ++i) {
    for (Json& source : cited_sources_of_item(output[i])) {
      const auto url = JsonView(source)["url"].string();
      if (url && cited_urls.emplace(*url).second) cited.push_back(std::move(source));
    }
  }
  std::set<std::string, std::less<>> result_urls;
  std::optional<std::size_t> last_good;
  for (const std::size_t position : kept) {
    if (web_search_error_at(max_uses, searches.ordinals, output, position)) continue;
    JsonArray results = web_search_call_results(output[position]);
    enrich_web_search_results(results, cited);
    for (const Json& result : results) result_urls.emplace(JsonView(result)["url"].text());
    searches.results[position] = std::move(results);
    last_good = position;
  }
  if (last_good) {
    JsonArray& results = searches.results[*last_good];
    std::set<std::string, std::less<>> present;
    for (const Json& result : results) present.emplace(JsonView(result)["url"].text());
    for (const Json& source : cited) {
      const std::string_view url = JsonView(source)["url"].text();
      if (!result_urls.contains(url) && present.emplace(url).second) results.push_back(source);
    }
  }
  return searches;
}

ConvertResult<Json> function_call_input(JsonView item, std::string_view name, bool complete) {
  const std::string_view text = item["arguments"].string().value_or("{}");
  if (is_blank(text)) return Json(JsonObject());
  auto parsed = parse_json(text);
  if (!parsed) {
    if (complete) return fail_transform("Invalid function_call arguments for '{}': {}", name, parsed.error());
    log::warn("[Responses] Replacing incomplete function_call '{}' arguments with an empty object: {}", name,
              parsed.error());
    return Json(JsonObject());
  }
  if (!parsed->is_object()) {
    if (complete) return fail_transform("Function call arguments for '{}' must be a JSON object", name);
    log::warn("[Responses] Replacing incomplete function_call '{}' non-object arguments with an empty object",
              name);
    return Json(JsonObject());
  }
  return drop_empty_read_pages(name, std::move(*parsed));
}

void message_blocks(JsonView item, JsonArray& content) {
  for (const Json& part_value : item["content"].items()) {
    const JsonView part(part_value);
    if (part["type"] == "refusal" && !part["refusal"].text().empty()) {
      content.emplace_back(JsonObject{{"type", "text"}, {"text", part["refusal"].text()}});
    } else if (part["type"] == "output_text" && !part["text"].text().empty()) {
      const JsonArray* annotations = part["annotations"].array();
      content.emplace_back(JsonObject{
          {"type", "text"},
          {"text", render_url_citations(part["text"].text(), annotations ? *annotations : JsonArray())}});
    }
  }
}

}  // namespace

std::string upstream_error_message(JsonView response, std::string_view fallback) {
  std::optional<std::string_view> message;
  for (const JsonView candidate : {response["error"]["message"], response["message"], response["error"]}) {
    if ((message = candidate.string())) break;
  }
  if (!message || is_blank(*message)) return std::string(fallback);
  return std::string(*message);
}

std::optional<std::string_view> responses_stop_reason(std::optional<std::string_view> status,
                                                      bool saw_tool_use,
                                                      std::optional<std::string_view> incomplete_reason) {
  if (!status) return std::nullopt;
  if (*status == "completed") return saw_tool_use ? "tool_use" : "end_turn";
  if (*status == "incomplete")
    return anthropic_stop_reason(
        answer_end_of_reason(ApiFormat::OpenAiResponses, incomplete_reason.value_or("max_output_tokens")));
  return "end_turn";
}

ConvertResult<JsonObject> responses_to_anthropic_response(
    const Json& value, std::optional<std::string_view> web_search_tool_name,
    std::optional<std::uint64_t> max_uses) {
  const JsonView response(value);
  if (!response.is_object()) return fail_transform("No output in response");
  const auto status = response["status"].string();
  if (status == "failed") {
    return fail_transform("Responses upstream failed: {}",
                          upstream_error_message(response, "response generation failed"));
  }
  if (status == "cancelled") {
    return fail_transform("Responses upstream cancelled the response: {}",
                          upstream_error_message(response, "response generation was cancelled"));
  }
  if (response["error"].has_value()) {
    return fail_transform("Responses upstream returned an error envelope: {}",
                          upstream_error_message(response, "unknown upstream error"));
  }
  const JsonArray* output = response["output"].array();
  if (!output) return fail_transform("No output in response");
  const bool complete = status == "completed";
  const std::string_view tool_name =
      web_search_tool_name && !web_search_tool_name->empty() ? *web_search_tool_name : "web_search";

  Searches searches = prepare_searches(*output, max_uses);
  JsonArray content;
  bool saw_tool_use = false;
  std::uint64_t web_searches = 0;
  for (std::size_t position = 0; position < searches.end; ++position) {
    const JsonView item((*output)[position]);
    const JsonView type = item["type"];
    if (type == "message") {
      message_blocks(item, content);
    } else if (type == "reasoning") {
      if (auto block = reasoning_item_to_thinking_block(item)) content.emplace_back(std::move(*block));
    } else if (type == "function_call") {
      const std::string_view name = item["name"].text();
      Json input = TRY(function_call_input(item, name, complete));
      content.emplace_back(JsonObject{
          {"type", "tool_use"}, {"id", item["call_id"].text()}, {"name", name}, {"input", std::move(input)}});
      saw_tool_use = true;
    } else if (type == "web_search_call") {
      const bool exceeded = max_uses && searches.ordinals.at(position) >= *max_uses;
      const std::string id =
          !item["id"].text().empty() ? std::string(item["id"].text()) : fmt::format("ws_{}", position);
      content.emplace_back(JsonObject{{"type", "server_tool_use"},
                                      {"id", id},
                                      {"name", tool_name},
                                      {"input", web_search_call_input(item)},
                                      {"caller", JsonObject{{"type", "direct"}}}});
      Json result;
      if (exceeded) {
        result = max_uses_exceeded_error();
      } else if (auto error = web_search_call_error(item)) {
        result = std::move(*error);
      } else {
        result = std::move(searches.results[position]);
      }
      content.emplace_back(JsonObject{{"type", "web_search_tool_result"},
                                      {"tool_use_id", id},
                                      {"content", std::move(result)},
                                      {"caller", JsonObject{{"type", "direct"}}}});
      if (!exceeded) ++web_searches;
    }
  }

  const auto stop =
      responses_stop_reason(status, saw_tool_use, response["incomplete_details"]["reason"].string());
  JsonObject usage = responses_usage_to_anthropic(response["usage"].get());
  if (web_searches > 0) usage["server_tool_use"] = JsonObject{{"web_search_requests", web_searches}};
  return JsonObject{{"id", response["id"].text()},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", std::move(content)},
                    {"model", response["model"].text()},
                    {"stop_reason", stop ? Json(*stop) : Json()},
                    {"stop_sequence", nullptr},
                    {"usage", std::move(usage)}};
}

}  // namespace quilvane
