#include "platform/environment.h"
#include "settings/tool_paths.h"
#include "tools/skills_facet.h"

namespace quilvane {

const SkillsFacet& claude_skills() {
  static const FolderSkills facet(
      AppType::Claude, []() -> Result<Path> { return get_claude_config_dir() / "skills"; },
      SkillFlag::Stored);
  return facet;
}

}  // namespace quilvane
