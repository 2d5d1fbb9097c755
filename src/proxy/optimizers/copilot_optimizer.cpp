#include "proxy/optimizers/copilot_optimizer.h"

#include <set>

#include "base/crypto.h"
#include "base/text.h"

namespace quilvane::proxy {
namespace {

constexpr std::string_view kCompactPrefix =
    "You are a helpful AI assistant tasked with summarizing conversations";
constexpr std::string_view kCompactInstruction = "CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.";
constexpr std::string_view kSubagentMarker = "__SUBAGENT_MARKER__";

bool is(const Json& value, std::string_view key, std::string_view text) {
  return JsonView(value)[key].string() == std::optional<std::string_view>(text);
}

std::string joined_texts(const JsonArray& blocks, bool only_text_type, std::string_view separator) {
  std::vector<std::string_view> texts;
  for (const auto& block : blocks) {
    if (only_text_type && !is(block, "type", "text")) continue;
    if (auto text = JsonView(block)["text"].string()) texts.push_back(*text);
  }
  return join(texts, separator);
}

bool has_tools(const Json& body) {
  const auto* tools = JsonView(body)["tools"].array();
  return tools && !tools->empty();
}

bool is_tool_result_only_user_message(const Json& message) {
  if (!is(message, "role", "user")) return false;
  const auto* content = JsonView(message)["content"].array();
  return content && !content->empty() &&
         std::ranges::all_of(*content, [](const Json& block) { return is(block, "type", "tool_result"); });
}

void merge_text_into_tool_result(Json& result, const Json& text_block) {
  const auto text = JsonView(text_block)["text"].text();
  if (is_blank(text)) return;
  auto& object = result.as_object();
  auto* content = object.if_contains("content");
  if (content && content->is_string()) {
    *content = fmt::format("{}\n{}", std::string_view(content->as_string()), text);
  } else if (content && content->is_array()) {
    content->as_array().push_back(JsonObject{{"type", "text"}, {"text", text}});
  } else {
    object["content"] = text;
  }
}

std::string uuid_from_digest(std::string_view bytes) { return uuid_from_bytes(sha256(bytes)); }

}  // namespace

std::string system_prompt_text(const Json& body) {
  const JsonView system = JsonView(body)["system"];
  if (auto text = system.string()) return std::string(*text);
  if (const auto* blocks = system.array()) return joined_texts(*blocks, false, " ");
  return {};
}

std::string message_text(const Json& message) {
  const JsonView content = JsonView(message)["content"];
  if (auto text = content.string()) return std::string(*text);
  if (const auto* blocks = content.array()) return joined_texts(*blocks, true, " ");
  return {};
}

CopilotClassification classify_copilot_request(const Json& body, bool has_beta, bool compact_detection,
                                               bool subagent_detection) {
  CopilotClassification result;
  const auto system = system_prompt_text(body);
  const auto* messages = JsonView(body)["messages"].array();
  const Json* last = messages && !messages->empty() ? &messages->back() : nullptr;
  if (compact_detection) {
    if (system.starts_with(kCompactPrefix)) {
      result.is_compact = true;
    } else if (last && is(*last, "role", "user")) {
      const auto text = message_text(*last);
      result.is_compact = text.contains(kCompactInstruction) ||
                          (text.contains("Pending Tasks:") && text.contains("Current Work:"));
    }
  }
  if (subagent_detection) {
    result.is_subagent = system.contains(kSubagentMarker);
    if (!result.is_subagent && messages)
      result.is_subagent = std::ranges::any_of(*messages, [](const Json& message) {
        return is(message, "role", "user") && message_text(message).contains(kSubagentMarker);
      });
    if (!result.is_subagent)
      if (auto user = JsonView(body)["metadata"]["user_id"].string())
        result.is_subagent = user->contains("_agent_");
  }
  const bool warmup = has_beta && !has_tools(body);
  if (!last) {
    result.is_warmup = warmup;
    result.is_compact = false;
    return result;
  }
  if (!last->is_object() || !is(*last, "role", "user")) {
    result.initiator = result.is_subagent ? "agent" : "user";
    return result;
  }
  const JsonView content = JsonView(*last)["content"];
  if (const auto* blocks = content.array()) {
    if (std::ranges::any_of(*blocks, [](const Json& block) { return is(block, "type", "tool_result"); })) {
      result.initiator = "agent";
      return result;
    }
  } else if (!content.string()) {
    result.initiator = "agent";
    return result;
  }
  if (result.is_subagent || result.is_compact) {
    result.initiator = "agent";
  } else {
    result.is_warmup = warmup;
  }
  return result;
}

void convert_orphan_tool_results(Json& body) {
  auto* messages = find_array(body, "messages");
  if (!messages) return;
  for (std::size_t index = 1; index < messages->size(); ++index) {
    Json& message = (*messages)[index];
    if (!is(message, "role", "user")) continue;
    std::set<std::string, std::less<>> known;
    const Json& previous = (*messages)[index - 1];
    if (is(previous, "role", "assistant"))
      if (const auto* blocks = JsonView(previous)["content"].array())
        for (const auto& block : *blocks)
          if (is(block, "type", "tool_use"))
            if (auto id = JsonView(block)["id"].string()) known.emplace(*id);
    auto* content = find_array(message, "content");
    if (!content) continue;
    for (auto& block : *content) {
      if (!is(block, "type", "tool_result")) continue;
      const auto id = JsonView(block)["tool_use_id"].string();
      if (id && !id->empty() && known.contains(*id)) continue;
      const JsonView result = JsonView(block)["content"];
      std::string text;
      if (auto plain = result.string()) {
        text = *plain;
      } else if (const auto* parts = result.array()) {
        text = joined_texts(*parts, false, "\n");
      }
      block = JsonObject{{"type", "text"},
                         {"text", fmt::format("[Tool result for {}]: {}", id.value_or(""), text)}};
    }
  }
}

void merge_tool_results(Json& body) {
  auto* messages = find_array(body, "messages");
  if (!messages) return;
  for (auto& message : *messages) {
    if (!is(message, "role", "user")) continue;
    auto* content = find_array(message, "content");
    if (!content) continue;
    std::vector<Json> texts, results;
    bool other = false;
    for (const auto& block : *content) {
      if (is(block, "type", "text")) {
        texts.push_back(block);
      } else if (is(block, "type", "tool_result") && block.is_object()) {
        results.push_back(block);
      } else {
        other = true;
      }
    }
    if (other || texts.empty() || results.empty()) continue;
    for (std::size_t i = 0; i < texts.size(); ++i)
      merge_text_into_tool_result(texts.size() == results.size() ? results[i] : results.back(), texts[i]);
    *content = JsonArray(results.begin(), results.end());
  }
  if (messages->size() <= 1) return;
  JsonArray rebuilt;
  for (auto& message : *messages) {
    if (!is_tool_result_only_user_message(message)) {
      rebuilt.push_back(std::move(message));
      continue;
    }
    auto& blocks = message.as_object()["content"].as_array();
    if (!rebuilt.empty() && is_tool_result_only_user_message(rebuilt.back())) {
      auto& into = rebuilt.back().as_object()["content"].as_array();
      for (auto& block : blocks) into.push_back(std::move(block));
    } else {
      rebuilt.push_back(JsonObject{{"role", "user"}, {"content", std::move(blocks)}});
    }
  }
  *messages = std::move(rebuilt);
}

void strip_assistant_thinking(Json& body) {
  auto* messages = find_array(body, "messages");
  if (!messages) return;
  for (auto& message : *messages) {
    if (!is(message, "role", "assistant")) continue;
    auto* content = find_array(message, "content");
    if (!content) continue;
    JsonArray kept;
    for (auto& block : *content)
      if (!is(block, "type", "thinking") && !is(block, "type", "redacted_thinking"))
        kept.push_back(std::move(block));
    *content = std::move(kept);
  }
}

std::string deterministic_request_id(const Json& body, std::string_view session_id) {
  std::optional<std::string> payload;
  if (const auto* messages = JsonView(body)["messages"].array()) {
    for (auto it = messages->rbegin(); it != messages->rend() && !payload; ++it) {
      if (!is(*it, "role", "user")) continue;
      const JsonView content = JsonView(*it)["content"];
      if (!content.exists()) break;
      if (auto text = content.string()) {
        payload = std::string(*text);
      } else if (const auto* blocks = content.array()) {
        JsonArray kept;
        for (const auto& block : *blocks) {
          if (is(block, "type", "tool_result")) continue;
          Json copy = block;
          if (auto* object = copy.if_object()) object->stable_erase("cache_control");
          kept.push_back(std::move(copy));
        }
        if (!kept.empty()) payload = write_json(Json(std::move(kept)));
      }
    }
  }
  if (!payload) return new_uuid();
  return uuid_from_digest(fmt::format("{}{}", session_id, *payload));
}

std::optional<std::string> interaction_id_from_session(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  return uuid_from_digest(fmt::format("interaction:{}", session_id));
}

}  // namespace quilvane::proxy
