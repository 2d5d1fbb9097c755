#include "app/legacy_migration.h"

namespace quilvane {

LegacyConfigData legacy_import_data(const MultiAppConfig& config) {
  LegacyConfigData data;
  data.providers = config.apps;
  data.mcp_servers = config.mcp.servers;
  MultiAppConfig sections = config;
  for (const AppType app : kAllApps) {
    if (const PromptConfig* prompts = sections.prompts.section(app); prompts && !prompts->prompts.empty()) {
      data.prompts[app_id(app)] = prompts->prompts;
    }
  }
  data.skill_repos = config.skills.repos;
  const CommonConfigSnippets& snippets = config.common_config_snippets;
  const std::pair<std::string_view, const std::optional<std::string>*> named[] = {
      {"claude", &snippets.claude},     {"codex", &snippets.codex},       {"gemini", &snippets.gemini},
      {"opencode", &snippets.opencode}, {"openclaw", &snippets.openclaw}, {"hermes", &snippets.hermes},
  };
  for (const auto& [app, snippet] : named) {
    if (*snippet) data.common_config_snippets[app] = *snippet;
  }
  return data;
}

}  // namespace quilvane
