// What the usage commands and the tray share: the provider usage query with its event and cache, and the
// debounced retitling of the tray.
#pragma once

#include <string>

#include "base/async.h"
#include "commands/command_table.h"
#include "model/app_type.h"
#include "model/provider.h"

namespace quilvane {

/// Runs the provider's configured usage query; a result (success or not) is emitted as
/// `usage-cache-updated`, cached for the tray, and the tray retitled.
Task<Result<UsageResult>> query_provider_usage(AppHandle& app, AppType type, std::string provider_id);

/// Retitles the tray 50 ms from now; requests meanwhile join the one pending.
void schedule_tray_refresh(AppHandle& app);

}  // namespace quilvane
