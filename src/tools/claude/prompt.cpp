// CLAUDE.md in the tool's own directory.
#include "settings/tool_paths.h"
#include "tools/tool_facets.h"

namespace quilvane {

const PromptFacet& claude_prompt_facet() {
  static const FolderPromptFacet facet(&get_claude_config_dir, "CLAUDE.md");
  return facet;
}

}  // namespace quilvane
