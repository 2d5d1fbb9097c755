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
  return projectors;
}

ToolRegistry::ToolRegistry(const LiveProjectors& projectors) {
  for (const ToolTraits& traits : all_tool_traits()) {
    profiles_[static_cast<std::size_t>(traits.app)] = ToolProfile{
        .traits = &traits, .projector = projectors.find(traits.app), .takeover = takeover_facet(traits.app)};
  }
}

}  // namespace quilvane
