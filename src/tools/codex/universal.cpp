// A universal provider turned into a Codex provider: its key in `auth`, and a `config` of one custom model
// provider at the record's API root, each value written as a TOML string.
#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "model/universal_provider.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

/// Codex wants the API root: a bare host gets "/v1"; a URL with any path keeps it.
std::string api_root(std::string_view base_url) {
  const std::string_view trimmed = trim_end(base_url, "/");
  if (trimmed.ends_with("/v1")) return std::string(trimmed);
  const std::size_t scheme_end = trimmed.find("://");
  const std::string_view after_scheme =
      scheme_end == std::string_view::npos ? trimmed : trimmed.substr(scheme_end + 3);
  if (after_scheme.find('/') != std::string_view::npos) return std::string(trimmed);
  return fmt::format("{}/v1", trimmed);
}

}  // namespace

std::optional<Provider> codex_from_universal(const UniversalProvider& universal) {
  constexpr std::string_view kDefaultModel = "gpt-4o";
  constexpr std::string_view kDefaultReasoningEffort = "high";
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
      toml_basic_string(models.model.value_or(std::string(kDefaultModel))),
      toml_basic_string(models.reasoning_effort.value_or(std::string(kDefaultReasoningEffort))),
      toml_basic_string(api_root(universal.base_url)));
  JsonObject settings{{"auth", JsonObject{{"OPENAI_API_KEY", universal.api_key}}}, {"config", config}};
  return universal_row(universal, AppType::Codex, std::move(settings));
}

}  // namespace quilvane
