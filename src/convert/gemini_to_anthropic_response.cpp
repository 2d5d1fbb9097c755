#include "convert/gemini_to_anthropic_response.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "convert/stream_events.h"

namespace quilvane {
namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Takes `from` out of `args` and appends it under `to`; the last member moves into the gap.
void rename_member(JsonObject& args, std::string_view from, std::string_view to) {
  Json value = args.at(from);
  args.erase(from);
  args[to] = std::move(value);
}

void rectify_call(JsonObject& call, const ToolSchemaIndex& index) {
  const auto name = JsonView(call.if_contains("name")).string();
  JsonObject* args = call.contains("args") ? call.at("args").if_object() : nullptr;
  if (!name || !args || args->empty()) return;
  const auto entry = index.find(*name);
  if (entry == index.end() || entry->second.properties.empty()) return;
  const ToolSchemaEntry& tool = entry->second;
  bool changed = false;

  if (contains(tool.properties, "skill") && !args->contains("skill") && args->contains("name")) {
    rename_member(*args, "name", "skill");
    changed = true;
  }
  if (!contains(tool.properties, "parameters") && args->contains("parameters") &&
      args->at("parameters").is_object()) {
    std::vector<std::pair<std::string, Json>> lifted;
    const JsonObject& parameters = args->at("parameters").as_object();
    for (const std::string& property : tool.properties) {
      if (args->contains(property) || !parameters.contains(property)) continue;
      Json value = parameters.at(property);
      if (value.is_array() && value.as_array().size() == 1) value = Json(value.as_array()[0]);
      lifted.emplace_back(property, std::move(value));
    }
    if (!lifted.empty()) {
      for (auto& [property, value] : lifted) (*args)[property] = std::move(value);
      args->erase("parameters");
      changed = true;
    }
  }
  const auto missing =
      std::ranges::find_if(tool.required, [&](const std::string& key) { return !args->contains(key); });
  if (missing == tool.required.end()) {
    if (changed) log::info("[Claude/Gemini] Rectified tool args for `{}`", *name);
    return;
  }
  std::vector<std::string> strangers;
  for (const auto& member : *args) {
    if (!contains(tool.properties, member.key())) strangers.emplace_back(member.key());
  }
  if (strangers.size() != 1) return;
  rename_member(*args, strangers.front(), *missing);
  log::info("[Claude/Gemini] Rectified tool args for `{}`", *name);
}

Json stop_reason_for(JsonView finish_reason, bool used_tools) {
  const auto reason = finish_reason.string();
  if (!reason || *reason == "STOP" || *reason == "FINISH_REASON_UNSPECIFIED")
    return Json(used_tools ? "tool_use" : "end_turn");
  const AnswerEnd end = answer_end_of_reason(ApiFormat::GeminiNative, *reason);
  if (end == AnswerEnd::Completed)
    log::warn("[Claude/Gemini] Unknown Gemini finishReason `{}`, using end_turn", *reason);
  return Json(anthropic_stop_reason(end));
}

JsonObject message(JsonView body, JsonArray content, Json stop_reason) {
  return JsonObject{{"id", body["responseId"].text()},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", std::move(content)},
                    {"model", body["modelVersion"].text()},
                    {"stop_reason", std::move(stop_reason)},
                    {"stop_sequence", nullptr},
                    {"usage", gemini_usage_to_anthropic(body["usageMetadata"])}};
}

}  // namespace

ToolSchemaIndex index_tool_schemas(JsonView request) {
  ToolSchemaIndex index;
  for (const Json& item : request["tools"].items()) {
    const JsonView tool(item);
    const auto name = tool["name"].string();
    const JsonObject* properties = tool["input_schema"]["properties"].object();
    if (!name || !tool["input_schema"].is_object() || !properties || properties->empty()) continue;
    ToolSchemaEntry entry;
    for (const auto& member : *properties) entry.properties.emplace_back(member.key());
    for (const Json& required : tool["input_schema"]["required"].items()) {
      if (required.is_string()) entry.required.emplace_back(required.get_string());
    }
    index.insert_or_assign(std::string(*name), std::move(entry));
  }
  return index;
}

