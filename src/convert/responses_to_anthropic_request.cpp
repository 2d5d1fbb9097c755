#include "convert/responses_to_anthropic_request.h"

#include <algorithm>
#include <set>

#include "base/canonical_json.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/anthropic_content_parts.h"
#include "convert/codex_chat_common.h"
#include "convert/responses_reply_parts.h"

namespace quilvane {
namespace {

constexpr std::string_view kEmptyMessages = "cannot convert Codex request: empty messages";
constexpr std::string_view kContinuing = "(continuing the conversation)";

std::unexpected<InvalidRequestError> invalid(std::string message) {
  return std::unexpected(InvalidRequestError{std::move(message)});
}

JsonObject text_block(std::string_view text) { return JsonObject{{"type", "text"}, {"text", text}}; }

JsonArray* content_of(Json& message) { return find_array(message, "content"); }

void push_message_block(JsonArray& messages, std::string_view role, Json block) {
  if (!messages.empty() && JsonView(messages.back())["role"] == role) {
    if (JsonArray* content = content_of(messages.back())) {
      content->push_back(std::move(block));
      return;
    }
  }
  messages.push_back(JsonObject{{"role", role}, {"content", JsonArray{std::move(block)}}});
}

// Inserts after the leading run of blocks whose type is one of `types`.
void insert_after_leading(JsonArray& content, std::initializer_list<std::string_view> types, Json block) {
  auto at = std::find_if(content.begin(), content.end(), [&](const Json& existing) {
    return !is_one_of(JsonView(existing)["type"].text(), types);
  });
  content.insert(at, std::move(block));
}

Json* last_with_role(JsonArray& messages, std::string_view role) {
  if (messages.empty() || JsonView(messages.back())["role"] != role || !content_of(messages.back()))
    return nullptr;
  return &messages.back();
}

Result<void, InvalidRequestError> convert_call(JsonArray& messages, JsonView item, std::string_view type,
                                               const ToolKindMap& tools) {
  JsonView call_id_value = item["call_id"].is_string() ? item["call_id"] : item["id"];
  const std::string call_id(call_id_value.text());
  if (item["status"] == "incomplete") {
    log::warn("[Codex/Anthropic] Dropping incomplete historical tool call: type={}, call_id={}", type,
              call_id);
    return {};
  }
  const std::string_view own_name = item["name"].text();
  Json block;
  if (type == "function_call") {
    std::string name = registered_tool_name(tools, own_name, item["namespace"].string());
    Json input = JsonObject{};
    if (auto arguments = item["arguments"].string(); arguments && !is_blank(*arguments)) {
      auto parsed = parse_json(*arguments);
      if (!parsed)
        return invalid(fmt::format("Invalid function_call arguments for '{}': {}", own_name, parsed.error()));
      if (!parsed->is_object())
        return invalid(fmt::format("Function call arguments for '{}' must be a JSON object", own_name));
      input = std::move(*parsed);
    }
    input = drop_empty_read_pages(own_name, std::move(input));
    block = JsonObject{
        {"type", "tool_use"}, {"id", call_id}, {"name", std::move(name)}, {"input", std::move(input)}};
  } else if (type == "custom_tool_call") {
    Json input = item["input"].exists() ? item["input"].copy() : Json("");
    block = JsonObject{{"type", "tool_use"},
                       {"id", call_id},
                       {"name", own_name},
                       {"input", JsonObject{{"input", std::move(input)}}}};
  } else {
    Json input = item["arguments"].is_object() ? item["arguments"].copy() : Json(JsonObject{});
    block = JsonObject{
        {"type", "tool_use"}, {"id", call_id}, {"name", "tool_search"}, {"input", std::move(input)}};
  }
  push_message_block(messages, "assistant", std::move(block));
  return {};
}

void take_media_content(Json& content, bool& is_error, const Json& value, bool& taken) {
  if (auto media = tool_result_media_to_anthropic_content(value)) {
    content = std::move(media->blocks);
    is_error = is_error || media->is_error;
    taken = true;
  }
}

void convert_tool_result(JsonArray& messages, JsonView item) {
  const std::string call_id(item["call_id"].text());
  JsonView output = item["output"];
  Json content;
  bool is_error = false;
  if (!output.exists()) {
    content = to_canonical_json(*item.get());
  } else if (output.is_string()) {
    bool taken = false;
    take_media_content(content, is_error, *output.get(), taken);
    if (!taken) content = output.copy();
  } else if (output.is_array()) {
    JsonArray blocks;
    for (const Json& element : output.items()) {
      JsonView part(element);
      const std::string_view type = part["type"].text();
      if (type == "input_text" || type == "output_text") {
        if (auto text = part["text"].string()) {
          if (*text == kToolResultErrorMarker) {
            is_error = true;
          } else {
            blocks.push_back(text_block(*text));
          }
        }
      } else if (type == "input_file" || type == "input_image") {
        auto block = type == "input_file" ? file_part_to_anthropic_document(part)
                                          : image_part_to_anthropic_block(part);
        blocks.push_back(block ? Json(std::move(*block)) : Json(text_block(to_canonical_json(element))));
      } else if (auto media = tool_result_media_to_anthropic_content(element)) {
        is_error = is_error || media->is_error;
        for (Json& block : media->blocks) blocks.push_back(std::move(block));
      } else {
        blocks.push_back(text_block(to_canonical_json(element)));
      }
    }
    content = std::move(blocks);
  } else {
    bool taken = false;
    take_media_content(content, is_error, *output.get(), taken);
    if (!taken) content = to_canonical_json(*output.get());
  }
  JsonObject block{{"type", "tool_result"}, {"tool_use_id", call_id}, {"content", std::move(content)}};
  if (is_error) block["is_error"] = true;
  if (Json* last = last_with_role(messages, "user")) {
    insert_after_leading(*content_of(*last), {"tool_result"}, std::move(block));
  } else {
    messages.push_back(JsonObject{{"role", "user"}, {"content", JsonArray{std::move(block)}}});
  }
}

void replay_thinking(JsonArray& messages, JsonView item) {
  auto text = item["encrypted_content"].string();
  if (!text) return;
  auto block = decode_thinking_replay(*text);
  if (!block) return;
  if (Json* last = last_with_role(messages, "assistant")) {
    insert_after_leading(*content_of(*last), {"thinking", "redacted_thinking"}, std::move(*block));
  } else {
    messages.push_back(JsonObject{{"role", "assistant"}, {"content", JsonArray{std::move(*block)}}});
  }
}

void convert_message(JsonArray& messages, JsonView item) {
  const std::string_view role_text = item["role"].text();
  if (role_text == "developer" || role_text == "system") return;
  const std::string_view role = role_text == "assistant" ? "assistant" : "user";
  JsonView content = item["content"];
  if (auto text = content.string()) {
    if (!is_blank(*text)) push_message_block(messages, role, text_block(*text));
    return;
  }
  for (const Json& element : content.items()) {
    JsonView part(element);
    const std::string_view type = part["type"].text();
    std::optional<JsonObject> block;
    if ((type == "input_text" || type == "output_text") && !is_blank(part["text"].text())) {
      block = text_block(part["text"].text());
    } else if (type == "refusal" && !is_blank(part["refusal"].text())) {
      block = text_block(part["refusal"].text());
    } else if (type == "input_image") {
      block = image_part_to_anthropic_block(part);
    } else if (type == "input_file") {
      block = file_part_to_anthropic_document(part);
    }
    if (block) push_message_block(messages, role, std::move(*block));
  }
}

std::vector<std::string> collect_block_ids(const Json& message, std::string_view type, std::string_view key) {
  std::vector<std::string> ids;
  for (const Json& block : JsonView(message)["content"].items())
    if (JsonView(block)["type"] == type) ids.emplace_back(JsonView(block)[key].text());
  return ids;
}

bool message_content_not_empty(const Json& message) {
  JsonView content = JsonView(message)["content"];
  return !content.is_array() || !content.items().empty();
}

void strip_tool_result_blocks(Json& message) {
  if (JsonArray* content = content_of(message)) {
    JsonArray kept;
    for (Json& block : *content)
      if (JsonView(block)["type"] != "tool_result") kept.push_back(std::move(block));
    *content = std::move(kept);
  }
}

void strip_tool_results_without_call(Json& message, const std::vector<std::string>& calls) {
  if (JsonArray* content = content_of(message)) {
    JsonArray kept;
    for (Json& block : *content) {
      const JsonView view(block);
      const bool orphan = view["type"] == "tool_result" && view["tool_use_id"].is_string() &&
                          !view["tool_use_id"].text().empty() &&
                          std::ranges::find(calls, view["tool_use_id"].text()) == calls.end();
      if (!orphan) kept.push_back(std::move(block));
    }
    *content = std::move(kept);
  }
}

void drop_tool_uses_without_result(Json& message, const std::vector<std::string>& results) {
  if (JsonArray* content = content_of(message)) {
    JsonArray kept;
    for (Json& block : *content) {
      const JsonView view(block);
      const bool unanswered =
          view["type"] == "tool_use" && std::ranges::find(results, view["id"].text()) == results.end();
      if (!unanswered) kept.push_back(std::move(block));
    }
    *content = std::move(kept);
  }
}

bool complete_pair(const std::vector<std::string>& calls, const std::vector<std::string>& results) {
  const std::set<std::string> call_set(calls.begin(), calls.end());
  const std::set<std::string> result_set(results.begin(), results.end());
  if (call_set.size() != calls.size() || result_set.size() != results.size()) return false;
  if (call_set.contains("") || result_set.contains("")) return false;
  return call_set == result_set;
}

void drop_messages_with_empty_content(JsonArray& messages) {
  JsonArray kept;
  for (Json& message : messages)
    if (message_content_not_empty(message) || !message.is_object()) kept.push_back(std::move(message));
  messages = std::move(kept);
}

// --- the thinking decision ---

bool replay_condition(const JsonArray& messages) {
  if (messages.empty() || JsonView(messages.back())["role"] != "user") return false;
  const auto result_ids = collect_block_ids(messages.back(), "tool_result", "tool_use_id");
  if (!JsonView(messages.back())["content"].is_array() || result_ids.empty()) return true;
  if (std::ranges::any_of(result_ids, [](const std::string& id) { return id.empty(); })) return false;
  // A tool_result whose tool_use_id is not a string reads as "" above and fails here too.
  if (messages.size() < 2) return false;
  JsonView previous(messages[messages.size() - 2]);
  if (previous["role"] != "assistant" || previous["content"].items().empty()) return false;
  const bool has_thinking = std::ranges::any_of(previous["content"].items(), [](const Json& block) {
    return is_one_of(JsonView(block)["type"].text(), {"thinking", "redacted_thinking"});
  });
  if (!has_thinking) return false;
  const auto call_ids = collect_block_ids(messages[messages.size() - 2], "tool_use", "id");
  return std::ranges::all_of(
      result_ids, [&](const std::string& id) { return std::ranges::find(call_ids, id) != call_ids.end(); });
}

std::optional<std::uint64_t> thinking_budget(std::string_view effort) {
  const std::string word = ascii_lower(trim(effort));
  if (word == "minimal" || word == "low") return 2048;
  if (word == "medium") return 8192;
  if (word == "high") return 16384;
  if (word == "xhigh" || word == "max" || word == "ultra") return 24576;
  return std::nullopt;
}

struct ThinkingDecision {
  std::optional<Json> thinking;         // written before the limit
  std::optional<Json> output_config;    // written before the limit
  std::optional<std::uint64_t> budget;  // written after the limit
  bool active = false;
};

Result<ThinkingDecision, InvalidRequestError> decide_thinking(std::string_view model,
                                                              std::optional<std::string_view> effort,
                                                              bool replayable, std::uint64_t max_tokens) {
  const std::string normalized = normalize_model_id(model);
  const bool required = contains_any(normalized, {"fable-5", "mythos-5"});
  const bool adaptive_only = contains_any(normalized, {"fable-5", "mythos-5", "mythos-preview", "sonnet-5"});
  const bool adaptive = is_adaptive_thinking_model(model);
  const auto mapped = reasoning_effort_to_anthropic_effort(effort);
  const bool off = effort && is_one_of(ascii_lower(trim(*effort)), {"off", "none", "disabled"});
  const Json disabled = JsonObject{{"type", "disabled"}};
  const Json adaptive_thinking = JsonObject{{"type", "adaptive"}};
  auto effort_config = [](std::string_view value) { return Json(JsonObject{{"effort", value}}); };

  ThinkingDecision decision;
  if (adaptive_only) {
    if (!replayable) {
      if (required)
        return invalid(
            "Anthropic model requires thinking, but the tool history has no signed thinking block to replay");
      decision.thinking = disabled;
    } else if (required) {
      decision.thinking = adaptive_thinking;
      if (mapped) {
        decision.output_config = effort_config(*mapped);
      } else if (off) {
        decision.output_config = effort_config("low");
      }
      decision.active = true;
    } else if (off) {
      decision.thinking = disabled;
    } else {
      decision.thinking = adaptive_thinking;
      if (mapped) decision.output_config = effort_config(*mapped);
      decision.active = true;
    }
  } else if (adaptive) {
    if (!replayable) {
      if (mapped) decision.thinking = disabled;
    } else if (off) {
      decision.thinking = disabled;
    } else if (mapped) {
      decision.thinking = adaptive_thinking;
      decision.output_config = effort_config(*mapped);
      decision.active = true;
    }
  } else if (replayable) {
    if (off) {
      decision.thinking = disabled;
    } else if (auto budget = effort ? thinking_budget(*effort) : std::nullopt) {
      const std::uint64_t capped = std::min(*budget, max_tokens / 2);
      if (capped >= 1024) {
        decision.budget = capped;
        decision.active = true;
      }
    }
  }
  return decision;
}

Json anthropic_tool_choice(JsonView choice, const ToolKindMap& tools) {
  auto typed = [](std::string_view type) { return Json(JsonObject{{"type", type}}); };
  auto tool = [](std::string name) { return Json(JsonObject{{"type", "tool"}, {"name", std::move(name)}}); };
  if (auto text = choice.string()) {
    if (*text == "none") return typed("none");
    if (*text == "required") return typed("any");
    return typed("auto");
  }
  if (!choice.is_object()) return typed("auto");
  const std::string_view type = choice["type"].text();
  if (type == "function")
    return tool(registered_tool_name(tools, choice["name"].text(), choice["namespace"].string()));
  if (type == "custom") return tool(std::string(choice["name"].text()));
  if (type == "tool_search") return tool("tool_search");
  return typed("auto");
}

void copy_sampling(JsonObject& output, JsonView request) {
  for (std::string_view key : {"temperature", "top_p"})
    if (request[key].exists()) output[key] = request[key].copy();
}

}  // namespace

Result<JsonArray, InvalidRequestError> responses_input_to_anthropic_messages(const JsonArray& items,
                                                                             const ToolKindMap& tools) {
  JsonArray messages;
  for (const Json& element : items) {
    JsonView item(element);
    if (!item.is_object()) continue;
    const std::string_view type = item["type"].text();
    if (type == "reasoning") {
      replay_thinking(messages, item);
    } else if (type == "input_text") {
      if (!is_blank(item["text"].text()))
        push_message_block(messages, "user", text_block(item["text"].text()));
    } else if (type == "input_image") {
      if (auto block = image_part_to_anthropic_block(item))
        push_message_block(messages, "user", std::move(*block));
    } else if (is_one_of(type, {"function_call", "custom_tool_call", "tool_search_call"})) {
      TRY(convert_call(messages, item, type, tools));
    } else if (is_one_of(type, {"function_call_output", "custom_tool_call_output", "tool_search_output"})) {
      convert_tool_result(messages, item);
    } else {
      convert_message(messages, item);
    }
  }
  return messages;
}

Result<void, InvalidRequestError> normalize_anthropic_messages(JsonArray& messages) {
  // Every assistant turn must have all its calls answered in the next message, and nothing else answered.
  JsonArray paired;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Json& message = messages[i];
    const bool assistant = JsonView(message)["role"] == "assistant";
    auto calls = assistant ? collect_block_ids(message, "tool_use", "id") : std::vector<std::string>{};
    if (!calls.empty()) {
      const bool has_next = i + 1 < messages.size() && JsonView(messages[i + 1])["role"] == "user";
      // A result whose call is gone (one the client cut short and sent as incomplete) goes alone; the
      // calls it answered are still paired with their results.
      if (has_next) strip_tool_results_without_call(messages[i + 1], calls);
      const auto results = has_next ? collect_block_ids(messages[i + 1], "tool_result", "tool_use_id")
                                    : std::vector<std::string>{};
      // A call the client cut short, which no result answers, is left out; the calls answered keep their
      // results, and the turn its text, also where no call is left.
      if (!complete_pair(calls, results)) {
        drop_tool_uses_without_result(message, results);
        calls = collect_block_ids(message, "tool_use", "id");
        if (calls.empty()) {
          if (message_content_not_empty(message)) paired.push_back(std::move(message));
          continue;
        }
      }
      if (complete_pair(calls, results)) {
        paired.push_back(std::move(message));
        paired.push_back(std::move(messages[++i]));
      } else if (has_next) {
        Json& next = messages[++i];
        strip_tool_result_blocks(next);
        if (message_content_not_empty(next)) paired.push_back(std::move(next));
      }
      continue;
    }
    if (JsonView(message)["role"] == "user") strip_tool_result_blocks(message);
    if (message_content_not_empty(message)) paired.push_back(std::move(message));
  }
  messages = std::move(paired);
  drop_messages_with_empty_content(messages);
  if (messages.empty()) return invalid(std::string(kEmptyMessages));
  if (JsonView(messages.front())["role"] != "user")
    messages.insert(messages.begin(),
                    JsonObject{{"role", "user"}, {"content", JsonArray{text_block(kContinuing)}}});
  if (JsonView(messages.back())["role"] == "assistant") {
    if (JsonArray* content = content_of(messages.back()); content && !content->empty()) {
      Json& last = content->back();
      if (JsonView(last)["type"] == "text" && JsonView(last)["text"].is_string()) {
        const std::string_view text = JsonView(last)["text"].text();
        const std::string_view kept = trim_end(text);
        if (kept.empty()) {
          content->pop_back();
        } else if (kept.size() != text.size()) {
          last.get_object()["text"] = std::string(kept);
        }
      }
    }
  }
  drop_messages_with_empty_content(messages);
  if (messages.empty()) return invalid(std::string(kEmptyMessages));
  return {};
}

