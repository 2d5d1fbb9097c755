#include "tools/install_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

InstallFacet gemini_install_facet() {
  return {.tool = "gemini", .display_name = "Gemini CLI", .npm_package = "@google/gemini-cli"};
}

}  // namespace quilvane
