// What the start puts right before any command runs: a hot switch a kill cut short undone, files an abnormal
// exit left pointing at the proxy given back, the flagged tools taken over again, and the tools pointed at
// the proxy's new address when it moved.
#include <algorithm>

#include <fmt/ranges.h>

#include "base/left_undone.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/told.h"
#include "model/core_events.h"
#include "projection/noted_writes.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "takeover/takeover_notes.h"
#include "takeover/takeover_service.h"
#include "tools/takeover_facet.h"

namespace quilvane {

void TakeoverService::undo_interrupted_hot_switches(Files& files, LeftUndone& undone) {
  for (const AppType app : takeover_apps()) {
    const std::string id(app_id(app));
    const auto note = get_setting(db(), hot_switch_note_key(id));
    if (!note) {
      log::error("读取 {} 热切换记录失败: {}", id, note.error());
      continue;
    }
    if (!*note) continue;
    const auto parsed = parse_json(**note);
    const auto put_back = [&]() -> Outcome<> {
      if (!parsed) return fail_message("热切换记录无法解析: {}", parsed.error());
      const JsonView before(*parsed);
      // What the switch wrote is taken back out of the files as they are: they hold what the takeover last
      // noted again, with what was changed in them since, which the kept copy takes in as the user's.
      if (before["files"].exists()) TRY(as_text(take_noted_files_back(files, before["files"].copy())));
      if (const auto backup = optional_text(before["backup"])) {
        TRY(with_text(save_live_backup(db(), app, *backup), "恢复原备份失败: {}"));
      } else {
        TRY(with_text(delete_live_backup(db(), app), "删除热切换备份失败: {}"));
      }
      if (auto local = settings_.set_local_current_provider_id(files, app, optional_text(before["local"]));
          !local)
        return fail_after(local.error(), "恢复本地当前供应商失败: {}", local.error().text());
      if (const auto previous = optional_text(before["current"]))
        TRY(with_text(set_current_provider(db(), app, *previous), "恢复当前供应商失败: {}"));
      return {};
    }();
    if (!put_back) {
      log::error("撤销 {} 中断的热切换失败: {}", id, put_back.error());
      continue;
    }
    // A note of an earlier version, of a switch that moved a login, holds no change of the files: they may
    // already point at the provider switched to, and as the takeover's own write that is no change of the
    // user's to lay over the kept copy. Nor is what the login file holds after the login's move is undone.
    const JsonView changes = JsonView(*parsed)["files"];
    if (!changes.exists()) {
      note_written(files, app, undone);
    } else if (const JsonArray* entries = changes.array();
               entries && std::ranges::any_of(*entries, [](const Json& entry) {
                 return JsonView(entry)["login"].exists();
               })) {
      note_login_written(files, app, undone);
    }
    if (auto cleared = delete_setting(db(), hot_switch_note_key(id)); !cleared)
      log::error("删除 {} 热切换记录失败: {}", id, cleared.error());
    log::warn("{} 的热切换在上次退出时中断，已恢复到切换前的供应商", id);
  }
}

void TakeoverService::recover_from_abnormal_exit(Files& files, LeftUndone& undone) {
  auto backups = has_live_backups(db());
  if (!backups) log::error("检查 Live 备份失败: {}", backups.error());
  const bool placeholders = any_live_config_has_proxy_placeholder(files);
  if (!(backups && *backups) && !placeholders) return;
  log::warn("检测到上次异常退出（存在接管残留），正在恢复 Live 配置...");
  const auto recovered = [&]() -> Outcome<> {
    // As at the Quit, the files go back with the provider the user chose, not the one an automatic switch
    // made current: what the user wrote into them while the program was down goes on with them (a variable
    // named as a credential too), never into the row of a provider the proxy chose.
    for (const AppType app : takeover_apps()) {
      const auto guard = proxy_.locks().acquire_blocking(app_id(app));
      give_back_user_choice(files, app, undone);
      forget_user_choice(app, undone);
    }
    TRY(give_back_all_but_held(files, undone));
    log::info("已从异常退出中恢复 Live 配置");
    return {};
  }();
  if (recovered) {
    log::info("Live 配置已恢复");
  } else {
    log::error("恢复 Live 配置失败: {}", recovered.error());
  }
}

void TakeoverService::expect_startup_takeover() {
  const std::lock_guard pending(startup_pending_mutex_);
  startup_pending_ = true;
}

void TakeoverService::startup_takeover_settled() {
  {
    const std::lock_guard pending(startup_pending_mutex_);
    startup_pending_ = false;
  }
  startup_settled_.notify_all();
}

void TakeoverService::wait_for_startup_takeover() {
  std::unique_lock pending(startup_pending_mutex_);
  startup_settled_.wait(pending, [&] { return !startup_pending_; });
}

void TakeoverService::restore_proxy_takeover_on_startup(Files& files, LeftUndone& undone) {
  const std::lock_guard settling(startup_takeover_);
  Rollback settled([&] { startup_takeover_settled(); });
  if (exiting_) return;
  std::vector<std::string> apps;
  for (const AppType app : takeover_apps()) {
    const auto row = load_app_proxy_config(db(), app);
    if (row && row->enabled) apps.emplace_back(app_id(app));
  }
  if (apps.empty()) {
    log::debug("启动时无需恢复代理状态");
    return;
  }
  log::info("检测到上次代理状态需要恢复，应用列表: {}", apps);
  for (const std::string& app : apps) {
    const auto parsed = parse_takeover_app(app);
    if (!parsed) continue;
    if (auto on = set_takeover_settled(files, *parsed, true, undone); on) {
      log::info("✓ 已恢复 {} 的代理接管状态", app);
    } else {
      log::error("✗ 恢复 {} 的代理接管状态失败: {}", app, on.error());
      // The files go back to the tool's own provider, so that they do not point at a proxy that does not
      // serve them; the flag stays, so that a later start takes the tool over again, and an event says so.
      const auto given_back = [&]() -> Outcome<> {
        const auto guard = proxy_.locks().acquire_blocking(app);
        // Held by its account, the files stay pointing at the proxy, which reaches nothing until it runs.
        if (held_by_account(files, *parsed)) return {};
        TRY(restore_live_config_for_app(files, *parsed, undone));
        forget_takeover_notes(*parsed, undone);
        return with_text(delete_live_backup(db(), *parsed), fmt::format("删除 {} Live 备份失败: {{}}", app));
      }();
      if (!given_back) log::error("清除 {} 代理状态失败: {}", app, given_back.error());
      if (events_)
        emit_event(*events_, kProxyTakeoverNotRestored, {app, on.error().text(), told_failure(on.error())});
    }
  }
}

void TakeoverService::take_up_kept_takeovers(Files& files, LeftUndone& undone) {
  for (const AppType app : takeover_apps()) {
    const auto row = load_app_proxy_config(db(), app);
    const auto backup = get_live_backup(db(), app);
    // Taken over now (its files kept), or not at all.
    if (!row || !row->enabled || !backup || *backup) continue;
    if (auto on = set_takeover_settled(files, app, true, undone); !on) {
      log::error("✗ 恢复 {} 的代理接管状态失败: {}", app_id(app), on.error());
      undone.name(warning(Told::TakeoverNotTakenUp, {app_id(app)}, on.error()));
    } else {
      log::info("✓ 已恢复 {} 的代理接管状态", app_id(app));
    }
  }
}

Outcome<> TakeoverService::reproject_taken_over_live_configs(Files& files, LeftUndone& undone) {
  std::vector<AppError> errors;
  bool any = false;
  for (const AppType app : takeover_apps()) {
    const std::string id(app_id(app));
    const auto guard = proxy_.locks().acquire_blocking(id);
    const auto row = load_app_proxy_config(db(), app);
    if (!row) {
      log::warn("读取 {} 接管状态失败，跳过代理重启后的 Live 重投影: {}", id, row.error());
      continue;
    }
    if (!row->enabled) continue;
    // Every app is tried: a tool left at the old port has no proxy at all. What the user or the tool
    // changed in the files since the takeover last wrote them goes into the kept copy first: the files are
    // rewritten from what they hold.
    keep_changes_made_meanwhile(files, app, undone);
    // The rewrite starts from the current provider's row (Codex's): the kept copy is taken into it first, as
    // a hot switch takes it in.
    take_in_hand_edits(files, app, undone);
    auto done = [&]() -> Outcome<> {
      const auto [origin, codex_url] = TRY(proxy_.takeover_urls());
      return write_noted(
          files, app,
          [&](Files& staging) {
            return takeover_facet(app)->repoint_at_proxy(context(staging, undone),
                                                         ProxyUrls{origin, codex_url});
          },
          undone);
    }();
    if (done) {
      any = true;
    } else {
      errors.push_back(done.error());
    }
  }
  if (any) log::info("已同步更新 Live 配置中的代理地址");
  if (!errors.empty()) return fail(join_errors(std::move(errors)));
  return {};
}

}  // namespace quilvane
