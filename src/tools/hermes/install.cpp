/*
 * Describes how Hermes is installed and updated: the maker's script leads an install, the tool's
 * own updater an update, and no npm package is named.
 */
#include "tools/install_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

InstallFacet hermes_install_facet() {
  return {
      .tool = "hermes",
      .display_name = "Hermes",
      .github_repo = "NousResearch/hermes-agent",
      .pypi_package = "hermes-agent",
      .self_update = "update",
      .installer_url = "https://raw.githubusercontent.com/NousResearch/hermes-agent/main/scripts/install.sh",
      .self_update_first = true,
      .installer_first = true};
}

}  // namespace quilvane
