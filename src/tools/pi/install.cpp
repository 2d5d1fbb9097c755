/*
 * Supplies the constant tool name, display name and npm package for installing Pi.
 */
#include "tools/install_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

InstallFacet pi_install_facet() {
  return {.tool = "pi", .display_name = "Pi", .npm_package = "@earendil-works/pi-coding-agent"};
}

}  // namespace quilvane
