#include "platform/environment.h"
#include "settings/tool_paths.h"
#include "tools/skills_facet.h"

namespace quilvane {

const SkillsFacet& codex_skills() {
  static const FolderSkills facet(
      AppType::Codex, []() -> Result<Path> { return get_codex_config_dir() / "skills"; }, SkillFlag::Stored);
  return facet;
}

}  // namespace quilvane
