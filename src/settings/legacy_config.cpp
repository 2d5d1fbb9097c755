#include "settings/legacy_config.h"

#include <algorithm>

#include "base/text.h"

namespace quilvane {

bool Codec<UtcTime>::read(JsonSource& source, UtcTime& out) {
  std::string text;
  if (!source.read_string(text)) return false;
  const std::optional<Timestamp> time = parse_rfc3339(text);
  if (!time)
    return source.fail(
        fmt::format("invalid value: string {}, expected an RFC 3339 date-time", debug_quoted(text)));
  out.time = *time;
  return true;
}

PromptConfig* PromptRoot::section(AppType app) {
  switch (app) {
    case AppType::Claude: return &claude;
    case AppType::ClaudeDesktop: return &claude_desktop;
    case AppType::Codex: return &codex;
    case AppType::Gemini: return &gemini;
    case AppType::GrokBuild: return &grokbuild;
    case AppType::OpenCode: return &opencode;
    case AppType::OpenClaw: return &openclaw;
    case AppType::Hermes: return &hermes;
    case AppType::Pi: return nullptr;
  }
  return nullptr;
}

bool PromptRoot::empty() const {
  for (const PromptConfig* section :
       {&claude, &claude_desktop, &codex, &gemini, &grokbuild, &opencode, &openclaw, &hermes}) {
    if (!section->prompts.empty()) return false;
  }
  return true;
}

std::string write_skill_apps(const SkillApps& apps) { return write_json(to_json(apps)); }

std::string write_skill_apps_indented(const SkillApps& apps, int level) {
  const std::string indent(static_cast<std::size_t>(2 * std::max(level, 0)), ' ');
  return replace_all(write_json_pretty(to_json(apps)), "\n", "\n" + indent);
}

SkillStore default_skill_store() {
  return {.repos = {{.owner = "anthropics", .name = "skills", .branch = "main"},
                    {.owner = "ComposioHQ", .name = "awesome-claude-skills", .branch = "master"}}};
}

JsonResult<MultiAppConfig> read_multi_app_config(const Json& root) {
  MultiAppConfig config = TRY(from_json<MultiAppConfig>(root));
  if (const JsonView mcp = JsonView(root)["mcp"]; mcp.exists() && !mcp["servers"].exists())
    config.mcp.servers.reset();
  return config;
}

MultiAppConfig default_multi_app_config() {
  MultiAppConfig config;
  for (const AppType app : kAllApps) {
    if (app != AppType::Pi) config.apps[app_id(app)] = ProviderManager();
  }
  return config;
}

}  // namespace quilvane
