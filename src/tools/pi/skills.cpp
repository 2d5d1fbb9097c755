#include "settings/tool_paths.h"
#include "tools/skills_facet.h"

namespace quilvane {

// Pi's flag is not stored: a skill is on for Pi where its folder holds an entry of the skill's name. Pi's
// folder is shared with what the user puts there by hand, so its entries are guarded one by one.
const SkillsFacet& pi_skills() {
  static const FolderSkills facet(
      AppType::Pi, []() -> Result<Path> { return TRY(get_pi_agent_dir()) / "skills"; }, SkillFlag::FromFolder,
      /*receives=*/true, /*guarded=*/true);
  return facet;
}

}  // namespace quilvane
