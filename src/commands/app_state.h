// The state that the application builds once at start and hands to the commands that need it.
#pragma once

#include "base/app_switch_locks.h"
#include "mcp/mcp_service.h"
#include "projection/live_projector.h"
#include "providers/provider_service.h"
#include "settings/settings_store.h"
#include "store/database.h"

namespace quilvane {

struct AppState {
  static constexpr std::string_view kStateKey = "state";

  /// `codex_accounts` writes the Codex CLI's login for providers bound to a ChatGPT account; may be null.
  explicit AppState(Database& db, CodexAccountTokens* codex_accounts = nullptr)
      : db(db),
        projectors(make_live_projectors(db)),
        mcp(db),
        providers(Projection{db, projectors, codex_accounts}, settings_store(), switch_locks, &mcp) {}

  Database& db;
  /// One lock an app for whatever changes its current provider or rewrites its live files.
  AppSwitchLocks switch_locks;
  LiveProjectors projectors;
  McpService mcp;
  ProviderService providers;
};

}  // namespace quilvane
