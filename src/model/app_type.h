// The nine tools that Quilvane serves.
#pragma once

#include <array>

#include "base/record.h"

namespace quilvane {

enum class AppType { Claude, ClaudeDesktop, Codex, Gemini, GrokBuild, OpenCode, OpenClaw, Hermes, Pi };

inline constexpr std::array kAllApps = {AppType::Claude,   AppType::ClaudeDesktop, AppType::Codex,
                                        AppType::Gemini,   AppType::GrokBuild,     AppType::OpenCode,
                                        AppType::OpenClaw, AppType::Hermes,        AppType::Pi};

/// Inside a record only these exact texts name an app.
constexpr auto enum_names(AppType) {
  return std::to_array<EnumName<AppType>>({
      {AppType::Claude, "claude"},
      {AppType::ClaudeDesktop, "claude-desktop"},
      {AppType::ClaudeDesktop, "claudeDesktop"},
      {AppType::ClaudeDesktop, "claude_desktop"},
      {AppType::Codex, "codex"},
      {AppType::Gemini, "gemini"},
      {AppType::GrokBuild, "grokbuild"},
      {AppType::OpenCode, "opencode"},
      {AppType::OpenClaw, "openclaw"},
      {AppType::Hermes, "hermes"},
      {AppType::Pi, "pi"},
  });
}

/// The app's id as it is stored, logged and sent. This is also what formatting an app gives.
constexpr std::string_view app_id(AppType app) { return enum_name(app); }

/// Reads an id as a person may type it: in any case, with blanks around it, or by an alias such as "grok".
Result<AppType> parse_app_type(std::string_view text);

}  // namespace quilvane

template <>
struct fmt::formatter<quilvane::AppType> : formatter<string_view> {
  format_context::iterator format(quilvane::AppType app, format_context& context) const;
};