Result<JsonObject, InvalidRequestError> responses_to_anthropic_request(Json request,
                                                                       std::uint64_t default_max_tokens) {
  const ToolKindMap tools = tool_kind_map_from_request(request);
  JsonView view(request);
  JsonObject output;
  if (view["model"].is_string()) output["model"] = view["model"].copy();
  const std::string_view model = view["model"].text();

  std::vector<std::string> system;
  if (auto instructions = non_blank(view["instructions"].string())) system.emplace_back(*instructions);
  for (const Json& element : view["input"].items()) {
    JsonView item(element);
    if (!is_one_of(item["role"].text(), {"developer", "system"}) || !item["role"].is_string()) continue;
    if (auto text = non_blank(item["content"].string())) system.emplace_back(*text);
    for (const Json& part : item["content"].items()) {
      if (!is_one_of(JsonView(part)["type"].text(), {"text", "input_text", "output_text"})) continue;
      if (auto text = non_blank(JsonView(part)["text"].string())) system.emplace_back(*text);
    }
  }
  if (!system.empty()) output["system"] = join(system, "\n\n");

  JsonArray messages;
  if (auto input = view["input"].string(); input && !is_blank(*input)) {
    messages.push_back(JsonObject{{"role", "user"}, {"content", JsonArray{text_block(*input)}}});
  } else if (const JsonArray* items = view["input"].array()) {
    messages = TRY(responses_input_to_anthropic_messages(*items, tools));
  }
  TRY(normalize_anthropic_messages(messages));
  const bool replayable = replay_condition(messages);
  output["messages"] = std::move(messages);

  const std::optional<std::string_view> effort = view["reasoning"]["effort"].string();
  const std::int64_t requested_max = view["max_output_tokens"].i64().value_or(0);
  const std::uint64_t max_tokens =
      requested_max >= 1 ? static_cast<std::uint64_t>(requested_max) : default_max_tokens;
  ThinkingDecision decision = TRY(decide_thinking(model, effort, replayable, max_tokens));
  if (decision.thinking) output["thinking"] = std::move(*decision.thinking);
  if (decision.output_config) output["output_config"] = std::move(*decision.output_config);
  output["max_tokens"] = max_tokens;
  if (decision.budget)
    output["thinking"] = JsonObject{{"type", "enabled"}, {"budget_tokens", *decision.budget}};
  if (!decision.active) copy_sampling(output, view);
  if (view["stream"].exists()) output["stream"] = view["stream"].copy();

  JsonArray anthropic_tools;
  for (const Json& definition : tools.definitions)
    if (auto tool = anthropic_tool_from_chat_tool(definition)) anthropic_tools.push_back(std::move(*tool));
  if (anthropic_tools.empty()) return output;
  output["tools"] = std::move(anthropic_tools);

  if (request.is_object() && request.get_object().contains("tool_choice")) {
    Json choice = anthropic_tool_choice(view["tool_choice"], tools);
    const std::string_view type = JsonView(choice)["type"].text();
    if ((type == "tool" || type == "any") && decision.active) {
      if (contains_any(normalize_model_id(model), {"fable-5", "mythos-5"}))
        return invalid("Anthropic model requires adaptive thinking and cannot honor a forced tool_choice");
      output["thinking"] = JsonObject{{"type", "disabled"}};
      remove_member(output, "output_config");
      copy_sampling(output, view);
    }
    output["tool_choice"] = std::move(choice);
  }
  if (view["parallel_tool_calls"].boolean() == false) {
    Json& choice = output["tool_choice"];
    if (!choice.is_object()) choice = JsonObject{{"type", "auto"}};
    choice.get_object()["disable_parallel_tool_use"] = true;
  }
  return output;
}

}  // namespace quilvane
