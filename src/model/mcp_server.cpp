#include "model/mcp_server.h"

namespace quilvane {

bool McpApps::is_enabled_for(AppType app) const {
  switch (app) {
    case AppType::Claude: return claude;
    case AppType::Codex: return codex;
    case AppType::Gemini: return gemini;
    case AppType::GrokBuild: return grokbuild;
    case AppType::OpenCode: return opencode;
    case AppType::Hermes: return hermes;
    case AppType::ClaudeDesktop:
    case AppType::OpenClaw:
    case AppType::Pi: return false;
  }
  return false;
}

}  // namespace quilvane
