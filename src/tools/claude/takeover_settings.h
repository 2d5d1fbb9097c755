// Claude Code's settings as the proxy needs them: every request to the proxy's origin with the placeholder
// key, and fixed model names per tier that the proxy can route, the real names kept as display names.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "model/provider.h"

namespace quilvane {

enum class ClaudeTakeoverKeyMode { ApiKey, AuthToken, Auto };

using ClaudeModelEntries = std::vector<std::pair<std::string, std::string>>;

/// The key mode and the model names follow from the provider (managed accounts carry their own).
void apply_claude_takeover_settings(Json& settings, std::string_view origin, const Provider& provider);
void apply_claude_takeover_settings_without_provider(Json& settings, std::string_view origin);
void apply_claude_takeover_env(Json& settings, std::string_view origin, ClaudeTakeoverKeyMode mode,
                               const ClaudeModelEntries& entries);
ClaudeModelEntries build_claude_takeover_model_env(const Json& settings);

}  // namespace quilvane
