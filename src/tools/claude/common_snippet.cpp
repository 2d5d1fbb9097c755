// Claude Code's common snippet: its settings without the provider's endpoint, models and credentials.
#include <string>
#include <vector>

#include "base/json_readings.h"
#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

namespace {

constexpr std::array kClaudeProviderEnvKeys = {
    "ANTHROPIC_MODEL",
    "ANTHROPIC_REASONING_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME",
    "CLAUDE_CODE_SUBAGENT_MODEL",
    "CLAUDE_CODE_MAX_CONTEXT_TOKENS",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
    "ANTHROPIC_BASE_URL",
    // Headers a relay reads carry its secret as often as not.
    "ANTHROPIC_CUSTOM_HEADERS",
    // The cloud a provider is reached through, and where in it: kept as common, they would hold every other
    // provider on the first one's gateway.
    "AWS_REGION",
    "AWS_PROFILE",
    "CLOUD_ML_REGION",
    "ANTHROPIC_VERTEX_PROJECT_ID",
    "ANTHROPIC_FOUNDRY_RESOURCE",
};

/// What selects a provider's backend or reaches it, by its form: `CLAUDE_CODE_USE_BEDROCK` and its kin,
/// their `CLAUDE_CODE_SKIP_*_AUTH`, and every `ANTHROPIC_*_BASE_URL`.
bool selects_a_backend(std::string_view name) {
  return name.starts_with("CLAUDE_CODE_USE_") ||
         (name.starts_with("CLAUDE_CODE_SKIP_") && name.ends_with("_AUTH")) ||
         (name.starts_with("ANTHROPIC_") && name.ends_with("_BASE_URL")) ||
         name.starts_with("VERTEX_REGION_");
}

}  // namespace

Result<std::string> claude_common_snippet(Json settings, CredentialName is_credential) {
  // The settings are the caller's own to give: what is taken out is taken out of them, not of a copy.
  Json copy = std::move(settings);
  if (!copy.is_object()) return std::string("{}");
  JsonObject& object = copy.as_object();
  if (JsonObject* env = find_object(copy, "env")) {
    for (const std::string_view key : kClaudeProviderEnvKeys) remove_member(*env, key);
    std::vector<std::string> backend;
    for (const auto& member : *env) {
      if (selects_a_backend(member.key())) backend.emplace_back(member.key());
    }
    for (const std::string& key : backend) remove_member(*env, key);
    remove_credential_members(*env, is_credential);
    if (env->empty()) remove_member(object, "env");
  }
  for (const std::string_view key : {"apiBaseUrl", "primaryModel", "smallFastModel"})
    remove_member(object, key);
  remove_credential_members(object, is_credential);
  std::string text = snippet_json_text(copy);
  // The text reads as the value it was written from: the steps after this one that read it take that.
  keep_json_reading(text, std::move(copy));
  return text;
}

}  // namespace quilvane
