#include "tools/install_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

InstallFacet codex_install_facet() {
  return {.tool = "codex", .display_name = "Codex", .npm_package = "@openai/codex"};
}

}  // namespace quilvane
