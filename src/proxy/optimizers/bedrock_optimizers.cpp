#include "proxy/optimizers/bedrock_optimizers.h"

#include "base/canonical_json.h"
#include "base/log.h"
#include "base/text.h"

namespace quilvane::proxy {
namespace {

JsonObject ephemeral_cache_control() { return JsonObject{{"type", "ephemeral"}}; }

std::optional<std::uint64_t> non_negative(JsonView value) {
  if (const Json* json = value.get()) {
    if (json->is_uint64()) return json->as_uint64();
    if (json->is_int64() && json->as_int64() >= 0) return static_cast<std::uint64_t>(json->as_int64());
  }
  return std::nullopt;
}

bool has_cache_control(const Json& value) {
  return value.is_object() && value.as_object().contains("cache_control");
}

std::size_t count_marked(const Json* list) {
  if (!list || !list->is_array()) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(list->as_array(), has_cache_control));
}

}  // namespace

std::string normalize_model_id(std::string_view model) {
  std::string id = ascii_lower(trim(model));
  std::ranges::replace(id, '.', '-');
  std::ranges::replace(id, '_', '-');
  return id;
}

bool is_adaptive_thinking_model(std::string_view model) {
  const auto id = normalize_model_id(model);
  return contains_any(id, {"fable-5", "mythos-5", "mythos-preview", "sonnet-5", "opus-5", "opus-4-8",
                           "opus-4-7", "opus-4-6", "sonnet-4-6"});
}

void add_anthropic_beta(Json& body, std::string_view flag) {
  auto& beta = body.as_object()["anthropic_beta"];
  if (auto* array = beta.if_array()) {
    const bool present = std::ranges::any_of(*array, [&](const Json& element) {
      return element.is_string() && std::string_view(element.as_string()) == flag;
    });
    if (!present) array->emplace_back(flag);
    return;
  }
  beta = JsonArray{Json(flag)};
}

void optimize_thinking(Json& body, const OptimizerConfig& config) {
  if (!config.thinking_optimizer || !body.is_object()) return;
  const auto model_text = JsonView(body)["model"].string();
  if (!model_text) return;
  const auto model = to_lower(*model_text);
  if (model.contains("haiku")) {
    log::info("[OPT] thinking: skip(haiku)");
    return;
  }
  auto& object = body.as_object();
  if (is_adaptive_thinking_model(model)) {
    log::info("[OPT] thinking: adaptive({})", model);
    object["thinking"] = JsonObject{{"type", "adaptive"}};
    object["output_config"] = JsonObject{{"effort", "max"}};
    add_anthropic_beta(body, "context-1m-2025-08-07");
    return;
  }
  log::info("[OPT] thinking: legacy({})", model);
  const auto max_tokens = non_negative(JsonView(body)["max_tokens"]);
  const std::uint64_t budget = max_tokens ? (*max_tokens == 0 ? 0 : *max_tokens - 1) : 16383;
  const JsonObject enabled{{"type", "enabled"}, {"budget_tokens", budget}};
  auto* thinking = object.if_contains("thinking");
  const auto type = thinking ? JsonView(*thinking)["type"].string() : std::nullopt;
  if (!type || *type == "disabled") {
    object["thinking"] = enabled;
  } else if (*type == "enabled") {
    if (non_negative(JsonView(*thinking)["budget_tokens"]).value_or(0) < budget)
      thinking->as_object()["budget_tokens"] = budget;
  }
  add_anthropic_beta(body, "interleaved-thinking-2025-05-14");
}

bool add_cache_control_to_last_block(Json& message) {
  auto* content = find_array(message, "content");
  if (!content || content->empty()) return false;
  for (auto it = content->rbegin(); it != content->rend(); ++it) {
    if (!it->is_object()) return false;
    const auto type = JsonView(*it)["type"].string();
    if (type == std::optional<std::string_view>("thinking") ||
        type == std::optional<std::string_view>("redacted_thinking"))
      continue;
    if (has_cache_control(*it)) return false;
    it->as_object()["cache_control"] = ephemeral_cache_control();
    return true;
  }
  return false;
}

