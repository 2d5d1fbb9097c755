#include "tools/install_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

InstallFacet claude_install_facet() {
  return {.tool = "claude",
          .display_name = "Claude Code",
          .npm_package = "@anthropic-ai/claude-code",
          .npm_extra_tag = "next",
          .self_update = "update",
          .installer_url = "https://claude.ai/install.sh",
          .home_bin_dirs = {".claude/local"},
          .self_update_first = true,
          .installer_first = true};
}

}  // namespace quilvane
