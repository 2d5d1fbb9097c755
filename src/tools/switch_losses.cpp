#include "tools/switch_losses.h"

#include <array>

#include "base/text.h"
#include "tools/provider_facet.h"

namespace quilvane {
namespace {

/// The variables that say which provider a tool talks to: a switch replaces them, so their loss is no news.
bool names_the_provider(std::string_view name) {
  static constexpr std::array kPrefixes = {"ANTHROPIC_", "GEMINI_", "GOOGLE_", "OPENAI_", "CLAUDE_CODE_USE_"};
  for (const std::string_view prefix : kPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return name == "API_TIMEOUT_MS";
}

const JsonObject* object_at(const Json* value) { return value ? value->if_object() : nullptr; }

bool holds(const JsonObject* object, std::string_view key) { return object && object->contains(key); }

}  // namespace

bool switch_takes_snippet(const Provider& target) {
  return target.meta && target.meta->common_config_enabled.value_or(false);
}

std::vector<std::string> json_switch_drops(const Json& live, const Provider& target, std::string_view snippet,
                                           bool env_only) {
  Json shared = JsonObject{};
  if (switch_takes_snippet(target) && !is_blank(snippet)) {
    if (auto parsed = parse_json(snippet); parsed && parsed->is_object()) shared = std::move(*parsed);
  }
  const JsonObject* mine = target.settings_config.if_object();
  const JsonObject* now = live.if_object();
  const JsonObject* shared_top = shared.if_object();
  if (!now) return {};
  std::vector<std::string> dropped;
  if (!env_only) {
    for (const auto& member : *now) {
      if (member.key() == "env") continue;
      if (!holds(mine, member.key()) && !holds(shared_top, member.key())) dropped.emplace_back(member.key());
    }
  }
  const JsonObject* mine_env = object_at(mine ? mine->if_contains("env") : nullptr);
  // The snippet of Gemini CLI is its variables alone.
  const JsonObject* shared_env = env_only ? shared_top : object_at(shared_top->if_contains("env"));
  if (const JsonObject* live_env = object_at(now->if_contains("env"))) {
    for (const auto& member : *live_env) {
      if (names_the_provider(member.key()) || holds(mine_env, member.key()) ||
          holds(shared_env, member.key()))
        continue;
      dropped.push_back(fmt::format("env.{}", std::string_view(member.key())));
    }
  }
  return dropped;
}

std::vector<std::string> settings_a_switch_drops(AppType app, const Json& live, const Provider& target,
                                                 std::string_view snippet) {
  const SwitchDrops drops = switch_drops(app);
  return drops ? drops(live, target, snippet) : std::vector<std::string>();
}

}  // namespace quilvane
