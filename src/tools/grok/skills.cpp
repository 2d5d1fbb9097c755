#include "platform/environment.h"
#include "settings/tool_paths.h"
#include "tools/skills_facet.h"

namespace quilvane {

const SkillsFacet& grok_skills() {
  static const FolderSkills facet(
      AppType::GrokBuild, []() -> Result<Path> { return get_grok_config_dir() / "skills"; },
      SkillFlag::Stored);
  return facet;
}

}  // namespace quilvane
