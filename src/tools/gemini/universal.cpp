// A universal provider turned into a Gemini CLI provider: its address, key and model in `env`.
#include "model/universal_provider.h"
#include "tools/tool_facets.h"

namespace quilvane {

std::optional<Provider> gemini_from_universal(const UniversalProvider& universal) {
  constexpr std::string_view kDefaultModel = "gemini-2.5-pro";
  if (!universal.apps.gemini) return std::nullopt;
  const GeminiModelConfig models = universal.models.gemini.value_or(GeminiModelConfig{});
  JsonObject env{
      {"GOOGLE_GEMINI_BASE_URL", universal.base_url},
      {"GEMINI_API_KEY", universal.api_key},
      {"GEMINI_MODEL", models.model.value_or(std::string(kDefaultModel))},
  };
  return universal_row(universal, AppType::Gemini, JsonObject{{"env", std::move(env)}});
}

}  // namespace quilvane
