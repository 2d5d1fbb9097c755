// A universal provider turned into a Claude Code provider: its address and key in `env`, each model family
// on the record's main model unless the record names its own.
#include "model/universal_provider.h"
#include "tools/tool_facets.h"

namespace quilvane {

std::optional<Provider> claude_from_universal(const UniversalProvider& universal) {
  constexpr std::string_view kDefaultModel = "claude-sonnet-4-20250514";
  if (!universal.apps.claude) return std::nullopt;
  const ClaudeModelConfig models = universal.models.claude.value_or(ClaudeModelConfig{});
  const std::string main_model = models.model.value_or(std::string(kDefaultModel));
  JsonObject env{
      {"ANTHROPIC_BASE_URL", universal.base_url},
      {"ANTHROPIC_AUTH_TOKEN", universal.api_key},
      {"ANTHROPIC_MODEL", main_model},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", models.haiku_model.value_or(main_model)},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", models.sonnet_model.value_or(main_model)},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", models.opus_model.value_or(main_model)},
  };
  return universal_row(universal, AppType::Claude, JsonObject{{"env", std::move(env)}});
}

}  // namespace quilvane
