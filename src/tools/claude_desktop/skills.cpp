#include "platform/environment.h"
#include "settings/tool_paths.h"
#include "tools/skills_facet.h"

namespace quilvane {

const SkillsFacet& claude_desktop_skills() {
  static const FolderSkills facet(
      AppType::ClaudeDesktop, []() -> Result<Path> { return get_home_dir() / ".claude-desktop" / "skills"; },
      SkillFlag::None, /*receives=*/false);
  return facet;
}

}  // namespace quilvane
