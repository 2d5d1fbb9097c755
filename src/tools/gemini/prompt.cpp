// GEMINI.md in the tool's own directory.
#include "settings/tool_paths.h"
#include "tools/tool_facets.h"

namespace quilvane {

const PromptFacet& gemini_prompt_facet() {
  static const FolderPromptFacet facet(&get_gemini_dir, "GEMINI.md");
  return facet;
}

}  // namespace quilvane
