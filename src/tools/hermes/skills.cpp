/*
 * Finds Hermes' skills in the `skills` folder of its directory, through a function giving the
 * path.
 */
#include "platform/environment.h"
#include "settings/tool_paths.h"
#include "tools/skills_facet.h"

namespace quilvane {

const SkillsFacet& hermes_skills() {
  static const FolderSkills facet(
      AppType::Hermes, []() -> Result<Path> { return get_hermes_dir() / "skills"; }, SkillFlag::Stored);
  return facet;
}

}  // namespace quilvane
