// The tray's usage badges: the label beside each section's current provider, and the refresh of their
// figures when the user turns to the tray.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "commands/app_state.h"
#include "commands/command_table.h"

namespace quilvane {

/// A provider whose usage is the subscription of the tool itself.
bool uses_official_subscription_usage(const Provider& provider);

/// " · 🟢 h12% w40%" for the section's title, from the cached results; nothing when none applies. A result
/// that no longer applies to the provider is forgotten.
std::optional<std::string> tray_title_badge(AppState& state, AppType app, const Provider& provider);

/// Queries the usage of each visible section's current provider, at most once in 10 s. Returns at once:
/// the queries run on their own and retitle the tray as they finish.
void refresh_tray_usage(AppHandle& app, AppState& state,
                        std::function<Result<std::optional<std::string>>(AppType)> current_provider);

}  // namespace quilvane
