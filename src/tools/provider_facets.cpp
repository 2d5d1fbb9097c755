#include "tools/provider_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

const MirroredProviders* mirrored_providers(AppType app) {
  switch (app) {
    case AppType::Pi: return &pi_mirrored_providers();
    case AppType::Claude:
    case AppType::ClaudeDesktop:
    case AppType::Codex:
    case AppType::Gemini:
    case AppType::GrokBuild:
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes: return nullptr;
  }
  return nullptr;
}

}  // namespace quilvane
