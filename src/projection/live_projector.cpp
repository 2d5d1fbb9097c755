#include "projection/live_projector.h"

namespace quilvane {

Result<> LiveProjector::remove_live_provider(std::string_view id) {
  (void)id;
  return fail(AppError::invalid_input("This app keeps one provider in its live files"));
}

Result<LiveProjector*> LiveProjectors::get(AppType app) const {
  if (LiveProjector* projector = find(app)) return projector;
  return fail_message("App {} has no live configuration writer", app_id(app));
}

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

}  // namespace quilvane
