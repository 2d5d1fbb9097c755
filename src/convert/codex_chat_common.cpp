/*
 * Reads and writes the small JSON pieces that the conversions between Responses items and Chat
 * messages share. The functions that look for text answer with an empty optional when a member is
 * absent, has another type or is empty, so a caller can try one place after another. Reasoning is
 * gathered by two functions that call each other for nested values, and is written back trimmed
 * under a single key. Nothing here keeps state between calls.
 */
#include "convert/codex_chat_common.h"

#include "base/text.h"

namespace quilvane {

// Numbers and booleans are never blank, so 0 and false count as given values.
bool is_blank_value(const Json& value) {
  if (value.is_null()) return true;
  if (const auto* text = value.if_string()) return is_blank(*text);
  if (const auto* array = value.if_array()) return array->empty();
  if (const auto* object = value.if_object()) return object->empty();
  return false;
}

bool is_blank_value(JsonView value) { return !value.exists() || is_blank_value(*value.get()); }

std::optional<std::string> tool_call_id_of(JsonView item) {
  const JsonObject* object = item.object();
  if (!object) return std::nullopt;
  // A "call_id" that is present but blank does not fall back to "id": {"call_id":"","id":"fc_1"}
  // gives none.
  JsonView id = object->contains("call_id") ? item["call_id"] : item["id"];
  return owned(non_blank(id.string()));
}

bool is_tool_call_item(JsonView item) {
  return is_one_of(item["type"].text(), {"function_call", "custom_tool_call", "tool_search_call"});
}

bool is_tool_call_output_item(JsonView item) {
  return is_one_of(item["type"].text(),
                   {"function_call_output", "custom_tool_call_output", "tool_search_output"});
}

namespace {

std::optional<std::string> non_empty(JsonView value) {
  auto text = value.string();
  if (!text || text->empty()) return std::nullopt;
  return std::string(*text);
}

// Values without text add no separator, so two texts around an empty one end up one blank line
// apart. Nested "parts" lead from reasoning_text_of_value back into this function.
std::optional<std::string> join_reasoning(std::span<const Json> values) {
  std::string joined;
  for (const Json& value : values) {
    auto text = reasoning_text_of_value(value);
    if (!text || text->empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += *text;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace

// The first place with non-empty text wins and the later ones are not read, so reasoning repeated
// under two keys is not doubled. The text is returned untrimmed.
std::optional<std::string> reasoning_text_of_message(JsonView message) {
  if (!message.is_object()) return std::nullopt;
  if (auto text = non_empty(message["reasoning_content"])) return text;
  JsonView reasoning = message["reasoning"];
  if (auto text = non_empty(reasoning)) return text;
  if (reasoning.is_object()) {
    for (std::string_view key : {"content", "text", "summary"})
      if (auto text = non_empty(reasoning[key])) return text;
  }
  JsonView details = message["reasoning_details"];
  if (details.is_object()) return reasoning_text_of_value(details);
  if (details.is_array()) return join_reasoning(details.items());
  return non_empty(details);
}

std::optional<std::string> reasoning_text_of_value(JsonView value) {
  // A bare string is no object, so strings standing directly in a "reasoning_details" array are
  // skipped.
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : {"text", "content", "summary"})
    if (auto text = non_empty(value[key])) return text;
  if (value["parts"].is_array()) return join_reasoning(value["parts"].items());
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_think_tags(std::string_view text) {
  auto rest = strip_prefix(trim_start(text), "<think>");
  if (!rest) return std::nullopt;
  const std::size_t close = rest->find("</think>");
  if (close == std::string_view::npos) return std::nullopt;
  std::string reasoning(trim(rest->substr(0, close)));
  // 8 is the length of "</think>": "<think> a </think> b" is split into "a" and "b".
  std::string content(trim_start(rest->substr(close + 8), "\r\n\t "));
  return std::pair{std::move(reasoning), std::move(content)};
}

void append_reasoning_content(JsonObject& message, std::string_view text) {
  text = trim(text);
  // Has to come before the lookup below, which creates the key and would leave an empty member
  // behind.
  if (text.empty()) return;
  Json& slot = message["reasoning_content"];
  if (auto* existing = slot.if_string(); existing && !existing->empty()) {
    existing->append("\n\n");
    existing->append(text);
  } else {
    slot = text;
  }
}

// Replaces what the item holds, where append_reasoning_content adds to it; blank text leaves the
// old value alone.
void set_reasoning_content(Json& item, std::optional<std::string_view> text) {
  if (!text || !item.is_object()) return;
  std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return;
  item.get_object()["reasoning_content"] = trimmed;
}

Json function_call_item(std::string_view id, std::string_view status, std::string_view call_id,
                        std::string_view name, std::string_view arguments,
                        std::optional<std::string_view> reasoning) {
  Json item = JsonObject{{"id", id},     {"type", "function_call"}, {"status", status}, {"call_id", call_id},
                         {"name", name}, {"arguments", arguments}};
  set_reasoning_content(item, reasoning);
  return item;
}

std::string normalize_model_id(std::string_view model) {
  std::string normalized = ascii_lower(trim(model));
  for (char& c : normalized)
    if (c == '.' || c == '_') c = '-';
  return normalized;
}

// The names are matched anywhere in the normalized id, so prefixes and suffixes do not matter:
// "anthropic/claude-opus-4.6" becomes "anthropic/claude-opus-4-6", which contains "opus-4-6".
bool is_adaptive_thinking_model(std::string_view model) {
  return contains_any(normalize_model_id(model),
                      {"fable-5", "mythos-5", "mythos-preview", "sonnet-5", "opus-5", "opus-4-8", "opus-4-7",
                       "opus-4-6", "sonnet-4-6"});
}

// The views returned are of string literals, so they outlive the local word. A word not listed
// gives none rather than a default.
std::optional<std::string_view> reasoning_effort_to_anthropic_effort(std::optional<std::string_view> effort) {
  if (!effort) return std::nullopt;
  const std::string word = ascii_lower(trim(*effort));
  if (word == "minimal" || word == "low") return "low";
  if (word == "medium") return "medium";
  if (word == "high") return "high";
  if (word == "xhigh" || word == "max" || word == "ultra") return "max";
  return std::nullopt;
}

}  // namespace quilvane
