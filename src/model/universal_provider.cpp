#include "model/universal_provider.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"

namespace quilvane {
namespace {

constexpr std::string_view kDefaultClaudeModel = "claude-sonnet-4-20250514";
constexpr std::string_view kDefaultCodexModel = "gpt-4o";
constexpr std::string_view kDefaultReasoningEffort = "high";
constexpr std::string_view kDefaultGeminiModel = "gemini-2.5-pro";

/// Codex wants the API root: a bare host gets "/v1"; a URL with any path keeps it.
std::string codex_base_url(std::string_view base_url) {
  const std::string_view trimmed = trim_end(base_url, "/");
  if (trimmed.ends_with("/v1")) return std::string(trimmed);
  const std::size_t scheme_end = trimmed.find("://");
  const std::string_view after_scheme =
      scheme_end == std::string_view::npos ? trimmed : trimmed.substr(scheme_end + 3);
  if (after_scheme.find('/') != std::string_view::npos) return std::string(trimmed);
  return fmt::format("{}/v1", trimmed);
}

/// What the three projections share.
Provider projected(const UniversalProvider& universal, std::string_view app, Json settings) {
  Provider provider;
  provider.id = fmt::format("universal-{}-{}", app, universal.id);
  provider.name = universal.name;
  provider.settings_config = std::move(settings);
  provider.website_url = universal.website_url;
  provider.category = "aggregator";
  provider.created_at = universal.created_at;
  provider.sort_index = universal.sort_index;
  provider.notes = universal.notes;
  provider.meta = universal.meta;
  provider.icon = universal.icon;
  provider.icon_color = universal.icon_color;
  return provider;
}

}  // namespace

std::optional<Provider> to_claude_provider(const UniversalProvider& universal) {
  if (!universal.apps.claude) return std::nullopt;
  const ClaudeModelConfig models = universal.models.claude.value_or(ClaudeModelConfig{});
  const std::string main_model = models.model.value_or(std::string(kDefaultClaudeModel));
  JsonObject env{
      {"ANTHROPIC_BASE_URL", universal.base_url},
      {"ANTHROPIC_AUTH_TOKEN", universal.api_key},
      {"ANTHROPIC_MODEL", main_model},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", models.haiku_model.value_or(main_model)},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", models.sonnet_model.value_or(main_model)},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", models.opus_model.value_or(main_model)},
  };
  return projected(universal, "claude", JsonObject{{"env", std::move(env)}});
}

std::optional<Provider> to_codex_provider(const UniversalProvider& universal) {
  if (!universal.apps.codex) return std::nullopt;
  const CodexModelConfig models = universal.models.codex.value_or(CodexModelConfig{});
  const std::string config = fmt::format(
      "model_provider = \"custom\"\n"
      "model = {}\n"
      "model_reasoning_effort = {}\n"
      "disable_response_storage = true\n"
      "\n"
      "[model_providers.custom]\n"
      "name = \"NewAPI\"\n"
      "base_url = {}\n"
      "wire_api = \"responses\"\n"
      "requires_openai_auth = true",
      toml_basic_string(models.model.value_or(std::string(kDefaultCodexModel))),
      toml_basic_string(models.reasoning_effort.value_or(std::string(kDefaultReasoningEffort))),
      toml_basic_string(codex_base_url(universal.base_url)));
  JsonObject settings{{"auth", JsonObject{{"OPENAI_API_KEY", universal.api_key}}}, {"config", config}};
  return projected(universal, "codex", std::move(settings));
}

std::optional<Provider> to_gemini_provider(const UniversalProvider& universal) {
  if (!universal.apps.gemini) return std::nullopt;
  const GeminiModelConfig models = universal.models.gemini.value_or(GeminiModelConfig{});
  JsonObject env{
      {"GOOGLE_GEMINI_BASE_URL", universal.base_url},
      {"GEMINI_API_KEY", universal.api_key},
      {"GEMINI_MODEL", models.model.value_or(std::string(kDefaultGeminiModel))},
  };
  return projected(universal, "gemini", JsonObject{{"env", std::move(env)}});
}

}  // namespace quilvane
