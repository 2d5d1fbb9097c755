#include "tools/startup_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

const StartupRewrite* startup_rewrite(AppType app) {
  switch (app) {
    case AppType::Gemini: return &gemini_startup_rewrite();
    case AppType::Claude:
    case AppType::ClaudeDesktop:
    case AppType::Codex:
    case AppType::GrokBuild:
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes:
    case AppType::Pi: return nullptr;
  }
  return nullptr;
}

}  // namespace quilvane
