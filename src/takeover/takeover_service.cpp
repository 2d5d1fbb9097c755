#include "takeover/takeover_service.h"

#include "base/left_undone.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/told.h"
#include "model/core_events.h"
#include "model/provider_kind.h"
#include "platform/file_rollback.h"
#include "projection/noted_writes.h"
#include "proxy/routing/provider_router.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "takeover/takeover_notes.h"
#include "tools/takeover_facet.h"

namespace quilvane {

namespace {

/// The live files after a failed takeover: when they still carry the placeholder, the backup is the only
/// copy of the user's own configuration and must stay.
void drop_backup_unless_placeholder(Files& files, Database& db, AppType app) {
  if (live_config_has_proxy_placeholder(files, app)) {
    log::warn("{} Live 仍含代理占位符，保留备份以便下次恢复", app_id(app));
    return;
  }
  // Called on a failed takeover, whose own failure is the answer.
  if (auto dropped = delete_live_backup(db, app); !dropped)
    log::warn("{} 接管失败后删除 Live 备份失败: {}", app_id(app), dropped.error());
}

}  // namespace

Outcome<AppType> parse_proxy_app_type(std::string_view text) { return parse_takeover_app(text); }

Outcome<std::vector<FailoverQueueItem>> usable_failover_queue(Database& db, AppType app) {
  const auto providers = TRY(as_text(get_all_providers(db, app)));
  std::vector<FailoverQueueItem> usable;
  for (FailoverQueueItem& item : TRY(as_text(get_failover_queue_entries(db, app)))) {
    const Provider* provider = providers.find(item.provider_id);
    if (provider && proxy::is_proxy_routable_provider(app, *provider)) usable.push_back(std::move(item));
  }
  return usable;
}

// ---- Turning takeover on and off

Outcome<> TakeoverService::set_takeover_for_app(Files& files, std::string_view text, bool enabled,
                                                LeftUndone& undone) {
  return set_takeover_for_app(files, TRY(parse_takeover_app(text)), enabled, undone);
}

Outcome<> TakeoverService::set_takeover_for_app(Files& files, AppType app, bool enabled, LeftUndone& undone) {
  wait_for_startup_takeover();
  return set_takeover_settled(files, app, enabled, undone);
}

Outcome<> TakeoverService::set_takeover_asked(Files& files, AppType app, bool enabled, LeftUndone& undone) {
  wait_for_startup_takeover();
  if (!enabled && is_takeover_app(app)) {
    const auto guard = proxy_.locks().acquire_blocking(app_id(app));
    TRY(refuse_release_of_account(files, app));
  }
  return set_takeover_settled(files, app, enabled, undone);
}

Outcome<> TakeoverService::set_takeover_settled(Files& files, AppType app, bool enabled, LeftUndone& undone) {
  if (!is_takeover_app(app))
    return fail_told(Told::TakeoverUnsupported, {app_id(app)}, "{} 不支持本地路由", app_id(app));
  const auto guard = proxy_.locks().acquire_blocking(app_id(app));
  return enabled ? takeover_on(files, app, undone) : takeover_off(files, app, undone);
}

Outcome<> TakeoverService::takeover_on(Files& files, AppType app, LeftUndone& undone) {
  const std::string id(app_id(app));
  // Held until the flag is stored, so that the release of another app cannot stop the proxy meanwhile.
  const std::shared_lock lifecycle(proxy_.lifecycle());
  if (!proxy_.is_running()) TRY(with_text(proxy_.start(), "{}"));
  const AppProxyConfig row =
      TRY(with_text(load_app_proxy_config(db(), app), fmt::format("获取 {} 配置失败: {{}}", id)));
  // A takeover that begins now has no automatic switch behind it yet.
  if (!row.enabled) forget_user_choice(app, undone);
  const FlaggedFiles flagged =
      row.enabled ? TRY(read_flagged_files(files, app, undone)) : FlaggedFiles::TheToolsOwn;
  if (flagged == FlaggedFiles::PointAtProxy) {
    refresh_active_target(files, app);
    return {};
  }
  if (flagged == FlaggedFiles::TheToolsOwn) TRY(keep_files_before_takeover(files, app, undone));
  return point_files_at_proxy(files, app, undone);
}

Outcome<TakeoverService::FlaggedFiles> TakeoverService::read_flagged_files(Files& files, AppType app,
                                                                           LeftUndone& undone) {
  const std::string id(app_id(app));
  auto backup = get_live_backup(db(), app);
  if (!backup) log::warn("读取 {} 备份失败（将继续重建接管）: {}", id, backup.error());
  const bool has_backup = backup && backup->has_value();
  const bool matches = live_matches_current_proxy(files, app);
  if (has_backup && matches) return FlaggedFiles::PointAtProxy;
  log::warn("{} 标记为已接管，但 backup={} live_matches_current_proxy={}，正在重新接管并补齐 Live", id,
            has_backup, matches);
  const TakeoverFacet* facet = takeover_facet(app);
  const auto live = facet ? facet->read_live(files) : Outcome<Json>(fail(AppError::message("")));
  const std::optional<Json> kept =
      has_backup ? parse_json((*backup)->original_config).value_or(Json()) : std::optional<Json>();
  if (has_backup && live && !files_point_at_proxy(app, *facet, *live, *kept)) {
    // The files are the tool's own (a takeover given back and cut short before its end was stored), newer
    // than the kept copy, with what was changed in them since: they are kept again, as at a takeover.
    log::info("{} Live 配置未指向代理，以现有文件重新备份", id);
    return FlaggedFiles::TheToolsOwn;
  }
  if (!has_backup) return FlaggedFiles::TheToolsOwn;
  // What was changed in the taken-over files since the takeover last wrote them goes into the copy first.
  keep_changes_made_meanwhile(files, app, undone);
  TRY(restore_live_from_backup(files, app, undone));
  return FlaggedFiles::GivenBackFromCopy;
}

Outcome<> TakeoverService::keep_files_before_takeover(Files& files, AppType app, LeftUndone& undone) {
  TRY(backup_live(files, app, undone));
  take_in_hand_edits(files, app, undone);
  if (auto synced = sync_live_token_to_provider(files, app); !synced) {
    drop_backup_unless_placeholder(files, db(), app);
    return fail(synced.error());
  }
  return {};
}

Outcome<> TakeoverService::point_files_at_proxy(Files& files, AppType app, LeftUndone& undone) {
  const std::string id(app_id(app));
  std::unique_ptr<LiveSnapshot> snapshot;
  if (const TakeoverFacet* facet = takeover_facet(app)) {
    snapshot = TRY(with_text(facet->snapshot_live(files),
                             fmt::format("捕获 {} 接管前状态失败: {{}}", message_name(app))));
  }
  const auto rollback = [&](bool at_commit) {
    Outcome<> back =
        snapshot ? as_text(snapshot->restore(files)) : restore_live_from_backup(files, app, undone);
    if (back) {
      drop_backup_unless_placeholder(files, db(), app);
    } else if (at_commit) {
      log::error("{} 恢复 Live 配置失败，将保留备份以便下次恢复: {}", id, back.error());
    } else {
      log::error("{} 恢复 Live 配置失败，将保留备份以便下次启动恢复: {}", id, back.error());
    }
  };
  const auto noted = rewrite_noted(files, app, undone);
  if (!noted) {
    log::error("{} 接管 Live 配置失败，尝试恢复: {}", id, noted.error());
    rollback(false);
    return fail(noted.error());
  }
  auto committed = [&]() -> Outcome<> {
    AppProxyConfig again =
        TRY(with_text(load_app_proxy_config(db(), app), fmt::format("获取 {} 配置失败: {{}}", id)));
    again.enabled = true;
    return with_text(save_app_proxy_config(db(), again), fmt::format("设置 {} enabled 状态失败: {{}}", id));
  }();
  if (!committed) {
    log::error("{} 提交接管状态失败，尝试恢复 Live: {}", id, committed.error());
    rollback(true);
    return committed;
  }
  if (!*noted) note_written(files, app, undone);
  refresh_active_target(files, app);
  warn_if_official(files, app);
  return {};
}

Outcome<bool> TakeoverService::rewrite_noted(Files& files, AppType app, LeftUndone& undone) {
  const auto urls = TRY(proxy_.takeover_urls());
  // What the takeover writes is noted before the files take it (it is held until then): a start after a
  // kill in between can tell what was changed in them since, which the kept copy takes in. The rewrite works
  // from the files as the work read them, not as they are by now: what the tool wrote since is laid over the
  // writes as they are made, and is the tool's, to be taken into the kept copy, never noted as the
  // takeover's own.
  WritePlan staged = WritePlan::held_as_read();
  std::optional<std::string> written;
  TRY(staged.run(files, [&](Files& staging) -> Outcome<> {
    TRY(rewrite_live(staging, app, urls, undone));
    return {};
  }));
  const std::vector<HeldWrite> writes = staged.release();
  const std::optional<LiveBackup> backup = TRY(as_text(get_live_backup(db(), app)));
  if (backup) {
    if (const auto kept = parse_json(backup->original_config))
      written = TRY(held_note(files, app, *kept, writes));
  }
  if (written) TRY(with_text(set_setting(db(), takeover_written_key(app), *written), "{}"));
  for (const HeldWrite& write : writes) TRY(as_text(files.make_held_write(write)));
  return written.has_value();
}

Outcome<> TakeoverService::takeover_off(Files& files, AppType app, LeftUndone& undone) {
  const std::string id(app_id(app));
  const AppProxyConfig row =
      TRY(with_text(load_app_proxy_config(db(), app), fmt::format("获取 {} 配置失败: {{}}", id)));
  if (!row.enabled) return {};
  // One outcome: the files given back and the takeover ended in the database, or neither. When the database
  // cannot take the end (a full disk), the files point at the proxy again, as the flag and the backup say.
  std::vector<Path> live_files;
  if (LiveProjector* projector = projection_.projectors.find(app)) live_files = projector->live_files();
  FileRollback given_back(files);
  TRY(with_text(given_back.capture(live_files), fmt::format("读取 {} Live 配置失败: {{}}", id)));
  give_back_user_choice(files, app, undone);
  if (auto restored = restore_live_config_for_app(files, app, undone); !restored)
    return fail(given_back.undo(restored.error()));
  if (auto ended = end_takeover_record(db(), app); !ended) {
    const AppError failed =
        fail_after(ended.error(), "清除 {} 接管状态失败: {}", id, ended.error().text()).error();
    return fail(given_back.undo(failed));
  }
  given_back.commit();
  forget_takeover_notes(app, undone);
  // Counting and stopping as one step against other apps' takeovers, which hold this shared until their flag
  // is stored: the last app's release never stops a proxy that another app is just being pointed at.
  const std::unique_lock lifecycle(proxy_.lifecycle());
  bool any = false;
  for (const AppType other : takeover_apps()) {
    any = TRY(with_text(load_app_proxy_config(db(), other), "检查接管状态失败: {}")).enabled || any;
  }
  // The takeover has ended, which is the answer: a proxy that does not stop serves no tool's files, and
  // goes with the next stop or the Quit.
  if (!any && proxy_.is_running()) {
    if (auto stopped = proxy_.stop(undone); !stopped) {
      log::warn("{} 结束接管后停止代理失败: {}", id, stopped.error());
      undone.name(warning(Told::ProxyLeftOn, {}, stopped.error()));
    }
  }
  return {};
}

Outcome<> TakeoverService::release_takeover_for_profile_switch(Files& files, AppType app,
                                                               LeftUndone& undone) {
  const std::string id(app_id(app));
  {
    const auto guard = proxy_.locks().acquire_blocking(id);
    // Released for the profile, an account's provider would be left for the tool to reach with its own key.
    TRY(refuse_release_of_account(files, app));
    give_back_user_choice(files, app, undone);
  }
  TRY(with_text(restore_live_config_for_app(files, app, undone),
                fmt::format("恢复 {} Live 配置失败: {{}}", id)));
  TRY(with_text(delete_live_backup(db(), app), fmt::format("删除 {} Live 备份失败: {{}}", id)));
  forget_takeover_notes(app, undone);
  AppProxyConfig row =
      TRY(with_text(load_app_proxy_config(db(), app), fmt::format("获取 {} 配置失败: {{}}", id)));
  if (row.enabled) {
    row.enabled = false;
    TRY(with_text(save_app_proxy_config(db(), row), fmt::format("清除 {} enabled 状态失败: {{}}", id)));
  }
  return with_text(clear_provider_health_for_app(db(), app), fmt::format("清除 {} 健康状态失败: {{}}", id));
}

Outcome<> TakeoverService::backup_live(Files& files, AppType app, LeftUndone& undone) {
  const std::string id(app_id(app));
  Json live = TRY(read_takeover_live_config(files, app));
  if (value_has_proxy_placeholder(app, live)) {
    // Pointing at the proxy with no takeover on: a tool wrote them back from what it read before the last
    // give-back. The copy kept is the current provider's files with what they hold beside the proxy's.
    const auto current = find_current_provider(files, db(), settings_, app);
    if (auto kept = current && *current ? provider_over_live(files, app, **current, undone) : std::nullopt) {
      log::info("{} Live 仍指向代理，以当前供应商与文件中的其余内容备份", id);
      live = std::move(*kept);
    }
  }
  if (value_has_proxy_placeholder(app, live)) {
    log::warn("{} Live 已被代理接管，不备份（避免把代理配置固化进备份槽）；下次 stop 会从 SSOT 重建 Live",
              id);
    return {};
  }
  if (const TakeoverFacet* facet = takeover_facet(app))
    TRY(facet->prepare_backup(context(files, undone), live));
  return with_text(save_live_backup(db(), app, write_json(live)), fmt::format("备份 {} 配置失败: {{}}", id));
}

void TakeoverService::take_in_hand_edits(Files& files, AppType app, LeftUndone& undone) {
  const auto current = find_current_provider(files, db(), settings_, app);
  const auto backup = get_live_backup(db(), app);
  if (!current || !*current || !backup || !*backup) return;
  auto kept = parse_json((*backup)->original_config);
  if (!kept || value_has_proxy_placeholder(app, *kept)) return;
  if (auto taken = take_in(app, **current, std::move(*kept), {}); !taken) {
    log::warn("保存 {} 接管前的 Live 手改内容失败: {}", app_id(app), taken.error());
    undone.name(warning(Told::HandEditsNotKept, {app_id(app)}, taken.error()));
  }
}

Outcome<> TakeoverService::sync_live_token_to_provider(Files& files, AppType app) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return {};
  const Json live = TRY(facet->read_live(files));
  const std::string_view label = message_name(app);
  const auto provider = [&]() -> Outcome<std::optional<Provider>> {
    auto found = find_current_provider(files, db(), settings_, app);
    if (!found && found.error().text().starts_with("获取")) {
      return fail_after(found.error(), "获取 {} 当前供应商失败: {}", label, found.error());
    }
    return found ? std::move(*found) : std::optional<Provider>();
  }();
  if (!provider) return fail(provider.error());
  if (!*provider) return {};
  Provider target = std::move(**provider);
  if (!TRY(facet->harvest_key(live, target))) return {};
  auto saved = update_provider_settings_config(db(), app, target.id, target.settings_config);
  const bool fatal = facet->harvested_key_must_be_saved();
  if (!saved) {
    if (fatal)
      return fail_after(saved.error(), "同步 {} Token 到数据库失败: {}", label, saved.error().text());
    log::warn("同步 {} Token 到数据库失败: {}", label, saved.error());
  } else if (!fatal) {
    log::info("已同步 {} Token 到数据库 (provider: {})", label, target.id);
  }
  return {};
}

