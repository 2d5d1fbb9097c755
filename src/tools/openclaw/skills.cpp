/*
 * Provides one shared skills facet for OpenClaw, giving its `skills` folder as a function rather
 * than a fixed path.
 */
#include "platform/environment.h"
#include "settings/tool_paths.h"
#include "tools/skills_facet.h"

namespace quilvane {

const SkillsFacet& openclaw_skills() {
  static const FolderSkills facet(
      AppType::OpenClaw, []() -> Result<Path> { return get_openclaw_dir() / "skills"; }, SkillFlag::None);
  return facet;
}

}  // namespace quilvane
