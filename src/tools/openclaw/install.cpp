/*
 * Describes OpenClaw to the installer: its npm package and self-update arguments, with self-update
 * flagged to go first.
 */
#include "tools/install_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

InstallFacet openclaw_install_facet() {
  return {.tool = "openclaw",
          .display_name = "OpenClaw",
          .npm_package = "openclaw",
          .self_update = "update --yes",
          .self_update_first = true};
}

}  // namespace quilvane
