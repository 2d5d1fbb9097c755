// Claude Code's provider settings are the object its settings file takes, with the model keys its current
// versions read.
#include <array>
#include <vector>

#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

Result<> check_claude_provider_settings(const Provider& provider) {
  return settings_must_be_object(provider, "provider.claude.settings.not_object", "Claude");
}

bool migrate_claude_model_env_keys(Json& settings) {
  JsonObject* env = find_object(settings, "env");
  if (!env) return false;
  const auto text = [&](std::string_view key) { return JsonView(env->if_contains(key)).string(); };
  const auto model = text("ANTHROPIC_MODEL"), small = text("ANTHROPIC_SMALL_FAST_MODEL"),
             haiku = text("ANTHROPIC_DEFAULT_HAIKU_MODEL"), sonnet = text("ANTHROPIC_DEFAULT_SONNET_MODEL"),
             opus = text("ANTHROPIC_DEFAULT_OPUS_MODEL");
  using Candidate = std::optional<std::string_view>;
  const auto first = [](Candidate a, Candidate b, Candidate c) { return a ? a : b ? b : c; };
  const std::array<std::pair<std::string_view, Candidate>, 3> defaults = {{
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", first(haiku, small, model)},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", first(sonnet, model, small)},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", first(opus, model, small)},
  }};
  // Collected before writing: adding members may move the ones the candidates point into.
  std::vector<std::pair<std::string_view, std::string>> additions;
  for (const auto& [key, candidate] : defaults) {
    if (!env->contains(key) && candidate) additions.emplace_back(key, std::string(*candidate));
  }
  for (auto& [key, value] : additions) (*env)[key] = value;
  const bool removed = remove_member(*env, "ANTHROPIC_SMALL_FAST_MODEL").has_value();
  return !additions.empty() || removed;
}

}  // namespace quilvane
