// Which tool keeps which session store.
#include <array>

#include "tools/claude/sessions.h"
#include "tools/codex/sessions.h"
#include "tools/gemini/sessions.h"
#include "tools/grok/sessions.h"
#include "tools/hermes/sessions.h"
#include "tools/openclaw/sessions.h"
#include "tools/opencode/sessions.h"
#include "tools/pi/sessions.h"
#include "tools/session_facet.h"

namespace quilvane {
namespace {

const CodexSessions codex;
const ClaudeSessions claude;
const OpenCodeSessions opencode;
const OpenClawSessions openclaw;
const GeminiSessions gemini;
const HermesSessions hermes;
const GrokSessions grok;
const PiSessions pi;

const std::array<const SessionSource*, 8> listing_order = {&codex,  &claude, &opencode, &openclaw,
                                                           &gemini, &hermes, &grok,     &pi};

}  // namespace

Result<bool> SessionSource::remove_from_database(const std::string&, const std::string&) const {
  return fail_message("Unsupported provider: {}", provider_id());
}

const SessionSource* session_source(AppType app) {
  switch (app) {
    case AppType::Claude: return &claude;
    case AppType::Codex: return &codex;
    case AppType::Gemini: return &gemini;
    case AppType::GrokBuild: return &grok;
    case AppType::OpenCode: return &opencode;
    case AppType::OpenClaw: return &openclaw;
    case AppType::Hermes: return &hermes;
    case AppType::Pi: return &pi;
    case AppType::ClaudeDesktop: return nullptr;
  }
  return nullptr;
}

const SessionSource* session_source(std::string_view provider_id) {
  for (const SessionSource* source : listing_order) {
    if (source->provider_id() == provider_id) return source;
  }
  return nullptr;
}

std::span<const SessionSource* const> session_sources() { return listing_order; }

}  // namespace quilvane
