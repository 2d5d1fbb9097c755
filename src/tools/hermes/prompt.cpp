// SOUL.md in the tool's own directory.
#include "settings/tool_paths.h"
#include "tools/tool_facets.h"

namespace quilvane {

const PromptFacet& hermes_prompt_facet() {
  static const FolderPromptFacet facet(&get_hermes_dir, "SOUL.md");
  return facet;
}

}  // namespace quilvane