void inject_cache_breakpoints(Json& body, const OptimizerConfig& config) {
  if (!config.enabled || !config.cache_injection || !body.is_object()) return;
  auto& object = body.as_object();
  std::size_t existing =
      count_marked(object.if_contains("tools")) + count_marked(object.if_contains("system"));
  if (const auto* messages = JsonView(body)["messages"].array())
    for (const auto& message : *messages) existing += count_marked(JsonView(message)["content"].get());
  if (existing >= 4) {
    if (existing > 4)
      log::warn(
          "[OPT] cache: existing breakpoint count {}: exceeds the supported total of 4; preserving caller "
          "input",
          existing);
    log::info("[OPT] cache: no-op(existing={})", existing);
    return;
  }
  std::size_t budget = 4 - existing;
  std::vector<std::string_view> marked;
  [&] {
    if (auto* tools = find_array(body, "tools");
        tools && !tools->empty() && !has_cache_control(tools->back())) {
      if (auto* last = tools->back().if_object()) {
        (*last)["cache_control"] = ephemeral_cache_control();
        marked.push_back("tools");
        --budget;
      }
    }
    if (existing == 3 || budget == 0) return;
    if (auto* system = object.if_contains("system"); system && system->is_string()) {
      *system = JsonArray{JsonObject{{"type", "text"}, {"text", system->as_string()}}};
    }
    if (auto* system = find_array(body, "system");
        system && !system->empty() && !has_cache_control(system->back())) {
      if (auto* last = system->back().if_object()) {
        (*last)["cache_control"] = ephemeral_cache_control();
        marked.push_back("system");
        if (--budget == 0) return;
      }
    }
    auto* messages = find_array(body, "messages");
    if (!messages) return;
    const std::size_t before = budget;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (add_cache_control_to_last_block(*it)) {
        marked.push_back("msgs-latest");
        --budget;
        break;
      }
    }
    if (before == 1 || budget == 0 || messages->size() <= 3) return;
    int users = 0;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (JsonView(*it)["role"].string() != std::optional<std::string_view>("user")) continue;
      if (++users == 2) {
        if (add_cache_control_to_last_block(*it)) marked.push_back("msgs-prior-user");
        break;
      }
    }
  }();
  log::info("[OPT] cache: {}bp({},5m,pre={})", marked.size(), join(marked, "+"), existing);
}

void optimize_for_bedrock(Json& body, const OptimizerConfig& config) {
  if (config.thinking_optimizer) optimize_thinking(body, config);
  if (config.cache_injection) inject_cache_breakpoints(body, config);
}

std::vector<JsonIndexEdit> bedrock_optimizer_edits(const JsonIndex& index, const OptimizerConfig& config) {
  constexpr std::uint32_t kRoot = JsonIndex::kRoot;
  constexpr std::string_view kRead[] = {"model",          "max_tokens", "thinking", "output_config",
                                        "anthropic_beta", "tools",      "system"};
  const auto part = [&](std::uint32_t object, std::string_view key, JsonObject& into) {
    if (const std::uint32_t node = index.find(object, key); node != JsonIndex::kNone)
      into[key] = index.value(node);
  };
  JsonObject outline;
  for (const std::string_view key : kRead) part(kRoot, key, outline);
  // Of a message its role and its blocks, of a block its type and cache mark; nothing else is read.
  const std::uint32_t messages = index.find(kRoot, "messages");
  if (index.kind_is(messages, JsonIndexKind::Array)) {
    JsonArray outlined;
    index.for_each_child(messages, [&](std::uint32_t item) {
      if (!index.is_object(item)) return outlined.emplace_back(nullptr), void();
      JsonObject message;
      part(item, "role", message);
      if (const std::uint32_t content = index.find(item, "content"); content != JsonIndex::kNone) {
        JsonArray blocks;
        if (index.kind_is(content, JsonIndexKind::Array)) {
          index.for_each_child(content, [&](std::uint32_t block) {
            if (!index.is_object(block)) return blocks.emplace_back(nullptr), void();
            JsonObject outlined_block;
            part(block, "type", outlined_block);
            part(block, "cache_control", outlined_block);
            blocks.emplace_back(std::move(outlined_block));
          });
          message["content"] = std::move(blocks);
        } else {
          message["content"] = nullptr;
        }
      }
      outlined.emplace_back(std::move(message));
    });
    outline["messages"] = std::move(outlined);
  }
  const Json before = outline;
  Json after = std::move(outline);
  optimize_for_bedrock(after, config);

  std::vector<JsonIndexEdit> edits;
  const auto written = [](const Json& value) {
    std::string text;
    append_public_canonical_json(text, value);
    return text;
  };
  const JsonObject& was = before.as_object();
  for (const JsonMember& member : after.as_object()) {
    if (member.key() == "messages") continue;
    const Json* old = was.if_contains(member.key());
    if (old && *old == member.value()) continue;
    if (old) {
      edits.push_back({index.find(kRoot, member.key()), written(member.value())});
    } else {
      edits.push_back({kRoot, written(member.value()), std::string(member.key())});
    }
  }
  // A block marked now that was not: its mark added, the rest of it as it came.
  if (const JsonArray* marked = JsonView(after)["messages"].array()) {
    std::size_t at = 0;
    index.for_each_child(messages, [&](std::uint32_t item) {
      const JsonView message = JsonView((*marked)[at++]);
      const std::uint32_t content = index.find(item, "content");
      if (!index.kind_is(content, JsonIndexKind::Array)) return;
      std::size_t block_at = 0;
      index.for_each_child(content, [&](std::uint32_t block) {
        const JsonView mark = message["content"][block_at++]["cache_control"];
        if (mark.exists() && index.find(block, "cache_control") == JsonIndex::kNone)
          edits.push_back({block, written(*mark.get()), "cache_control"});
      });
    });
  }
  return edits;
}

}  // namespace quilvane::proxy
