#include "tools/prompt_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

const PromptFacet* prompt_facet(AppType app) {
  switch (app) {
    case AppType::Claude: return &claude_prompt_facet();
    case AppType::ClaudeDesktop: return nullptr;
    case AppType::Codex: return &codex_prompt_facet();
    case AppType::Gemini: return &gemini_prompt_facet();
    case AppType::GrokBuild: return &grok_prompt_facet();
    case AppType::OpenCode: return &opencode_prompt_facet();
    case AppType::OpenClaw: return &openclaw_prompt_facet();
    case AppType::Hermes: return &hermes_prompt_facet();
    case AppType::Pi: return &pi_prompt_facet();
  }
  return nullptr;
}

Result<const PromptFacet*> require_prompt_facet(AppType app) {
  if (const PromptFacet* facet = prompt_facet(app)) return facet;
  return fail(AppError::localized("app.prompts_unsupported", "当前应用暂不支持 Prompts",
                                  "This app does not support Prompts"));
}

Result<Path> locate_prompt_file(AppType app) { return TRY(require_prompt_facet(app))->prompt_file(); }

}  // namespace quilvane
