// AGENTS.md in the agent's workspace, where OpenClaw loads it from: the folder that
// `agents.defaults.workspace` in `openclaw.json` names, else `workspace` in the tool's own directory (the
// folder the workspace editor edits).
#include "base/text.h"
#include "live/openclaw/openclaw_config.h"
#include "live/openclaw/openclaw_workspace.h"
#include "platform/environment.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

class OpenClawPromptFacet final : public PromptFacet {
 public:
  Result<Path> prompt_folder() const override {
    const Json config = TRY(parse_openclaw_config());
    const std::string_view configured = trim(JsonView(config)["agents"]["defaults"]["workspace"].text());
    if (configured.empty()) return get_openclaw_workspace_dir();
    // As OpenClaw resolves it: a leading "~" is the home folder; a relative folder is taken from the home
    // folder, where a shell that starts the tool usually stands.
    Path folder = expand_tilde(configured);
    if (folder.is_relative()) folder = get_home_dir() / folder;
    return folder.lexically_normal();
  }
  std::string_view prompt_file_name() const override { return "AGENTS.md"; }
};

}  // namespace

const PromptFacet& openclaw_prompt_facet() {
  static const OpenClawPromptFacet facet;
  return facet;
}

}  // namespace quilvane
