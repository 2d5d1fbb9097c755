#include "convert/anthropic_to_responses_request.h"

#include <map>
#include <set>
#include <span>

#include "base/canonical_json.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/anthropic_to_chat_request.h"
#include "convert/reasoning_bridge.h"
#include "convert/tool_media.h"
#include "convert/tool_schema.h"

namespace quilvane {
namespace {

JsonObject input_text(std::string_view text) { return JsonObject{{"type", "input_text"}, {"text", text}}; }

bool is_text_type(JsonView type) { return type == "text" || type == "input_text" || type == "output_text"; }

std::optional<JsonObject> image_url_to_input_image(JsonView media) {
  const auto url = media["image_url"]["url"].string();
  if (!url || is_blank(*url)) return std::nullopt;
  JsonObject part{{"type", "input_image"}, {"image_url", *url}};
  if (media["image_url"]["detail"].exists()) part["detail"] = media["image_url"]["detail"].copy();
  return part;
}

JsonObject function_call_output(JsonView block) {
  const bool error = block["is_error"].is_true();
  const JsonView content = block["content"];
  JsonObject item{{"type", "function_call_output"}, {"call_id", block["tool_use_id"].text()}};
  if (!error && content.is_string()) {
    auto media = tool_result_media_parts(*content.get());
    item["output"] = media ? Json(std::move(*media)) : content.copy();
    return item;
  }
  JsonArray parts;
  if (error) parts.emplace_back(input_text(kToolResultErrorMarker));
  auto media_or_text = [&](const Json& value) {
    if (auto media = tool_result_media_parts(value)) {
      for (Json& part : *media) parts.push_back(std::move(part));
    } else {
      parts.emplace_back(
          input_text(value.is_string() ? std::string(value.get_string()) : to_canonical_json(value)));
    }
  };
  if (content.is_array()) {
    for (const Json& entry : content.items()) {
      const JsonView piece(entry);
      const JsonView type = piece["type"];
      if (type == "text") {
        if (piece["text"].is_string()) parts.emplace_back(input_text(piece["text"].text()));
      } else if (type == "image") {
        if (auto image = anthropic_image_to_input_image(piece)) {
          parts.emplace_back(std::move(*image));
        } else if (auto media = tool_result_media_parts(entry)) {
          for (Json& part : *media) parts.push_back(std::move(part));
        } else {
          parts.emplace_back(input_text(to_canonical_json(entry)));
        }
      } else if (type == "document") {
        if (auto file = anthropic_document_to_input_file(piece)) {
          parts.emplace_back(std::move(*file));
        } else {
          parts.emplace_back(input_text(to_canonical_json(entry)));
        }
      } else {
        if (auto media = tool_result_media_parts(entry)) {
          for (Json& part : *media) parts.push_back(std::move(part));
        } else {
          parts.emplace_back(input_text(to_canonical_json(entry)));
        }
      }
    }
  } else if (content.exists()) {
    media_or_text(*content.get());
  }
  item["output"] = std::move(parts);
  return item;
}

std::optional<JsonObject> web_search_call(JsonView block,
                                          const std::map<std::string, const Json*, std::less<>>& results) {
  const auto id = block["id"].string();
  if (!id || id->empty()) return std::nullopt;
  const auto found = results.find(*id);
  if (found == results.end()) return std::nullopt;
  const JsonView result(found->second);
  const JsonView input = block["input"];
  const JsonObject* fields = input.object();
  std::string_view type = "search";
  if (input["pattern"].is_string() && input["url"].is_string()) {
    type = "find_in_page";
  } else if (input["url"].is_string() && fields && !fields->contains("query") &&
             !fields->contains("queries")) {
    type = "open_page";
  }
  JsonObject action{{"type", type}};
  static constexpr std::string_view kSearchKeys[] = {"query", "queries"};
  static constexpr std::string_view kOpenPageKeys[] = {"url"};
  static constexpr std::string_view kFindKeys[] = {"url", "pattern"};
  const std::span<const std::string_view> keys =
      type == "search"      ? std::span<const std::string_view>(kSearchKeys)
      : type == "open_page" ? std::span<const std::string_view>(kOpenPageKeys)
                            : std::span<const std::string_view>(kFindKeys);
  for (const std::string_view key : keys) {
    if (fields && fields->contains(key)) action[key] = fields->at(key);
  }
  if (type == "search") {
    JsonArray sources;
    std::set<std::string, std::less<>> seen;
    for (const Json& entry : result["content"].items()) {
      const auto url = JsonView(entry)["url"].string();
      if (url && !url->empty() && seen.emplace(*url).second)
        sources.emplace_back(JsonObject{{"type", "url"}, {"url", *url}});
    }
    if (!sources.empty()) action["sources"] = std::move(sources);
  }
  const std::string_view content_type = result["content"]["type"].text();
  const bool failed =
      result["is_error"].is_true() || (content_type.size() >= 6 && content_type.ends_with("_error"));
  return JsonObject{{"type", "web_search_call"},
                    {"id", *id},
                    {"status", failed ? "failed" : "completed"},
                    {"action", std::move(action)}};
}

bool is_output_item(JsonView item) {
  return item["type"] == "web_search_call" || item["type"] == "function_call" || item["role"] == "assistant";
}

void convert_blocks(JsonArray& blocks, std::string_view role, JsonArray& items) {
  const std::string_view text_type = role == "assistant" ? "output_text" : "input_text";
  std::map<std::string, const Json*, std::less<>> results;
  for (const Json& item : blocks) {
    const JsonView block(item);
    if (block["type"] == "web_search_tool_result" && !block["tool_use_id"].text().empty()) {
      results.insert_or_assign(std::string(block["tool_use_id"].text()), &item);
    }
  }
  JsonArray pending;
  auto flush = [&] {
    if (pending.empty()) return;
    items.emplace_back(JsonObject{{"role", role}, {"content", std::exchange(pending, {})}});
  };
  for (Json& item : blocks) {
    const JsonView block(item);
    const auto type = block["type"].string();
    if (!block.is_object() || !type) continue;
    if (*type == "text") {
      if (Json* text = find_member(item, "text"); text && text->is_string())
        pending.emplace_back(JsonObject{{"type", text_type}, {"text", std::move(*text)}});
    } else if (*type == "image") {
      if (auto part = anthropic_image_to_input_image(block)) {
        pending.emplace_back(std::move(*part));
      } else {
        log::warn("[Responses] Unsupported or invalid Anthropic image block");
      }
    } else if (*type == "document") {
      if (auto part = anthropic_document_to_input_file(block)) {
        pending.emplace_back(std::move(*part));
      } else {
        log::warn("[Responses] Unsupported or invalid Anthropic document block");
      }
    } else if (*type == "tool_use") {
      flush();
      const JsonView input = block["input"];
      items.emplace_back(
          JsonObject{{"type", "function_call"},
                     {"call_id", block["id"].text()},
                     {"name", block["name"].text()},
                     {"arguments", to_canonical_json(input.exists() ? input.copy() : Json(JsonObject()))}});
    } else if (*type == "tool_result") {
      flush();
      items.emplace_back(function_call_output(block));
    } else if (*type == "thinking" || *type == "redacted_thinking") {
      const auto signature = block[*type == "thinking" ? "signature" : "data"].string();
      if (auto reasoning = signature ? decode_reasoning_signature(*signature) : std::nullopt) {
        flush();
        items.emplace_back(std::move(*reasoning));
      }
    } else if (*type == "server_tool_use") {
      if (auto call = web_search_call(block, results)) {
        flush();
        items.emplace_back(std::move(*call));
      }
    }
  }
  flush();
}

// Reasoning stays only where an output item of the same turn follows it.
void prune_trailing_reasoning(JsonArray& items, std::size_t start) {
  for (std::size_t at = items.size(); at > start; --at) {
    const JsonView item(items[at - 1]);
    if (is_output_item(item)) return;
    if (item["type"] == "reasoning") items.erase(items.begin() + static_cast<std::ptrdiff_t>(at - 1));
  }
}

ConvertResult<JsonObject> hosted_web_search_tool(JsonView tool, bool codex_oauth) {
  const std::string_view type = tool["type"].text();
  const bool dated = type == "web_search_20260209" || type == "web_search_20260318";
  if (type != "web_search" && type != "web_search_20250305" && !dated) {
    return fail_invalid_request("Anthropic WebSearch version '{}' is not supported by the Responses bridge",
                                type);
  }
  if (tool["response_inclusion"].exists()) {
    return fail_invalid_request(
        "Anthropic WebSearch response_inclusion cannot be represented by the Responses bridge");
  }
  if (tool["allowed_callers"].exists()) {
    const auto callers = tool["allowed_callers"].items();
    if (callers.size() != 1 || !(JsonView(callers[0]) == "direct")) {
      return fail_invalid_request(
          R"(Anthropic WebSearch allowed_callers must be exactly ["direct"] for the Responses bridge)");
    }
  } else if (dated) {
    return fail_invalid_request(
        R"(Anthropic WebSearch version '{}' defaults to code execution; set allowed_callers to ["direct"] for the Responses bridge)",
        type);
  }
  if (!tool["blocked_domains"].items().empty()) {
    return fail_invalid_request(
        "Anthropic WebSearch blocked_domains cannot be represented by the Responses API");
  }
  if (tool["max_uses"].has_value() && tool["max_uses"].u64().value_or(0) == 0) {
    return fail_invalid_request("Anthropic WebSearch max_uses must be a positive integer");
  }
  JsonObject converted{{"type", "web_search"}};
  if (codex_oauth) converted["external_web_access"] = true;
  if (!tool["allowed_domains"].items().empty()) {
    converted["filters"] = JsonObject{{"allowed_domains", tool["allowed_domains"].copy()}};
  }
  if (tool["user_location"].is_object()) converted["user_location"] = tool["user_location"].copy();
  return converted;
}

std::string_view hosted_name(JsonView tool) { return tool["name"].string().value_or("web_search"); }

Json responses_tool_choice(JsonView choice, const std::set<std::string, std::less<>>& hosted,
                           bool codex_oauth) {
  if (!choice.is_object()) return choice.copy();
  if (const auto word = openai_tool_choice_word(choice["type"])) return Json(*word);
  if (choice["type"] == "tool") {
    const std::string_view name = choice["name"].text();
    if (!hosted.contains(name)) return JsonObject{{"type", "function"}, {"name", name}};
    return codex_oauth ? Json("required") : Json(JsonObject{{"type", "web_search"}});
  }
  return choice.copy();
}

void append_once(JsonArray& list, std::string_view text) {
  if (std::ranges::none_of(list, [&](const Json& item) { return JsonView(item) == text; }))
    list.emplace_back(text);
}

}  // namespace

bool is_http_url(std::string_view text) {
  return starts_with_ignore_case(text, "http://") || starts_with_ignore_case(text, "https://");
}

bool is_web_search_tool(JsonView tool) {
  const auto type = tool["type"].string();
  return tool.is_object() && type && (*type == "web_search" || type->starts_with("web_search_"));
}

std::optional<std::string_view> web_search_tool_name(JsonView request) {
  const auto tools = request["tools"];
  if (!tools.is_array()) return std::nullopt;
  const JsonView choice = request["tool_choice"];
  if (choice["type"] == "tool" && !choice["name"].text().empty()) {
    for (const Json& tool : tools.items()) {
      if (is_web_search_tool(tool) && JsonView(tool)["name"] == choice["name"].text())
        return choice["name"].string();
    }
  }
  for (const Json& tool : tools.items()) {
    if (!is_web_search_tool(tool)) continue;
    const auto name = JsonView(tool)["name"].string();
    return name && !name->empty() ? name : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> web_search_max_uses(JsonView request) {
  const auto tools = request["tools"];
  if (!tools.is_array()) return std::nullopt;
  const JsonView choice = request["tool_choice"];
  std::optional<std::string_view> forced;
  if (choice["type"] == "tool" && choice["name"].is_string()) {
    for (const Json& tool : tools.items()) {
      if (is_web_search_tool(tool) && JsonView(tool)["name"] == choice["name"].text())
        forced = choice["name"].text();
    }
  }
  std::optional<std::uint64_t> smallest;
  for (const Json& tool : tools.items()) {
    if (!is_web_search_tool(tool) || (forced && !(JsonView(tool)["name"] == *forced))) continue;
    const auto uses = JsonView(tool)["max_uses"].u64();
    if (uses && *uses > 0 && (!smallest || *uses < *smallest)) smallest = uses;
  }
  return smallest;
}

std::optional<JsonObject> anthropic_image_to_input_image(JsonView block) {
  const JsonView source = block["source"];
  if (!block.is_object() || !source.exists()) return std::nullopt;
  const JsonView type = source["type"];
  if (type == "url") {
    const auto url = source["url"].string();
    if (!url || !is_http_url(*url)) return std::nullopt;
    return JsonObject{{"type", "input_image"}, {"image_url", *url}};
  }
  if (type.is_string() && !(type == "base64")) return std::nullopt;
  const auto data = source["data"].string();
  if (!data || data->empty()) return std::nullopt;
  return JsonObject{{"type", "input_image"},
                    {"image_url", fmt::format("data:{};base64,{}",
                                              source["media_type"].string().value_or("image/png"), *data)}};
}

std::optional<JsonObject> anthropic_document_to_input_file(JsonView block) {
  const JsonView source = block["source"];
  if (!block.is_object() || !source["type"].is_string()) return std::nullopt;
  std::string_view name = "document.pdf";
  if (block["title"].exists()) {
    name = block["title"].string().value_or("document.pdf");
  } else if (const auto filename = block["filename"].string()) {
    name = *filename;
  }
  if (source["type"] == "base64") {
    const auto data = source["data"].string();
    if (!data || data->empty()) return std::nullopt;
    return JsonObject{
        {"type", "input_file"},
        {"file_data",
         fmt::format("data:{};base64,{}", source["media_type"].string().value_or("application/pdf"), *data)},
        {"filename", name}};
  }
  if (source["type"] == "url") {
    const auto url = source["url"].string();
    if (!url || !is_http_url(*url)) return std::nullopt;
    return JsonObject{{"type", "input_file"}, {"file_url", *url}, {"filename", name}};
  }
  return std::nullopt;
}

std::optional<JsonArray> tool_result_media_parts(const Json& value) {
  Json copy = value;
  JsonArray media;
  const Json placeholder = input_text(kToolMediaNativeText);
  if (extract_tool_result_media(copy, media, MediaMode::ImagesOnly, placeholder, kToolMediaNativeText) == 0) {
    return std::nullopt;
  }
  JsonArray parts;
  auto text_of = [&](const Json& item) {
    const JsonView piece(item);
    if (piece.is_object() && is_text_type(piece["type"])) {
      if (piece["text"].is_string()) parts.emplace_back(input_text(piece["text"].text()));
    } else {
      parts.emplace_back(input_text(to_canonical_json(item)));
    }
  };
  if (copy.is_string()) {
    if (!copy.get_string().empty()) parts.emplace_back(input_text(copy.get_string()));
  } else if (copy.is_array()) {
    for (const Json& item : copy.as_array()) text_of(item);
  } else if (!copy.is_null()) {
    text_of(copy);
  }
  for (const Json& part : media) {
    if (auto image = image_url_to_input_image(part)) parts.emplace_back(std::move(*image));
  }
  return parts;
}

JsonArray anthropic_messages_to_responses_input(JsonArray& messages) {
  JsonArray items;
  for (Json& item : messages) {
    const JsonView message(item);
    const std::string_view role = message["role"].string().value_or("user");
    const std::size_t start = items.size();
    Json* content = find_member(item, "content");
    if (content && content->is_string()) {
      items.emplace_back(JsonObject{
          {"role", role},
          {"content", JsonArray{JsonObject{{"type", role == "assistant" ? "output_text" : "input_text"},
                                           {"text", std::move(*content)}}}}});
    } else if (JsonArray* blocks = content ? content->if_array() : nullptr) {
      convert_blocks(*blocks, role, items);
    } else {
      items.emplace_back(JsonObject{{"role", role}});
    }
    if (role == "assistant") prune_trailing_reasoning(items, start);
  }
  return items;
}

namespace {

/// The system prompt as instructions, without the billing header line a client puts first.
std::string instructions_of(JsonView request) {
  if (const auto system = request["system"].string()) return std::string(strip_billing_header_line(*system));
  std::vector<std::string_view> texts;
  for (const Json& block : request["system"].items()) {
    const auto text = JsonView(block)["text"].string();
    const std::string_view rest = text ? strip_billing_header_line(*text) : std::string_view();
    if (!rest.empty()) texts.push_back(rest);
  }
  return join(texts, "\n\n");
}

/// The request's tools as Responses tools, and the smallest use limit of its web searches. A search the
/// Codex backend is forced to is the only tool it is sent; `hosted` gets the name of every web search.
struct ResponsesTools {
  JsonArray tools;
  std::optional<std::uint64_t> max_uses;
};
ConvertResult<ResponsesTools> responses_tools(JsonView request, std::optional<std::string_view> forced,
                                              bool codex, std::set<std::string, std::less<>>& hosted) {
  ResponsesTools out;
  for (const Json& item : request["tools"].items()) {
    const JsonView tool(item);
    if (!keep_non_batch_tool(tool)) continue;
    if (is_web_search_tool(tool)) {
      hosted.emplace(hosted_name(tool));
      if (forced && *forced != hosted_name(tool)) continue;
      out.tools.emplace_back(TRY(hosted_web_search_tool(tool, codex)));
      if (const auto uses = tool["max_uses"].u64(); uses && (!out.max_uses || *uses < *out.max_uses))
        out.max_uses = uses;
      continue;
    }
    if (forced) continue;
    const JsonView schema = tool["input_schema"];
    out.tools.emplace_back(JsonObject{
        {"type", "function"},
        {"name", tool["name"].text()},
        {"description", tool["description"].copy()},
        {"parameters",
         clean_tool_parameter_schema(schema.exists() ? schema.copy() : Json(JsonObject()), true)}});
  }
  return out;
}

/// A web search's use limit: the request's own limit, or for the Codex backend, which has none, a sentence of
/// the instructions, which it takes only for a search it is forced to.
ConvertResult<void> limit_web_searches(JsonObject& responses, std::uint64_t max_uses, bool codex,
                                       bool forced) {
  if (!codex) {
    responses["max_tool_calls"] = max_uses;
    return {};
  }
  if (!forced) {
    return fail_invalid_request(
        "Anthropic WebSearch max_uses on the Codex OAuth backend requires forcing that hosted tool");
  }
  const std::string sentence =
      fmt::format("You must perform no more than {} web search calls in this response.", max_uses);
  const std::string_view before = JsonView(responses.if_contains("instructions")).text();
  responses["instructions"] = before.empty() ? sentence : fmt::format("{}\n\n{}", before, sentence);
  return {};
}

/// What the ChatGPT Codex backend demands of every request: nothing stored, the reasoning sent back, no
/// sampling settings, a stream, and instructions, tools and parallel calls always named.
void apply_codex_demands(JsonObject& responses, JsonView request, const ResponsesRequestOptions& options,
                         bool hosted) {
  responses["store"] = false;
  if (options.fast_mode) responses["service_tier"] = "priority";
  JsonArray include = request["include"].is_array() ? *request["include"].array() : JsonArray();
  append_once(include, "reasoning.encrypted_content");
  if (hosted) append_once(include, "web_search_call.action.sources");
  responses["include"] = std::move(include);
  for (const std::string_view key : {"max_output_tokens", "temperature", "top_p"})
    remove_member(responses, key);
  if (!responses.contains("instructions")) responses["instructions"] = "";
  if (!responses.contains("tools")) responses["tools"] = JsonArray();
  if (!responses.contains("parallel_tool_calls")) responses["parallel_tool_calls"] = true;
  responses["stream"] = true;
}

}  // namespace

ConvertResult<JsonObject> anthropic_to_responses_request(Json body, const ResponsesRequestOptions& options) {
  const JsonView request(body);
  const bool codex = options.codex_oauth;
  JsonObject responses;
  std::set<std::string, std::less<>> hosted;
  if (request.is_object()) {
    if (request["model"].is_string()) responses["model"] = request["model"].text();
    if (std::string instructions = instructions_of(request); !instructions.empty())
      responses["instructions"] = std::move(instructions);
    if (JsonArray* messages = find_array(body, "messages")) {
      responses["input"] = anthropic_messages_to_responses_input(*messages);
    }
    for (const auto& [from, to] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"max_tokens", "max_output_tokens"},
             {"temperature", "temperature"},
             {"top_p", "top_p"},
             {"stream", "stream"}}) {
      if (request[from].exists()) responses[to] = request[from].copy();
    }
    if (is_reasoning_model_id(request["model"].text()) && request["model"].is_string()) {
      if (const auto effort = anthropic_thinking_to_reasoning_effort(request))
        responses["reasoning"] = JsonObject{{"effort", *effort}};
    }

    const JsonView choice = request["tool_choice"];
    std::optional<std::string_view> forced;
    if (codex && choice["type"] == "tool" && choice["name"].is_string()) {
      for (const Json& tool : request["tools"].items()) {
        if (is_web_search_tool(tool) && JsonView(tool)["name"] == choice["name"].text())
          forced = choice["name"].text();
      }
    }
    ResponsesTools tools = TRY(responses_tools(request, forced, codex, hosted));
    if (!tools.tools.empty()) responses["tools"] = std::move(tools.tools);
    if (tools.max_uses) TRY(limit_web_searches(responses, *tools.max_uses, codex, forced.has_value()));
    if (choice.exists()) responses["tool_choice"] = responses_tool_choice(choice, hosted, codex);
    if (codex && choice["disable_parallel_tool_use"].boolean()) {
      responses["parallel_tool_calls"] = !*choice["disable_parallel_tool_use"].boolean();
    }
    if (!codex && !hosted.empty()) responses["include"] = JsonArray{Json("web_search_call.action.sources")};
  }
  if (options.prompt_cache_key) responses["prompt_cache_key"] = *options.prompt_cache_key;
  if (codex) apply_codex_demands(responses, request, options, !hosted.empty());
  return responses;
}

}  // namespace quilvane
