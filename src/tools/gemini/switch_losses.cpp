// What a switch of Gemini CLI would drop: its settings are merged into and never replaced, so only the
// variables of its `.env` that the provider and the snippet do not hold.
#include "tools/switch_losses.h"

#include "tools/tool_facets.h"

namespace quilvane {

std::vector<std::string> gemini_switch_drops(const Json& live, const Provider& target,
                                             std::string_view snippet) {
  return json_switch_drops(live, target, snippet, true);
}

}  // namespace quilvane