Outcome<> TakeoverService::rewrite_live(Files& files, AppType app,
                                        const std::pair<std::string, std::string>& urls, LeftUndone& undone) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return fail_told(Told::TakeoverUnsupported, {app_id(app)}, "该应用不支持代理功能");
  return facet->point_at_proxy(context(files, undone), ProxyUrls{urls.first, urls.second});
}

bool TakeoverService::live_matches_current_proxy(Files& files, AppType app) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return false;
  const auto checked = [&]() -> Outcome<bool> {
    const auto [origin, codex_url] = TRY(proxy_.takeover_urls());
    const Json live = TRY(facet->read_live(files));
    return facet->points_at_proxy(live, ProxyUrls{origin, codex_url});
  }();
  if (!checked) {
    log::warn("检测 {} 接管配置失败（将继续重建接管）: {}", app_id(app), checked.error());
    return false;
  }
  return *checked;
}

void TakeoverService::refresh_active_target(Files& files, AppType app) {
  const auto provider = find_current_provider(files, db(), settings_, app);
  if (!provider || !*provider) return;
  proxy_.set_active_target(app_id(app), (*provider)->id, (*provider)->name);
}

void TakeoverService::warn_if_official(Files& files, AppType app) {
  const auto provider = find_current_provider(files, db(), settings_, app);
  if (!provider || !*provider || !has_category(**provider, ProviderCategory::Official) || !events_) return;
  if (const TakeoverFacet* facet = takeover_facet(app); facet && facet->serves_official(**provider)) return;
  emit_event(*events_, kProxyOfficialWarning, {std::string(app_id(app)), (*provider)->name});
}

bool TakeoverService::is_taken_over(Files& files, AppType app) {
  if (!is_takeover_app(app)) return false;
  if (live_config_has_proxy_placeholder(files, app)) return true;
  const auto row = load_app_proxy_config(db(), app);
  if (!row) {
    log::warn(
        "读取 {} 代理接管标志失败，按未接管处理并继续写入 live "
        "配置；若该应用此刻确实处于接管状态，本次写入会覆盖接管的 live: {}",
        app_id(app), row.error());
  }
  const auto backup = get_live_backup(db(), app);
  if (!backup || !*backup) return false;
  // The provider service asks while it holds the app's switch lock itself, so the lock tells nothing here:
  // a flagged app with a backup is taken over while the proxy serves it.
  return row && row->enabled && proxy_.is_running();
}

}  // namespace quilvane
