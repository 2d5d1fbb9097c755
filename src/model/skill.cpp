#include "model/skill.h"

#include "model/tool_traits.h"

namespace quilvane {

const AppKeys& skill_app_keys() {
  static const AppKeys keys =
      app_keys("SkillApps", tools_where([](const ToolTraits& tool) { return tool.skills; }));
  return keys;
}

}  // namespace quilvane
