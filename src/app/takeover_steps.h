// What the application does with the proxy's takeover at start, at exit and from the tray: the start-up
// recovery, the Codex migrations, and the tray's provider switch and Auto mode.
#pragma once

#include "commands/app_state.h"
#include "commands/command_table.h"

namespace quilvane {

/// Live files an abnormal exit left pointing at the proxy are given back, and the one-time steps that rewrite
/// providers and snippets run. Blocking; the set-up runs it before any command is served, so that no switch
/// can store a copy read before them.
void run_startup_rewrites(AppState& state);
/// Every flagged app is taken over again. Blocking; the set-up runs it on a worker.
void run_startup_recovery(AppState& state);

/// The three one-time Codex history and template migrations, each logged. Blocking.
void run_codex_startup_migrations(Database& db);

/// Choosing a provider in the tray: Auto mode ends, the provider becomes current, the front end is told.
void tray_switch_provider(AppHandle& app, AppState& state, AppType type, const std::string& provider_id,
                          std::string_view label);
/// "Auto (Failover)" in the tray: the proxy serves the app along its failover queue from the head.
void tray_auto_mode(AppHandle& app, AppState& state, AppType type, std::string_view label);

}  // namespace quilvane
