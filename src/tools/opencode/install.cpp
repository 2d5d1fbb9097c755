/*
 * Describes how OpenCode is installed and updated: its npm package, GitHub repository, installer
 * address and self-update argument, plus the environment variables and home folders of its late
 * directories. Self-update and installer are both flagged to go first.
 */
#include "tools/install_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

InstallFacet opencode_install_facet() {
  return {.tool = "opencode",
          .display_name = "OpenCode",
          .npm_package = "opencode-ai",
          .github_repo = "anomalyco/opencode",
          .self_update = "upgrade",
          .installer_url = "https://opencode.ai/install",
          .late_dir_envs = {"OPENCODE_INSTALL_DIR", "XDG_BIN_DIR"},
          .late_home_bin_dirs = {"bin", ".opencode/bin", ".bun/bin", "go/bin"},
          .gopath_bins = true,
          .self_update_first = true,
          .installer_first = true};
}

}  // namespace quilvane
