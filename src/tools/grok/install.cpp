#include "tools/install_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

InstallFacet grok_install_facet() {
  return {.tool = "grok",
          .display_name = "Grok Build",
          .npm_package = "@xai-official/grok",
          .self_update = "update",
          .installer_url = "https://x.ai/cli/install.sh",
          .home_bin_dirs = {".grok/bin"},
          .first_dir_envs = {"GROK_BIN_DIR"},
          .installer_first = true,
          .installer_path_marks = {"/.grok/bin/", "/.grok/downloads/grok-"}};
}

}  // namespace quilvane
