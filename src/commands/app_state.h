// The state that the application builds once at start and hands to the commands that need it.
#pragma once

#include <memory>

#include "base/app_switch_locks.h"
#include "base/left_undone.h"
#include "deeplink/deeplink_import.h"
#include "mcp/mcp_service.h"
#include "platform/thread_files.h"
#include "projection/live_projector.h"
#include "providers/provider_rules.h"
#include "providers/provider_service.h"
#include "quota/usage_cache.h"
#include "settings/settings_store.h"
#include "store/database.h"
#include "takeover/proxy_service.h"
#include "takeover/takeover_service.h"
#include "tools/tool_registry.h"

namespace quilvane {

struct AppState {
  static constexpr std::string_view kStateKey = "state";

  /// `codex_accounts` writes the Codex CLI's login for providers bound to a ChatGPT account; may be null.
  explicit AppState(Database& db, CodexAccountTokens* codex_accounts = nullptr)
      : db(db),
        projectors(make_live_projectors(db)),
        tools(projectors),
        mcp(db, &make_mcp_projection, &switch_locks),
        providers(Projection{db, projectors, codex_accounts}, settings_store(), switch_locks, &mcp),
        proxy(db, switch_locks),
        takeover(Projection{db, projectors, codex_accounts}, settings_store(), proxy) {
    takeover.set_mcp(&mcp);
    takeover.set_snippet_from_live([this](AppType app, const Provider& left, const Json& live) {
      providers.adopt_snippet_from_live(app, left, live);
    });
    takeover.set_take_in_kept(
        [this](AppType app, const Provider& left, const Json& kept, std::string_view written) {
          return providers.take_in_files(app, left, kept, written);
        });
    takeover.set_credential_names(&is_credential_env_key);
    takeover.set_plain_switch([this](AppType app, std::string_view id, LeftUndone& undone) -> Result<> {
      // What the switch went on without reaches the command that asked the takeover for it.
      for (Warning& warning : TRY(with_thread_files([&](Files& files) {
                                return providers.switch_provider_locked(files, app, id, undone);
                              })).warnings)
        undone.name(std::move(warning));
      return {};
    });
    mcp.set_kept_copies(&takeover);
  }

  /// Hands the provider service its view of the takeover, which `app/` makes (`app/app_state_root.h`).
  void plug_takeover_control(std::unique_ptr<TakeoverControl> control) {
    takeover_control = std::move(control);
    providers.set_takeover(takeover_control.get());
  }

  Database& db;
  /// One lock an app for whatever changes its current provider or rewrites its live files.
  AppSwitchLocks switch_locks;
  LiveProjectors projectors;
  /// Every tool's traits and facets, which the services are handed.
  ToolRegistry tools;
  McpService mcp;
  ProviderService providers;
  ProxyService proxy;
  TakeoverService takeover;
  std::unique_ptr<TakeoverControl> takeover_control;
  /// Stores a skill repository that a deep link names; `app/` plugs in the skills service.
  ImportSkillRepo import_skill_repo;
  /// The latest usage results and quotas, for the tray.
  quota::UsageCache usage_cache;
};

}  // namespace quilvane
