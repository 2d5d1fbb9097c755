#include "tools/tool_registry.h"

#include "tools/tool_facets.h"

namespace quilvane {

LiveProjectors make_live_projectors(Database& db) {
  LiveProjectors projectors;
  projectors.set(AppType::Claude, make_claude_projector());
  projectors.set(AppType::ClaudeDesktop, make_claude_desktop_projector(db));
  projectors.set(AppType::Codex, make_codex_projector());
  projectors.set(AppType::Gemini, make_gemini_projector());
  projectors.set(AppType::GrokBuild, make_grok_projector());
  projectors.set(AppType::OpenCode, make_opencode_projector());
  projectors.set(AppType::OpenClaw, make_openclaw_projector());
  projectors.set(AppType::Hermes, make_hermes_projector());
  projectors.set(AppType::Pi, make_pi_projector());
  return projectors;
}

std::unique_ptr<McpProjection> make_mcp_projection(AppType app) {
  switch (app) {
    case AppType::Claude: return make_claude_mcp_projection();
    case AppType::Codex: return make_codex_mcp_projection();
    case AppType::Gemini: return make_gemini_mcp_projection();
    case AppType::GrokBuild: return make_grok_mcp_projection();
    case AppType::OpenCode: return make_opencode_mcp_projection();
    case AppType::Hermes: return make_hermes_mcp_projection();
    case AppType::ClaudeDesktop:
    case AppType::OpenClaw:
    case AppType::Pi: return nullptr;
  }
  return nullptr;
}

ToolRegistry::ToolRegistry(const LiveProjectors& projectors) {
  for (const ToolTraits& traits : all_tool_traits()) {
    profiles_[static_cast<std::size_t>(traits.app)] =
        ToolProfile{.traits = &traits,
                    .projector = projectors.find(traits.app),
                    .takeover = takeover_facet(traits.app),
                    .prompts = prompt_facet(traits.app),
                    .mirrored = mirrored_providers(traits.app),
                    .provider_facts = &provider_facts(traits.app),
                    .login = login_facet(traits.app),
                    .check_settings = provider_settings_check(traits.app),
                    .startup = startup_rewrite(traits.app)};
  }
}

}  // namespace quilvane
