// AGENTS.md in the tool's own directory.
#include "settings/tool_paths.h"
#include "tools/tool_facets.h"

namespace quilvane {

const PromptFacet& codex_prompt_facet() {
  static const FolderPromptFacet facet(&get_codex_config_dir, "AGENTS.md");
  return facet;
}

}  // namespace quilvane
