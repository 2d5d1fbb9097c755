/*
 * Builds OpenCode's skills facet on first use and shares it, with a callback that resolves the
 * `skills` folder.
 */
#include "platform/environment.h"
#include "settings/tool_paths.h"
#include "tools/skills_facet.h"

namespace quilvane {

const SkillsFacet& opencode_skills() {
  static const FolderSkills facet(
      AppType::OpenCode, []() -> Result<Path> { return get_opencode_config_dir() / "skills"; },
      SkillFlag::Stored);
  return facet;
}

}  // namespace quilvane
