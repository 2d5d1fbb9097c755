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
          .home_bin_dirs = {".opencode/bin", "bin", ".bun/bin", "go/bin"}};
}

}  // namespace quilvane
