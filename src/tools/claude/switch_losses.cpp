// What a switch of Claude Code would drop from its settings: the file is written anew from the provider, so
// every key and variable of the person's own that the provider and the snippet do not hold.
#include "tools/switch_losses.h"

#include "tools/tool_facets.h"

namespace quilvane {

std::vector<std::string> claude_switch_drops(const Json& live, const Provider& target,
                                             std::string_view snippet) {
  return json_switch_drops(live, target, snippet, false);
}

}  // namespace quilvane
