// AGENTS.md in the agent's workspace, where OpenClaw loads it from (`get_openclaw_workspace_dir`, the folder
// the workspace editor edits too).
#include "live/openclaw/openclaw_config.h"
#include "platform/thread_files.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

class OpenClawPromptFacet final : public PromptFacet {
 public:
  Result<Path> prompt_folder() const override { return with_thread_files(get_openclaw_workspace_dir); }
  std::string_view prompt_file_name() const override { return "AGENTS.md"; }
};

}  // namespace

const PromptFacet& openclaw_prompt_facet() {
  static const OpenClawPromptFacet facet;
  return facet;
}

}  // namespace quilvane
