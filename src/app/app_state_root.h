// The commands' state as the composition root builds it: with the provider service's view of the takeover
// plugged in, which joins two services that neither may include.
#pragma once

#include <memory>

#include "commands/app_state.h"
#include "platform/thread_files.h"
#include "tools/takeover_live.h"

namespace quilvane {

/// The provider service's view of the takeover.
class TakeoverBridge final : public TakeoverControl {
 public:
  explicit TakeoverBridge(TakeoverService& takeover) : takeover_(takeover) {}
  bool is_taken_over(AppType app) override { return takeover_.is_taken_over(app); }
  Result<> perform_hot_switch(Files& files, AppType app, std::string_view provider_id,
                              LeftUndone& undone) override {
    return takeover_.perform_hot_switch(files, app, provider_id, undone);
  }
  Result<bool> sync_taken_over_live(Files& files, AppType app, const Provider& provider,
                                    LeftUndone& undone) override {
    return takeover_.sync_taken_over_live(files, app, provider, undone);
  }
  bool live_has_placeholder(Files&, AppType app) override { return live_config_has_proxy_placeholder(app); }
  Result<> update_live_backup(Files&, AppType app, const Provider& provider,
                              std::optional<std::string> leaving_account, LeftUndone& undone) override {
    return takeover_.update_live_backup(app, provider, std::move(leaving_account), undone);
  }
  void keep_changes_made_meanwhile(Files&, AppType app, LeftUndone& undone) override {
    takeover_.keep_changes_made_meanwhile(app, undone);
  }
  Result<FileChange> kept_copy_change(Files&, AppType app, const Provider& provider,
                                      LeftUndone& undone) override {
    return takeover_.kept_copy_change(app, provider, undone);
  }
  Result<> lay_over_kept_copy(Files&, AppType app, const FileChange& change, LeftUndone& undone) override {
    return takeover_.lay_over_kept_copy(app, change, undone);
  }
  Result<> refresh_takeover_live(Files& files, const Provider& provider, LeftUndone& undone) override {
    return takeover_.refresh_codex_takeover_live(files, provider, undone);
  }
  Result<> turn_takeover_off(Files& files, AppType app, LeftUndone& undone) override {
    if (auto off = takeover_.set_takeover_for_app(files, app, false, undone); !off)
      return fail_message("{}", off.error());
    return {};
  }
  void user_chose(AppType app, LeftUndone& undone) override { takeover_.user_chose(app, undone); }

 private:
  TakeoverService& takeover_;
};

/// The state of the commands, whole: what the program runs with, and what a test of the commands builds.
std::unique_ptr<AppState> make_app_state(Database& db, CodexAccountTokens* codex_accounts = nullptr);

}  // namespace quilvane
