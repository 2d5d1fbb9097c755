// The state that the application builds once at start and hands to the commands that need it.
#pragma once

#include "base/app_switch_locks.h"
#include "base/left_undone.h"
#include "deeplink/deeplink_import.h"
#include "mcp/mcp_service.h"
#include "projection/live_projector.h"
#include "providers/provider_service.h"
#include "quota/usage_cache.h"
#include "settings/settings_store.h"
#include "store/database.h"
#include "takeover/proxy_service.h"
#include "takeover/takeover_service.h"
#include "tools/tool_registry.h"

namespace quilvane {

/// The provider service's view of the takeover.
class TakeoverBridge final : public TakeoverControl {
 public:
  explicit TakeoverBridge(TakeoverService& takeover) : takeover_(takeover) {}
  bool is_taken_over(AppType app) override { return takeover_.is_taken_over(app); }
  Result<> perform_hot_switch(AppType app, std::string_view provider_id) override {
    return takeover_.perform_hot_switch(app, provider_id);
  }
  Result<bool> sync_taken_over_live(AppType app, const Provider& provider) override {
    return takeover_.sync_taken_over_live(app, provider);
  }
  bool live_has_placeholder(AppType app) override { return live_config_has_proxy_placeholder(app); }
  Result<> update_live_backup(AppType app, const Provider& provider,
                              std::optional<std::string> leaving_account) override {
    return takeover_.update_live_backup(app, provider, std::move(leaving_account));
  }
  void keep_changes_made_meanwhile(AppType app) override { takeover_.keep_changes_made_meanwhile(app); }
  Result<FileChange> kept_copy_change(AppType app, const Provider& provider) override {
    return takeover_.kept_copy_change(app, provider);
  }
  Result<> lay_over_kept_copy(AppType app, const FileChange& change) override {
    return takeover_.lay_over_kept_copy(app, change);
  }
  Result<> refresh_codex_takeover_live(const Provider& provider) override {
    return takeover_.refresh_codex_takeover_live(provider);
  }
  Result<> turn_takeover_off(AppType app) override {
    if (auto off = takeover_.set_takeover_for_app(app, false); !off) return fail_message("{}", off.error());
    return {};
  }
  void user_chose(AppType app) override { takeover_.user_chose(app); }

 private:
  TakeoverService& takeover_;
};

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
        takeover(Projection{db, projectors, codex_accounts}, settings_store(), proxy),
        takeover_bridge(takeover) {
    providers.set_takeover(&takeover_bridge);
    takeover.set_mcp(&mcp);
    takeover.set_snippet_from_live([this](AppType app, const Provider& left, const Json& live) {
      providers.adopt_snippet_from_live(app, left, live);
    });
    takeover.set_take_in_kept(
        [this](AppType app, const Provider& left, const Json& kept, std::string_view written) {
          return providers.take_in_files(app, left, kept, written);
        });
    takeover.set_plain_switch([this](AppType app, std::string_view id) -> Result<> {
      // What the switch went on without reaches the command that asked the takeover for it.
      for (Warning& warning : TRY(providers.switch_provider_locked(app, id)).warnings)
        name_left_undone(std::move(warning));
      return {};
    });
    mcp.set_kept_copies(&takeover);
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
  TakeoverBridge takeover_bridge;
  /// Stores a skill repository that a deep link names; `app/` plugs in the skills service.
  ImportSkillRepo import_skill_repo;
  /// The latest usage results and quotas, for the tray.
  quota::UsageCache usage_cache;
};

}  // namespace quilvane
