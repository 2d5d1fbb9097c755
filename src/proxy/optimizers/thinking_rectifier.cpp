/*
 * Recognises two kinds of refusal by substrings of the upstream's message and edits the JSON
 * request in place to match. The `should_` tests read only the message and the config, while the
 * `rectify_` functions check neither, so the caller has to run the test first. Both edits tell
 * through `changed` whether the request came out different.
 */
#include "proxy/optimizers/thinking_rectifier.h"

#include "base/text.h"

namespace quilvane::proxy {
namespace {

bool has(std::string_view text, std::string_view needle) { return text.contains(needle); }

std::string print(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// Reads a number held as either signed or unsigned; a missing, negative or non-integer value gives
// none.
std::optional<std::uint64_t> unsigned_of(JsonView value) {
  if (const Json* json = value.get()) {
    if (json->is_uint64()) return json->as_uint64();
    // The sign is tested before the cast, since -1 would otherwise become 18446744073709551615.
    if (json->is_int64() && json->as_int64() >= 0) return static_cast<std::uint64_t>(json->as_int64());
  }
  return std::nullopt;
}

}  // namespace

std::string BudgetRectifySnapshot::printed() const {
  // Doubled braces are fmt's escape for a literal one.
  return fmt::format(
      "BudgetRectifySnapshot {{ max_tokens: {}, thinking_type: {}, thinking_budget_tokens: {} }}",
      print(max_tokens), thinking_type ? fmt::format("Some(\"{}\")", *thinking_type) : "None",
      print(thinking_budget_tokens));
}

bool should_rectify_thinking_signature(const std::optional<std::string>& message,
                                       const RectifierConfig& config) {
  if (!message || !config.enabled || !config.request_thinking_signature) return false;
  // The message is lowercased once, so each needle below has to be in lowercase.
  const auto text = to_lower(*message);
  const bool thinking_word = has(text, "thinking") || has(text, "redacted_thinking");
  // One alternative is enough, and words within it may stand in any order. The last three match
  // without any mention of thinking; "invalid_request_error" does not count as "invalid request"
  // because of its underscores.
  return (has(text, "invalid") && has(text, "signature") && has(text, "thinking") && has(text, "block")) ||
         (has(text, "thought signature") && (has(text, "not valid") || has(text, "invalid"))) ||
         has(text, "must start with a thinking block") ||
         (has(text, "expected") && thinking_word && has(text, "found") && has(text, "tool_use")) ||
         (has(text, "signature") && has(text, "field required")) ||
         (has(text, "signature") && has(text, "extra inputs are not permitted")) ||
         (thinking_word && has(text, "cannot be modified")) || has(text, "非法请求") ||
         has(text, "illegal request") || has(text, "invalid request");
}

bool should_rectify_thinking_budget(const std::optional<std::string>& message,
                                    const RectifierConfig& config) {
  if (!message || !config.enabled || !config.request_thinking_budget) return false;
  const auto text = to_lower(*message);
  if (!(has(text, "budget_tokens") || has(text, "budget tokens")) || !has(text, "thinking")) return false;
  // The minimum of 1024 must be named: "thinking.budget_tokens: Input should be greater than or
  // equal to 1024" passes, a complaint about another limit does not.
  return has(text, "greater than or equal to 1024") || has(text, ">= 1024") ||
         (has(text, "1024") && has(text, "input should be"));
}

SignatureRectifyResult rectify_thinking_signature(Json& body) {
  SignatureRectifyResult result;
  auto* messages = find_array(body, "messages");
  if (!messages) return result;
  for (auto& message : *messages) {
    auto* content = find_array(message, "content");
    if (!content) continue;
    // The array is rebuilt, not erased from while it is walked. A message that held only thinking
    // blocks stays in the history with empty content.
    JsonArray kept;
    bool touched = false;
    for (auto& block : *content) {
      const auto type = JsonView(block)["type"].string();
      if (type == std::optional<std::string_view>("thinking")) {
        ++result.thinking_blocks_removed;
        touched = true;
        continue;
      }
      if (type == std::optional<std::string_view>("redacted_thinking")) {
        ++result.redacted_thinking_blocks_removed;
        touched = true;
        continue;
      }
      // Any other block, such as a `tool_use`, loses only its signature and stays in place.
      if (auto* object = block.if_object(); object && object->contains("signature")) {
        object->erase("signature");
        ++result.signature_fields_removed;
        touched = true;
      }
      kept.push_back(std::move(block));
    }
    *content = std::move(kept);
    result.changed = result.changed || touched;
  }
  // A tool turn without a leading thinking block cannot stand under enabled thinking.
  const JsonView view(body);
  // This looks at what the removal above has left, and only when the type is "enabled".
  if (view["thinking"]["type"].string() == std::optional<std::string_view>("enabled") && !messages->empty()) {
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (!it->is_object()) continue;
      const JsonView message(*it);
      // Only the last assistant message decides; the walk stops there whatever it finds.
      if (message["role"].string() != std::optional<std::string_view>("assistant")) continue;
      const auto* content = message["content"].array();
      if (content && !content->empty()) {
        const auto first = JsonView((*content)[0])["type"].string();
        const bool leads_with_thinking = first == std::optional<std::string_view>("thinking") ||
                                         first == std::optional<std::string_view>("redacted_thinking");
        const bool has_tool_use = std::ranges::any_of(*content, [](const Json& block) {
          return JsonView(block)["type"].string() == std::optional<std::string_view>("tool_use");
        });
        // For example, [thinking, text, tool_use] is now [text, tool_use], so the top-level
        // `thinking` setting goes too. The loop ends right after, so nothing walks `messages` once
        // its parent object has changed.
        if (!leads_with_thinking && has_tool_use) {
          body.as_object().erase("thinking");
          result.changed = true;
        }
      }
      break;
    }
  }
  return result;
}

BudgetRectifySnapshot budget_rectify_snapshot(const Json& body) {
  const JsonView view(body);
  // The type is held as a string of its own, so a snapshot keeps the old value after the body is
  // edited.
  return {unsigned_of(view["max_tokens"]), owned(view["thinking"]["type"].string()),
          unsigned_of(view["thinking"]["budget_tokens"])};
}

BudgetRectifyResult rectify_thinking_budget(Json& body) {
  BudgetRectifyResult result{budget_rectify_snapshot(body), {}, false};
  auto* object = body.if_object();
  if (!object || result.before.thinking_type == std::optional<std::string>("adaptive")) {
    result.after = result.before;
    return result;
  }
  // A missing or non-object `thinking` becomes a new object; an existing one keeps its other
  // fields.
  auto& thinking = (*object)["thinking"];
  if (!thinking.is_object()) thinking = JsonObject();
  thinking.as_object()["type"] = "enabled";
  thinking.as_object()["budget_tokens"] = 32000;
  // The API wants `max_tokens` above the budget, so 32000 itself is raised too: 4096 or none
  // becomes 64000, 40000 stays.
  if (!result.before.max_tokens || *result.before.max_tokens <= 32000) (*object)["max_tokens"] = 64000;
  result.after = budget_rectify_snapshot(body);
  result.changed = result.after != result.before;
  return result;
}

}  // namespace quilvane::proxy