void rectify_gemini_tool_args(JsonArray& parts, const ToolSchemaIndex* index) {
  if (!index || index->empty()) return;
  for (Json& part : parts) {
    if (JsonObject* call = find_object(part, "functionCall")) rectify_call(*call, *index);
  }
}

JsonObject gemini_usage_to_anthropic(JsonView usage) {
  if (!usage.is_object()) return JsonObject{{"input_tokens", 0}, {"output_tokens", 0}};
  const std::uint64_t prompt = usage["promptTokenCount"].u64().value_or(0);
  const std::uint64_t total = usage["totalTokenCount"].u64().value_or(0);
  const std::uint64_t cached = usage["cachedContentTokenCount"].u64().value_or(0);
  JsonObject object{{"input_tokens", prompt > cached ? prompt - cached : 0},
                    {"output_tokens", total > prompt ? total - prompt : 0}};
  if (cached != 0) object["cache_read_input_tokens"] = cached;
  return object;
}

std::optional<GeminiShadowToolCall> gemini_function_call_record(JsonView part, bool synthesize_id) {
  const JsonView call = part["functionCall"];
  if (!call.is_object()) return std::nullopt;
  GeminiShadowToolCall record;
  if (const auto id = call["id"].string(); id && !id->empty()) {
    record.id = std::string(*id);
  } else if (synthesize_id) {
    record.id = synth_gemini_tool_call_id();
  }
  record.name = call["name"].text();
  record.args = call["args"].exists() ? call["args"].copy() : Json(JsonObject());
  record.thought_signature =
      owned(part["thoughtSignature"].string().or_else([&] { return part["thought_signature"].string(); }));
  return record;
}

ConvertResult<JsonObject> gemini_to_anthropic_response(const Json& body, const GeminiShadowTarget& shadow,
                                                       const ToolSchemaIndex* index) {
  const JsonView reply(body);
  if (const auto blocked = reply["promptFeedback"]["blockReason"].string()) {
    JsonArray content{JsonObject{
        {"type", "text"}, {"text", fmt::format("Request blocked by Gemini safety filters: {}", *blocked)}}};
    return message(reply, std::move(content), Json("refusal"));
  }
  if (reply["candidates"].items().empty()) return fail_transform("No candidates in Gemini response");
  const JsonView candidate = reply["candidates"][0];

  JsonArray parts;
  if (const JsonArray* given = candidate["content"]["parts"].array()) parts = *given;
  rectify_gemini_tool_args(parts, index);
  for (Json& part : parts) {
    JsonObject* call = find_object(part, "functionCall");
    const auto id = call ? JsonView(call->if_contains("id")).string() : std::nullopt;
    if (call && (!id || id->empty())) (*call)["id"] = synth_gemini_tool_call_id();
  }

  JsonArray content;
  bool used_tools = false;
  for (const Json& item : parts) {
    const JsonView part(item);
    if (!part.is_object() || part["thought"].is_true()) continue;
    if (const auto text = part["text"].string()) {
      if (!text->empty()) content.emplace_back(JsonObject{{"type", "text"}, {"text", *text}});
    } else if (const JsonView call = part["functionCall"]; call.is_object()) {
      content.emplace_back(
          JsonObject{{"type", "tool_use"},
                     {"id", std::string(call["id"].text())},
                     {"name", call["name"].text()},
                     {"input", call["args"].exists() ? call["args"].copy() : Json(JsonObject())}});
      used_tools = true;
    }
  }

  if (shadow.active() && candidate["content"].exists()) {
    Json recorded = candidate["content"].copy();
    if (JsonObject* object = recorded.if_object(); object && object->contains("parts"))
      (*object)["parts"] = parts;
    std::vector<GeminiShadowToolCall> calls;
    for (const Json& part : parts) {
      if (auto call = gemini_function_call_record(part, true)) calls.push_back(std::move(*call));
    }
    shadow.store->record_shadow_turn(*shadow.provider_id, *shadow.session_id, std::move(recorded),
                                     std::move(calls));
  }
  return message(reply, std::move(content), stop_reason_for(candidate["finishReason"], used_tools));
}

}  // namespace quilvane
