#include "platform/environment.h"
#include "settings/tool_paths.h"
#include "tools/skills_facet.h"

namespace quilvane {

const SkillsFacet& gemini_skills() {
  static const FolderSkills facet(
      AppType::Gemini, []() -> Result<Path> { return get_gemini_dir() / "skills"; }, SkillFlag::Stored);
  return facet;
}

}  // namespace quilvane
