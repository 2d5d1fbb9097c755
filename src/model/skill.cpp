#include "model/skill.h"

#include "base/text.h"
#include "model/tool_traits.h"

namespace quilvane {

const AppKeys& skill_app_keys() {
  static const AppKeys keys =
      app_keys("SkillApps", tools_where([](const ToolTraits& tool) { return tool.skills; }));
  return keys;
}

std::vector<SkillRepo> default_skill_repos() {
  std::vector<SkillRepo> repos = {{"anthropics", "skills", "main", true},
                                  {"ComposioHQ", "awesome-claude-skills", "master", true}};
  // Further collections come from the build setting QUILVANE_EXTRA_SKILL_REPOS: "owner/name@branch ...".
  for (const std::string_view entry : split_white_space(QUILVANE_EXTRA_SKILL_REPOS)) {
    const auto repo = split_once(entry, "/");
    if (!repo) continue;
    const auto branch = split_once(repo->second, "@");
    repos.push_back({std::string(repo->first), std::string(branch ? branch->first : repo->second),
                     std::string(branch ? branch->second : "main"), true});
  }
  return repos;
}

}  // namespace quilvane
