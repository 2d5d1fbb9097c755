#include "takeover/takeover_service.h"

#include <algorithm>

#include <fmt/ranges.h>

#include "base/left_undone.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "base/told.h"
#include "formats/file_changes.h"
#include "model/core_events.h"
#include "model/provider_kind.h"
#include "platform/file_rollback.h"
#include "projection/form_changes.h"
#include "projection/noted_writes.h"
#include "proxy/routing/provider_router.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "tools/codex/takeover_files.h"
#include "tools/provider_fields.h"
#include "tools/takeover_facet.h"

namespace quilvane {

namespace {

Outcome<AppType> parse_takeover_app(std::string_view text) {
  const auto app = parse_app_type(text);
  if (!app) return fail_after(app.error(), "无效的应用类型: {}", app.error().text());
  if (!is_takeover_app(*app)) return fail_message("{} 不支持本地路由", app_id(*app));
  return *app;
}

/// The live files after a failed takeover: when they still carry the placeholder, the backup is the only
/// copy of the user's own configuration and must stay.
void drop_backup_unless_placeholder(Database& db, AppType app) {
  if (live_config_has_proxy_placeholder(app)) {
    log::warn("{} Live 仍含代理占位符，保留备份以便下次恢复", app_id(app));
    return;
  }
  // Called on a failed takeover, whose own failure is the answer.
  if (auto dropped = delete_live_backup(db, app); !dropped)
    log::warn("{} 接管失败后删除 Live 备份失败: {}", app_id(app), dropped.error());
}

/// What the takeover last wrote into the app's files, in the form of its kept copy.
std::string written_key(AppType app) { return fmt::format("takeover_written_{}", app_id(app)); }

/// The taken-over files without a file that the kept copy leaves out on purpose (the official Codex login,
/// which renews itself): it is neither noted nor carried into the copy.
Json kept_members_of(Json live, const Json& kept, const TakeoverFacet& facet) {
  JsonObject* object = live.if_object();
  const JsonObject* copy = kept.if_object();
  if (!object || !copy) return live;
  for (auto member = object->begin(); member != object->end();) {
    const bool left_out = facet.is_file_member(member->key()) && !copy->contains(member->key());
    member = left_out ? object->erase(member) : std::next(member);
  }
  return live;
}

/// The provider the user chose, while an automatic switch has made another one current.
std::string user_choice_key(AppType app) { return fmt::format("takeover_user_choice_{}", app_id(app)); }

/// The failures joined by "；"; one alone is told as it is.
AppError join_errors(std::vector<AppError> errors) {
  if (errors.size() == 1) return std::move(errors.front());
  std::vector<std::string_view> texts;
  for (const AppError& error : errors) texts.push_back(error.text());
  return AppError::message(fmt::format("{}", fmt::join(texts, "；")));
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

Outcome<> TakeoverService::set_takeover_for_app(std::string_view text, bool enabled) {
  return set_takeover_for_app(TRY(parse_takeover_app(text)), enabled);
}

Outcome<> TakeoverService::set_takeover_for_app(AppType app, bool enabled) {
  wait_for_startup_takeover();
  return set_takeover_settled(app, enabled);
}

Outcome<> TakeoverService::set_takeover_settled(AppType app, bool enabled) {
  if (!is_takeover_app(app)) return fail_message("{} 不支持本地路由", app_id(app));
  const auto guard = proxy_.locks().acquire_blocking(app_id(app));
  return enabled ? takeover_on(app) : takeover_off(app);
}

Outcome<> TakeoverService::takeover_on(AppType app) {
  const std::string id(app_id(app));
  // Held until the flag is stored, so that the release of another app cannot stop the proxy meanwhile.
  const std::shared_lock lifecycle(proxy_.lifecycle());
  if (!proxy_.is_running()) TRY(with_text(proxy_.start(), "{}"));
  const AppProxyConfig row =
      TRY(with_text(load_app_proxy_config(db(), app), fmt::format("获取 {} 配置失败: {{}}", id)));
  bool restored_from_backup = false;
  // A takeover that begins now has no automatic switch behind it yet.
  if (!row.enabled) forget_user_choice(app);
  if (row.enabled) {
    auto backup = get_live_backup(db(), app);
    if (!backup) log::warn("读取 {} 备份失败（将继续重建接管）: {}", id, backup.error());
    const bool has_backup = backup && backup->has_value();
    const bool matches = live_matches_current_proxy(app);
    if (has_backup && matches) {
      refresh_active_target(app);
      return {};
    }
    log::warn("{} 标记为已接管，但 backup={} live_matches_current_proxy={}，正在重新接管并补齐 Live", id,
              has_backup, matches);
    const TakeoverFacet* facet = takeover_facet(app);
    const auto live = facet ? facet->read_live() : Outcome<Json>(fail(AppError::message("")));
    const std::optional<Json> kept =
        has_backup ? parse_json((*backup)->original_config).value_or(Json()) : std::optional<Json>();
    if (has_backup && live && !files_point_at_proxy(app, *facet, *live, *kept)) {
      // The files are the tool's own (a takeover given back and cut short before its end was stored), newer
      // than the kept copy, with what was changed in them since: they are kept again, as at a takeover.
      log::info("{} Live 配置未指向代理，以现有文件重新备份", id);
    } else if (has_backup) {
      // What was changed in the taken-over files since the takeover last wrote them goes into the copy first.
      keep_changes_made_meanwhile(app);
      TRY(restore_live_from_backup(app));
      restored_from_backup = true;
    }
  }
  if (!restored_from_backup) {
    TRY(backup_live(app));
    take_in_hand_edits(app);
    if (auto synced = sync_live_token_to_provider(app); !synced) {
      drop_backup_unless_placeholder(db(), app);
      return fail(synced.error());
    }
  }
  std::unique_ptr<LiveSnapshot> snapshot;
  if (const TakeoverFacet* facet = takeover_facet(app)) {
    snapshot = TRY(
        with_text(facet->snapshot_live(), fmt::format("捕获 {} 接管前状态失败: {{}}", message_name(app))));
  }
  const auto rollback = [&](bool at_commit) {
    Outcome<> undone = snapshot ? as_text(snapshot->restore()) : restore_live_from_backup(app);
    if (undone) {
      drop_backup_unless_placeholder(db(), app);
    } else if (at_commit) {
      log::error("{} 恢复 Live 配置失败，将保留备份以便下次恢复: {}", id, undone.error());
    } else {
      log::error("{} 恢复 Live 配置失败，将保留备份以便下次启动恢复: {}", id, undone.error());
    }
  };
  bool noted = false;
  auto rewritten = [&]() -> Outcome<> {
    const auto urls = TRY(proxy_.takeover_urls());
    // What the takeover writes is noted before the files take it (it is held until then): a start after a
    // kill in between can tell what was changed in them since, which the kept copy takes in.
    std::vector<StagedWrites::Write> writes;
    std::optional<std::string> written;
    {
      StagedWrites staged;
      TRY(rewrite_live(app, urls));
      const std::optional<LiveBackup> backup = TRY(as_text(get_live_backup(db(), app)));
      if (backup) {
        if (const auto kept = parse_json(backup->original_config)) written = TRY(written_note(app, *kept));
      }
      writes = staged.release();
    }
    if (written) {
      TRY(with_text(set_setting(db(), written_key(app), *written), "{}"));
      noted = true;
    }
    for (const StagedWrites::Write& write : writes) TRY(as_text(make_staged_write(write)));
    return {};
  }();
  if (!rewritten) {
    log::error("{} 接管 Live 配置失败，尝试恢复: {}", id, rewritten.error());
    rollback(false);
    return rewritten;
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
  if (!noted) note_written(app);
  refresh_active_target(app);
  warn_if_official(app);
  return {};
}

Outcome<> TakeoverService::takeover_off(AppType app) {
  const std::string id(app_id(app));
  const AppProxyConfig row =
      TRY(with_text(load_app_proxy_config(db(), app), fmt::format("获取 {} 配置失败: {{}}", id)));
  if (!row.enabled) return {};
  // One outcome: the files given back and the takeover ended in the database, or neither. When the database
  // cannot take the end (a full disk), the files point at the proxy again, as the flag and the backup say.
  std::vector<Path> files;
  if (LiveProjector* projector = projection_.projectors.find(app)) files = projector->live_files();
  FileRollback given_back =
      TRY(with_text(FileRollback::capture(files), fmt::format("读取 {} Live 配置失败: {{}}", id)));
  give_back_user_choice(app);
  TRY(restore_live_config_for_app(app));
  if (auto ended = end_takeover_record(db(), app); !ended) {
    if (auto back = given_back.restore(); !back)
      log::error("{} 接管状态未能清除，Live 配置也未能改回代理: {}", id, back.error());
    return fail_after(ended.error(), "清除 {} 接管状态失败: {}", id, ended.error().text());
  }
  given_back.commit();
  forget_takeover_notes(app);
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
    if (auto stopped = proxy_.stop(); !stopped) {
      log::warn("{} 结束接管后停止代理失败: {}", id, stopped.error());
      name_left_undone(warning(Told::ProxyLeftOn, {}, stopped.error()));
    }
  }
  return {};
}

void TakeoverService::give_back_user_choice(AppType app) {
  const auto chosen = user_choice(app);
  if (!chosen) return;
  const auto current = find_current_provider(db(), settings_, app);
  if (!current || !*current || (*current)->id == *chosen) return;
  if (auto back = perform_hot_switch_locked(app, *chosen); !back) {
    log::warn("{} 结束接管前切回用户选择的供应商 {} 失败: {}", app_id(app), *chosen, back.error());
    name_left_undone(warning(Told::UserChoiceNotRestored, {app_id(app)}, back.error()));
  } else {
    log::info("{} 结束接管：已切回用户选择的供应商 {}", app_id(app), *chosen);
  }
}

Outcome<> TakeoverService::release_takeover_for_profile_switch(AppType app) {
  const std::string id(app_id(app));
  {
    const auto guard = proxy_.locks().acquire_blocking(id);
    give_back_user_choice(app);
  }
  TRY(with_text(restore_live_config_for_app(app), fmt::format("恢复 {} Live 配置失败: {{}}", id)));
  TRY(with_text(delete_live_backup(db(), app), fmt::format("删除 {} Live 备份失败: {{}}", id)));
  forget_takeover_notes(app);
  AppProxyConfig row =
      TRY(with_text(load_app_proxy_config(db(), app), fmt::format("获取 {} 配置失败: {{}}", id)));
  if (row.enabled) {
    row.enabled = false;
    TRY(with_text(save_app_proxy_config(db(), row), fmt::format("清除 {} enabled 状态失败: {{}}", id)));
  }
  return with_text(clear_provider_health_for_app(db(), app), fmt::format("清除 {} 健康状态失败: {{}}", id));
}

Outcome<> TakeoverService::backup_live(AppType app) {
  const std::string id(app_id(app));
  Json live = TRY(read_takeover_live_config(app));
  if (value_has_proxy_placeholder(app, live)) {
    log::warn("{} Live 已被代理接管，不备份（避免把代理配置固化进备份槽）；下次 stop 会从 SSOT 重建 Live",
              id);
    return {};
  }
  if (const TakeoverFacet* facet = takeover_facet(app)) TRY(facet->prepare_backup(context(), live));
  return with_text(save_live_backup(db(), app, write_json(live)), fmt::format("备份 {} 配置失败: {{}}", id));
}

void TakeoverService::take_in_hand_edits(AppType app) {
  const auto current = find_current_provider(db(), settings_, app);
  const auto backup = get_live_backup(db(), app);
  if (!current || !*current || !backup || !*backup) return;
  auto kept = parse_json((*backup)->original_config);
  if (!kept || value_has_proxy_placeholder(app, *kept)) return;
  if (auto taken = take_in(app, **current, std::move(*kept), {}); !taken) {
    log::warn("保存 {} 接管前的 Live 手改内容失败: {}", app_id(app), taken.error());
    name_left_undone(warning(Told::HandEditsNotKept, {app_id(app)}, taken.error()));
  }
}

void TakeoverService::take_in_given_back(AppType app, const Json& given_back) {
  const auto current = find_current_provider(db(), settings_, app);
  if (!current || !*current) return;
  if (auto taken = take_in(app, **current, given_back, {}); !taken) {
    log::warn("保存 {} 交还的 Live 配置到当前供应商失败: {}", app_id(app), taken.error());
    name_left_undone(warning(Told::HandEditsNotKept, {app_id(app)}, taken.error()));
  }
}

Result<std::vector<Provider>> TakeoverService::take_in(AppType app, const Provider& left, Json kept,
                                                       std::string_view written) {
  // What the kept copy does not hold of the provider's settings (a file the takeover leaves alone) stays as
  // the row holds it.
  if (const TakeoverFacet* facet = takeover_facet(app))
    kept = with_members_not_kept(*facet, left.settings_config, std::move(kept));
  if (take_in_kept_) return take_in_kept_(app, left, kept, written);
  if (snippet_from_live_) snippet_from_live_(app, left, kept);
  Provider backfilled = left;
  backfilled.settings_config = backfill_live_settings(projection_, app, left, std::move(kept));
  if (backfilled.settings_config == left.settings_config) return std::vector<Provider>();
  TRY(save_provider(db(), app, backfilled));
  return std::vector<Provider>{left};
}

Outcome<> TakeoverService::rewrite_live(AppType app, const std::pair<std::string, std::string>& urls) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return fail(AppError::message("该应用不支持代理功能"));
  return facet->point_at_proxy(context(), ProxyUrls{urls.first, urls.second});
}

bool TakeoverService::live_matches_current_proxy(AppType app) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return false;
  const auto checked = [&]() -> Outcome<bool> {
    const auto [origin, codex_url] = TRY(proxy_.takeover_urls());
    const Json live = TRY(facet->read_live());
    return facet->points_at_proxy(live, ProxyUrls{origin, codex_url});
  }();
  if (!checked) {
    log::warn("检测 {} 接管配置失败（将继续重建接管）: {}", app_id(app), checked.error());
    return false;
  }
  return *checked;
}

bool TakeoverService::files_point_at_proxy(AppType app, const TakeoverFacet& facet, const Json& live,
                                           const Json& kept) {
  if (facet.has_placeholder(live)) return true;
  const auto address = [&](const Json& files) -> std::optional<std::string> {
    const auto record = read_provider_fields(app, files);
    if (!record || !*record) return std::nullopt;
    return std::string(trim_end(trim((*record)->url), "/"));
  };
  if (const auto written = get_setting(db(), written_key(app)); written && *written) {
    if (const auto note = parse_json(**written)) {
      if (const auto wrote = address(*note)) return address(live) == wrote;
    }
  }
  return facet.names_local_proxy(live) && address(live) != address(kept);
}

Outcome<> TakeoverService::sync_live_token_to_provider(AppType app) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return {};
  const Json live = TRY(facet->read_live());
  const std::string_view label = message_name(app);
  const auto provider = [&]() -> Outcome<std::optional<Provider>> {
    auto found = find_current_provider(db(), settings_, app);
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

void TakeoverService::refresh_active_target(AppType app) {
  const auto provider = find_current_provider(db(), settings_, app);
  if (!provider || !*provider) return;
  proxy_.set_active_target(app_id(app), (*provider)->id, (*provider)->name);
}

void TakeoverService::warn_if_official(AppType app) {
  const auto provider = find_current_provider(db(), settings_, app);
  if (!provider || !*provider || !has_category(**provider, ProviderCategory::Official) || !events_) return;
  if (const TakeoverFacet* facet = takeover_facet(app); facet && facet->serves_official(**provider)) return;
  emit_event(*events_, kProxyOfficialWarning, {std::string(app_id(app)), (*provider)->name});
}

// ---- Giving the files back

Outcome<> TakeoverService::restore_all_live_configs() {
  std::vector<AppError> errors;
  for (const AppType app : takeover_apps()) {
    const auto guard = proxy_.locks().acquire_blocking(app_id(app));
    if (auto restored = restore_live_config_for_app(app); !restored) errors.push_back(restored.error());
  }
  if (errors.empty()) return {};
  return fail(join_errors(std::move(errors)));
}

Outcome<> TakeoverService::restore_live_config_for_app(AppType app) {
  const std::string id(app_id(app));
  // What the user changed in the files meanwhile goes into the kept copy first: a kill after the files are
  // given back and before the copy is dropped gives them back once more from a copy that has it.
  keep_changes_made_meanwhile(app);
  const auto backup =
      TRY(with_text(get_live_backup(db(), app), fmt::format("获取 {} Live 备份失败: {{}}", id)));
  if (backup) {
    auto value = parse_json(backup->original_config);
    const TakeoverFacet* facet = takeover_facet(app);
    if (!value) {
      // A copy that does not parse is no copy of the files either: they are made again from the provider,
      // rather than left pointing at a proxy that is stopping.
      log::error("解析 {} 备份失败，跳过备份，改走 SSOT 重建 Live: {}", id, value.error());
      name_left_undone(warning(Told::KeptCopyNotTheTools, {id}, value.error()));
    } else if (facet && !facet->is_kept_copy(*value)) {
      // Written over the files it would put another tool's content, or none, in their place.
      log::error("{} 备份不是该应用的配置，跳过备份，改走 SSOT 重建 Live", id);
      name_left_undone(warning(Told::KeptCopyNotTheTools, {id}));
    } else if (value_has_proxy_placeholder(app, *value)) {
      log::warn("{} 备份本身已是代理占位符（异常历史状态），跳过备份，改走 SSOT 重建 Live", id);
    } else if (const auto live = facet ? facet->read_live() : Outcome<Json>(fail(AppError::message("")));
               live && !files_point_at_proxy(app, *facet, *live, *value)) {
      // The files do not point at the proxy: a takeover cut short before it pointed them there, or after it
      // gave them back. They are the tool's own, newer than the copy, with what was changed in them since.
      log::info("{} Live 配置未指向代理，保留现有文件", id);
      return {};
    } else {
      const Json given_back = with_changes_made_meanwhile(app, std::move(*value));
      take_in_given_back(app, given_back);
      TRY(write_live_config_value(app, given_back));
      log::info("{} Live 配置已从备份恢复", id);
      return {};
    }
  }
  if (!live_config_has_proxy_placeholder(app)) return {};
  const auto rebuilt = restore_live_from_ssot(app);
  if (rebuilt && *rebuilt) {
    log::info("{} Live 配置已从 SSOT 恢复（无备份兜底）", id);
    return {};
  }
  if (rebuilt) {
    log::warn("{} Live 备份缺失，且无法从 SSOT 恢复，将尝试清理接管占位符", id);
  } else {
    log::error("{} Live 备份缺失，SSOT 恢复失败，将尝试清理接管占位符: {}", id, rebuilt.error());
  }
  TRY(clear_takeover_placeholders(app));
  log::info("{} Live 接管占位符已清理（无备份兜底）", id);
  return {};
}

Outcome<bool> TakeoverService::restore_live_from_ssot(AppType app) {
  const auto provider = TRY(find_current_provider(db(), settings_, app));
  if (!provider) return false;
  const auto providers = get_all_providers(db(), app);
  if (!providers)
    return fail_after(providers.error(), "读取 {} 供应商列表失败: {}", app_variant_name(app),
                      providers.error().text());
  if (!providers->find(provider->id)) return false;
  if (value_has_proxy_placeholder(app, provider->settings_config)) {
    log::warn("{} 当前供应商配置含代理接管占位符（疑似接管期间被导入的残留），跳过 SSOT 写回，改走占位符清理",
              app_variant_name(app));
    return false;
  }
  TRY(with_text(write_provider_live_config(projection_, app, *provider),
                fmt::format("写入 {} Live 配置失败: {{}}", app_variant_name(app))));
  reproject_mcp(app);
  return true;
}

Outcome<> TakeoverService::restore_live_from_backup(AppType app) {
  if (!is_takeover_app(app)) return {};
  const std::string id(app_id(app));
  // An unreadable row is no restore: the caller would otherwise drop the backup with the files rewritten.
  const auto backup =
      TRY(with_text(get_live_backup(db(), app), fmt::format("获取 {} Live 备份失败: {{}}", id)));
  if (!backup) return {};
  auto value = parse_json(backup->original_config);
  const std::string_view label = message_name(app);
  if (!value) return fail_message("解析 {} 备份失败: {}", label, value.error());
  if (const TakeoverFacet* facet = takeover_facet(app); facet && !facet->is_kept_copy(*value))
    return fail_message("{} 备份不是该应用的配置，不写回 Live", label);
  TRY(write_live_config_value(app, *value));
  log::info("{} Live 配置已恢复", label);
  return {};
}

Outcome<std::string> TakeoverService::written_note(AppType app, const Json& kept) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return fail_message("未知的应用类型: {}", app_id(app));
  return write_json(kept_members_of(TRY(facet->read_live()), kept, *facet));
}

void TakeoverService::note_written(AppType app) {
  if (!takeover_facet(app)) return;
  const auto noted = [&]() -> Outcome<> {
    const auto backup = TRY(as_text(get_live_backup(db(), app)));
    if (!backup) return with_text(delete_setting(db(), written_key(app)), "{}");
    const auto kept = parse_json(backup->original_config);
    if (!kept) return fail_message("{}", kept.error());
    return with_text(set_setting(db(), written_key(app), TRY(written_note(app, *kept))), "{}");
  }();
  if (!noted) {
    log::warn("记录 {} 接管写入的 Live 配置失败（交还时将原样恢复备份）: {}", app_id(app), noted.error());
    name_left_undone(warning(Told::TakeoverNoteNotStored, {app_id(app)}, noted.error()));
  }
}

void TakeoverService::note_login_written(AppType app) {
  const TakeoverFacet* facet = takeover_facet(app);
  const auto login = facet ? facet->login_file() : std::nullopt;
  if (!login) return;
  const auto noted = [&]() -> Outcome<> {
    const auto stored = TRY(with_text(get_setting(db(), written_key(app)), "{}"));
    if (!stored) return {};
    auto note = parse_json(*stored);
    if (!note || !note->is_object()) return fail_message("{}", note ? "not an object" : note.error());
    const Json live = TRY(facet->read_live());
    const std::string member(login->second);
    if (const auto held = JsonView(live)[member]; held.exists()) {
      note->as_object()[member] = held.copy();
    } else {
      remove_member(*note, member);
    }
    return with_text(set_setting(db(), written_key(app), write_json(*note)), "{}");
  }();
  if (!noted) {
    log::warn("记录 {} 接管写入的 Live 配置失败（交还时将原样恢复备份）: {}", app_id(app), noted.error());
    name_left_undone(warning(Told::TakeoverNoteNotStored, {app_id(app)}, noted.error()));
  }
}

Json TakeoverService::with_changes_made_meanwhile(AppType app, Json kept) {
  const TakeoverFacet* facet = takeover_facet(app);
  const auto written = get_setting(db(), written_key(app));
  if (!facet || !written || !*written) return kept;
  const auto base = parse_json(**written);
  const auto read = facet->read_live();
  if (!base || !read || !facet->has_placeholder(*read)) return kept;
  const Json live = kept_members_of(*read, kept, *facet);
  if (*base == live) return kept;
  // A member removed is removed from the copy where the copy holds it as the takeover wrote it: a key of
  // the user's own that went is their edit too, while a value the takeover wrote in place of the copy's
  // (the placeholder, the proxy's address) says nothing of the copy's own. A whole file that went (a login
  // the program took out, say) is no edit of the user's either.
  Json merged = apply_form_changes(kept, *base, live, tool_traits(app).live_language == LiveLanguage::Toml,
                                   Removals::WhereUnchanged);
  if (JsonObject* object = merged.if_object(); object && kept.is_object()) {
    for (const auto& member : kept.as_object()) {
      if (facet->is_file_member(member.key()) && !object->contains(member.key()))
        (*object)[member.key()] = member.value();
    }
  }
  // What is given back never points at the proxy: a change that would is not taken.
  if (value_has_proxy_placeholder(app, merged)) {
    log::warn("{} 接管期间的 Live 改动含代理占位符，按备份原样恢复", app_id(app));
    return kept;
  }
  return merged;
}

void TakeoverService::keep_changes_made_meanwhile(AppType app) {
  const auto backup = get_live_backup(db(), app);
  if (!backup || !*backup) return;
  auto kept = parse_json((*backup)->original_config);
  if (!kept) return;
  const Json merged = with_changes_made_meanwhile(app, *kept);
  if (merged == *kept) return;
  // The kept copy holds them now: they are not to be laid over it a second time. Both are stored in one
  // step, since a copy that holds them beside a note that does not would take a key removed since for one
  // the takeover never wrote.
  const auto saved = [&]() -> Outcome<> {
    const std::string written = TRY(written_note(app, merged));
    return with_text(save_live_backup_with_setting(db(), app, write_json(merged), written_key(app), written),
                     "{}");
  }();
  if (!saved) {
    log::warn("把 {} 接管期间的 Live 改动写入备份失败: {}", app_id(app), saved.error());
    name_left_undone(warning(Told::HandEditsNotKept, {app_id(app)}, saved.error()));
  }
}

Outcome<> TakeoverService::write_live_config_value(AppType app, const Json& value) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return fail(AppError::message("该应用不支持代理功能"));
  TRY(facet->write_live(context(), value));
  reproject_mcp(app);
  return {};
}

/// A backup or a provider predates the MCP changes made while the app was taken over, and the file it gives
/// back may hold the app's servers (Codex's and Grok Build's `config.toml`): the list puts them right again.
void TakeoverService::reproject_mcp(AppType app) {
  if (!mcp_) return;
  if (auto synced = mcp_->sync_app_servers_from_db(app); !synced) {
    log::warn("恢复 {} Live 配置后重投影 MCP 失败: {}", app_id(app), synced.error());
    name_left_undone(warning(Told::McpSyncFailed, {app_id(app)}, synced.error()));
  }
}

Result<> TakeoverService::change_kept_server(AppType app, std::string_view id, const Json* spec) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet || !facet->keeps_mcp_servers()) return {};
  const std::optional<LiveBackup> backup = TRY(get_live_backup(db(), app));
  if (!backup) return {};
  auto kept = parse_json(backup->original_config);
  if (!kept) return fail_message("解析 {} 备份失败: {}", app_id(app), kept.error());
  const auto changed = facet->change_kept_mcp_server(*kept, id, spec);
  if (!changed) return fail_message("更新 {} Live 备份中的 MCP 服务器失败: {}", app_id(app), changed.error());
  if (!*changed) return {};
  return save_live_backup(db(), app, write_json(*kept));
}

Outcome<> TakeoverService::clear_takeover_placeholders(AppType app) {
  const TakeoverFacet* facet = takeover_facet(app);
  return facet ? facet->clear_placeholders(context()) : Outcome<>();
}

Outcome<> TakeoverService::stop_with_restore() {
  // Every takeover ends here: as when one app's ends, the files go back with the provider the user chose.
  for (const AppType app : takeover_apps()) {
    const auto guard = proxy_.locks().acquire_blocking(app_id(app));
    give_back_user_choice(app);
  }
  // A proxy that is not running has nothing left on.
  if (proxy_.is_running()) {
    if (auto stopped = proxy_.stop(); !stopped) {
      log::warn("停止代理服务器失败（将继续恢复 Live 配置）: {}", stopped.error());
      name_left_undone(warning(Told::ProxyLeftOn, {}, stopped.error()));
    }
  }
  TRY(restore_all_live_configs());
  for (const AppType app : takeover_apps()) {
    forget_takeover_notes(app);
    auto row = load_app_proxy_config(db(), app);
    if (!row || !row->enabled) continue;
    row->enabled = false;
    if (auto saved = save_app_proxy_config(db(), *row); !saved) {
      log::warn("清除 {} enabled 状态失败: {}", app_id(app), saved.error());
      name_left_undone(warning(Told::TakeoverFlagLeft, {app_id(app)}, saved.error()));
    }
  }
  TRY(with_text(delete_all_live_backups(db()), "删除备份失败: {}"));
  TRY(with_text(clear_all_provider_health(db()), "重置健康状态失败: {}"));
  log::info("代理已停止，Live 配置已恢复");
  return {};
}

void TakeoverService::cleanup_before_exit() {
  // A Quit during the start's takeover would otherwise give the files back before that takeover points
  // them at the proxy that stops with the program.
  const std::lock_guard settled(startup_takeover_);
  exiting_ = true;
  auto backups = has_live_backups(db());
  if (!backups) log::error("退出时检查 Live 备份失败: {}", backups.error());
  if ((backups && *backups) || any_live_config_has_proxy_placeholder()) {
    log::info("检测到接管残留，开始恢复 Live 配置（保留代理状态）...");
    // The stored proxy settings are left alone: saving them back would copy Claude's retries and time-outs
    // over every other app's.
    const auto restored = [&]() -> Outcome<> {
      // As when a takeover ends, the files go back with the provider the user chose, not the one an
      // automatic switch made current; the next start takes the tools over again with it.
      for (const AppType app : takeover_apps()) {
        const auto guard = proxy_.locks().acquire_blocking(app_id(app));
        give_back_user_choice(app);
        forget_user_choice(app);
      }
      if (auto stopped = proxy_.stop(); !stopped) {
        log::warn("停止代理服务器失败（将继续恢复 Live 配置）: {}", stopped.error());
      }
      TRY(restore_all_live_configs());
      TRY(with_text(delete_all_live_backups(db()), "删除备份失败: {}"));
      TRY(with_text(clear_all_provider_health(db()), "重置健康状态失败: {}"));
      log::info("代理已停止，Live 配置已恢复（保留代理状态，下次启动将自动恢复）");
      return {};
    }();
    if (restored) {
      log::info("已恢复 Live 配置（代理状态已保留，下次启动将自动恢复）");
    } else {
      log::error("退出时恢复 Live 配置失败: {}", restored.error());
    }
    return;
  }
  if (proxy_.is_running()) {
    log::info("检测到代理服务器正在运行，开始停止...");
    if (auto stopped = proxy_.stop(); !stopped) log::error("退出时停止代理失败: {}", stopped.error());
    log::info("代理服务器清理完成");
  }
}

namespace {

// A hot switch changes the live backup, the tool's files and both current ids one after the other. What they
// held before is noted first, so that a start after a kill in the middle can put them back together.
std::string hot_switch_note_key(std::string_view app) {
  return fmt::format("hot_switch_in_progress_{}", app);
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::optional<std::string> optional_text(const JsonView& value) {
  if (const auto text = value.string()) return std::string(*text);
  return std::nullopt;
}

}  // namespace

void TakeoverService::undo_interrupted_hot_switches() {
  for (const AppType app : takeover_apps()) {
    const std::string id(app_id(app));
    const auto note = get_setting(db(), hot_switch_note_key(id));
    if (!note) {
      log::error("读取 {} 热切换记录失败: {}", id, note.error());
      continue;
    }
    if (!*note) continue;
    const auto parsed = parse_json(**note);
    const auto undone = [&]() -> Outcome<> {
      if (!parsed) return fail_message("热切换记录无法解析: {}", parsed.error());
      const JsonView before(*parsed);
      // What the switch wrote is taken back out of the files as they are: they hold what the takeover last
      // noted again, with what was changed in them since, which the kept copy takes in as the user's.
      if (before["files"].exists()) TRY(as_text(take_noted_files_back(before["files"].copy())));
      if (const auto backup = optional_text(before["backup"])) {
        TRY(with_text(save_live_backup(db(), app, *backup), "恢复原备份失败: {}"));
      } else {
        TRY(with_text(delete_live_backup(db(), app), "删除热切换备份失败: {}"));
      }
      if (auto local = settings_.set_local_current_provider_id(app, optional_text(before["local"])); !local)
        return fail_after(local.error(), "恢复本地当前供应商失败: {}", local.error().text());
      if (const auto previous = optional_text(before["current"]))
        TRY(with_text(set_current_provider(db(), app, *previous), "恢复当前供应商失败: {}"));
      return {};
    }();
    if (!undone) {
      log::error("撤销 {} 中断的热切换失败: {}", id, undone.error());
      continue;
    }
    // A note of an earlier version, of a switch that moved a login, holds no change of the files: they may
    // already point at the provider switched to, and as the takeover's own write that is no change of the
    // user's to lay over the kept copy. Nor is what the login file holds after the login's move is undone.
    const JsonView files = JsonView(*parsed)["files"];
    if (!files.exists()) {
      note_written(app);
    } else if (const JsonArray* entries = files.array();
               entries && std::ranges::any_of(*entries, [](const Json& entry) {
                 return JsonView(entry)["login"].exists();
               })) {
      note_login_written(app);
    }
    if (auto cleared = delete_setting(db(), hot_switch_note_key(id)); !cleared)
      log::error("删除 {} 热切换记录失败: {}", id, cleared.error());
    log::warn("{} 的热切换在上次退出时中断，已恢复到切换前的供应商", id);
  }
}

void TakeoverService::recover_from_abnormal_exit() {
  auto backups = has_live_backups(db());
  if (!backups) log::error("检查 Live 备份失败: {}", backups.error());
  const bool placeholders = any_live_config_has_proxy_placeholder();
  if (!(backups && *backups) && !placeholders) return;
  log::warn("检测到上次异常退出（存在接管残留），正在恢复 Live 配置...");
  const auto recovered = [&]() -> Outcome<> {
    TRY(restore_all_live_configs());
    TRY(with_text(delete_all_live_backups(db()), "删除备份失败: {}"));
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

void TakeoverService::restore_proxy_takeover_on_startup() {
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
    if (auto on = set_takeover_settled(*parsed, true); on) {
      log::info("✓ 已恢复 {} 的代理接管状态", app);
    } else {
      log::error("✗ 恢复 {} 的代理接管状态失败: {}", app, on.error());
      // The files go back to the tool's own provider, so that they do not point at a proxy that does not
      // serve them; the flag stays, so that a later start takes the tool over again, and an event says so.
      const auto given_back = [&]() -> Outcome<> {
        const auto guard = proxy_.locks().acquire_blocking(app);
        TRY(restore_live_config_for_app(*parsed));
        forget_takeover_notes(*parsed);
        return with_text(delete_live_backup(db(), *parsed), fmt::format("删除 {} Live 备份失败: {{}}", app));
      }();
      if (!given_back) log::error("清除 {} 代理状态失败: {}", app, given_back.error());
      if (events_)
        emit_event(*events_, kProxyTakeoverNotRestored, {app, on.error().text(), told_failure(on.error())});
    }
  }
}

void TakeoverService::take_up_kept_takeovers() {
  for (const AppType app : takeover_apps()) {
    const auto row = load_app_proxy_config(db(), app);
    const auto backup = get_live_backup(db(), app);
    // Taken over now (its files kept), or not at all.
    if (!row || !row->enabled || !backup || *backup) continue;
    if (auto on = set_takeover_settled(app, true); !on) {
      log::error("✗ 恢复 {} 的代理接管状态失败: {}", app_id(app), on.error());
      name_left_undone(warning(Told::TakeoverNotTakenUp, {app_id(app)}, on.error()));
    } else {
      log::info("✓ 已恢复 {} 的代理接管状态", app_id(app));
    }
  }
}

Outcome<> TakeoverService::reproject_taken_over_live_configs() {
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
    // Every app is tried: a tool left at the old port has no proxy at all.
    auto done = [&]() -> Outcome<> {
      const auto [origin, codex_url] = TRY(proxy_.takeover_urls());
      return takeover_facet(app)->repoint_at_proxy(context(), ProxyUrls{origin, codex_url});
    }();
    if (done) {
      any = true;
      note_written(app);
    } else {
      errors.push_back(done.error());
    }
  }
  if (any) log::info("已同步更新 Live 配置中的代理地址");
  if (!errors.empty()) return fail(join_errors(std::move(errors)));
  return {};
}

// ---- Switching under takeover

Outcome<> TakeoverService::update_live_backup_for_hot_switch(std::optional<std::string> expected_account,
                                                             AppType app, const Provider& provider) {
  const std::string id(app_id(app));
  const Json backup = TRY(kept_copy_for(std::move(expected_account), app, provider));
  TRY(with_text(save_live_backup(db(), app, write_json(backup)), fmt::format("更新 {} 备份失败: {{}}", id)));
  log::info("已更新 {} Live 备份（热切换）", id);
  return {};
}

Outcome<Json> TakeoverService::kept_copy_for(std::optional<std::string> expected_account, AppType app,
                                             const Provider& provider) {
  const std::string id(app_id(app));
  const TakeoverFacet* facet = takeover_facet(app);
  const auto prepared =
      facet ? facet->live_settings(context(), provider) : prepare_live_settings(db(), app, provider);
  if (!prepared) return fail_after(prepared.error(), "构建 {} 有效配置失败: {}", id, prepared.error().text());
  const KeptLive existing = [&]() -> Outcome<std::optional<Json>> {
    const auto row =
        TRY(with_text(get_live_backup(db(), app), fmt::format("读取 {} 现有备份失败: {{}}", id)));
    if (row) {
      auto parsed = parse_json(row->original_config);
      if (!parsed) return fail_message("解析 {} 现有备份失败: {}", id, parsed.error());
      return std::optional<Json>(std::move(*parsed));
    }
    auto live = read_takeover_live_config(app);
    return live ? std::optional<Json>(std::move(*live)) : std::nullopt;
  };
  if (!facet) return fail_message("未知的应用类型: {}", id);
  return facet->switch_backup(context(), *prepared, provider, expected_account, existing);
}

Outcome<bool> TakeoverService::hot_switch(std::string_view app_text, std::string_view provider_id) {
  const AppType app = TRY(parse_takeover_app(app_text));
  wait_for_startup_takeover();
  const auto guard = proxy_.locks().acquire_blocking(app_id(app));
  return perform_hot_switch_locked(app, provider_id);
}

std::optional<std::string> TakeoverService::user_choice(AppType app) {
  const auto noted = get_setting(db(), user_choice_key(app));
  if (!noted) {
    log::warn("读取 {} 用户选择的供应商失败: {}", app_id(app), noted.error());
    return std::nullopt;
  }
  if (!*noted) return std::nullopt;
  const auto provider = get_provider_by_id(db(), **noted, app);
  if (!provider || !*provider) return std::nullopt;
  return *noted;
}

void TakeoverService::forget_user_choice(AppType app) {
  if (auto cleared = delete_setting(db(), user_choice_key(app)); !cleared) {
    log::warn("删除 {} 用户选择的供应商记录失败: {}", app_id(app), cleared.error());
    name_left_undone(warning(Told::TakeoverNoteLeft, {app_id(app)}, cleared.error()));
  }
}

void TakeoverService::user_chose(AppType app) {
  if (!is_takeover_app(app)) return;
  const auto noted = get_setting(db(), user_choice_key(app));
  // Most switches find none: they leave the database alone.
  if (noted && !*noted) return;
  forget_user_choice(app);
}

void TakeoverService::forget_takeover_notes(AppType app) {
  forget_user_choice(app);
  if (auto cleared = delete_setting(db(), written_key(app)); !cleared) {
    log::warn("删除 {} 接管写入记录失败: {}", app_id(app), cleared.error());
    name_left_undone(warning(Told::TakeoverNoteLeft, {app_id(app)}, cleared.error()));
  }
}

Outcome<bool> TakeoverService::automatic_switch(std::string_view app_text, std::string_view provider_id) {
  const AppType app = TRY(parse_takeover_app(app_text));
  wait_for_startup_takeover();
  const auto guard = proxy_.locks().acquire_blocking(app_id(app));
  const auto current = find_current_provider(db(), settings_, app);
  if (current && *current && (*current)->id != provider_id && !user_choice(app)) {
    if (auto noted = set_setting(db(), user_choice_key(app), (*current)->id); !noted) {
      log::warn("记录 {} 用户选择的供应商失败: {}", app_id(app), noted.error());
      name_left_undone(warning(Told::TakeoverNoteNotStored, {app_id(app)}, noted.error()));
    }
  }
  return perform_hot_switch_locked(app, provider_id);
}

Outcome<> TakeoverService::switch_proxy_target(std::string_view app_text, std::string_view provider_id) {
  const AppType app = TRY(parse_takeover_app(app_text));
  const bool changed = TRY(hot_switch(app_id(app), provider_id));
  forget_user_choice(app);
  if (changed) {
    log::info("代理模式：已切换 {} 的目标供应商为 {}", app_id(app), provider_id);
  } else {
    log::debug("代理模式：{} 已对齐到目标供应商 {}", app_id(app), provider_id);
  }
  return {};
}

Outcome<bool> TakeoverService::perform_hot_switch_locked(AppType app, std::string_view provider_id) {
  const std::string id(app_id(app));
  const auto found = TRY(with_text(get_provider_by_id(db(), provider_id, app), "读取供应商失败: {}"));
  if (!found) return fail_told(Told::ProviderNotFound, {provider_id}, "供应商不存在: {}", provider_id);
  // Re-selecting the current provider writes it with what its kept files read back (below).
  Provider target = *found;
  const TakeoverFacet* facet = takeover_facet(app);
  if (has_category(target, ProviderCategory::Official) && !(facet && facet->serves_official(target))) {
    return fail(AppError::message(
        "代理接管模式下不能切换到官方供应商 (Cannot switch to official provider during proxy takeover)"));
  }
  const auto previous_id = [&]() -> Outcome<std::optional<std::string>> {
    const auto current = find_current_provider(db(), settings_, app);
    if (!current) return fail_after(current.error(), "读取当前供应商失败: {}", current.error());
    return *current ? std::optional<std::string>((*current)->id) : std::nullopt;
  }();
  if (!previous_id) return fail(previous_id.error());
  std::optional<Provider> previous;
  if (*previous_id)
    previous = TRY(with_text(get_provider_by_id(db(), **previous_id, app), "读取原供应商失败: {}"));
  const auto bound = [&](const std::optional<Provider>& provider) -> std::optional<std::string> {
    if (!provider || !facet) return std::nullopt;
    return facet->bound_account(*provider);
  };
  const std::optional<std::string> previous_account = bound(previous);
  const std::optional<std::string> new_account = bound(target);
  const std::optional<std::string> release =
      previous_account && previous_account != new_account ? previous_account : std::nullopt;
  const std::optional<std::string> saved_local = settings_.get_local_current_provider_id(app);
  const bool changed = *previous_id != provider_id;
  keep_changes_made_meanwhile(app);
  const bool has_backup =
      TRY(with_text(get_live_backup(db(), app), fmt::format("读取 {} 备份失败: {{}}", id))).has_value();
  const bool has_placeholder = live_config_has_proxy_placeholder(app);
  const bool in_force = has_backup || has_placeholder;
  // A tool whose files are its own reads its provider from them: the switch writes them as any switch
  // does, so that the files and the current marks never name two providers.
  if (!in_force && plain_switch_) {
    if (auto switched = plain_switch_(app, provider_id); !switched) return fail(switched.error());
    proxy_.set_active_target(id, target.id, target.name);
    return changed;
  }

  std::optional<std::string> expected_refresh;
  std::optional<LiveBackup> backup_before;
  std::unique_ptr<LiveSnapshot> snapshot;
  if (in_force) {
    if (facet && release) expected_refresh = facet->login_refresh_token(*release);
    backup_before = TRY(with_text(get_live_backup(db(), app), fmt::format("读取 {} 原备份失败: {{}}", id)));
    if (facet) {
      snapshot = TRY(with_text(facet->snapshot_live(),
                               fmt::format("捕获 {} 热切换前状态失败: {{}}", message_name(app))));
    }
  }
  const auto rollback = [&] {
    if (!in_force) return;
    auto put_back = backup_before ? save_live_backup(db(), app, backup_before->original_config)
                                  : delete_live_backup(db(), app);
    if (!put_back) log::error("{} 热切换失败后恢复原备份失败: {}", id, put_back.error());
    if (snapshot) {
      if (auto restored = snapshot->restore(); !restored) {
        log::error("{} 热切换失败后恢复 {} Live 状态失败: {}", id, message_name(app), restored.error());
      }
      return;
    }
    if (!*previous_id) return;
    const auto row = get_provider_by_id(db(), **previous_id, app);
    if (!row || !*row || !facet) return;
    const Outcome<> again = facet->follow_provider(context(), **row, has_placeholder);
    if (!again) log::error("{} 热切换失败后恢复原 Live 配置失败: {}", id, again.error());
  };

  // The kept files are the user's own configuration of the provider being left (or re-selected): they are
  // stored into it before the backup is replaced, as a plain switch reads the live files back, and the
  // other providers' rows follow them as they do then.
  std::vector<Provider> rows_before;
  if (previous && backup_before) {
    auto kept = parse_json(backup_before->original_config);
    if (kept && !value_has_proxy_placeholder(app, *kept)) {
      rows_before = TRY(with_text(take_in(app, *previous, std::move(*kept), changed ? provider_id : ""),
                                  "保存原供应商的 Live 配置失败: {}"));
      if (!rows_before.empty()) {
        const auto taken = TRY(with_text(get_provider_by_id(db(), provider_id, app), "读取供应商失败: {}"));
        if (taken) target = *taken;
      }
    }
  }
  const auto put_previous_back = [&] {
    if (rows_before.empty()) return;
    if (auto restored = save_providers(db(), app, rows_before); !restored)
      log::error("{} 热切换失败后恢复原供应商失败: {}", id, restored.error());
  };

  const std::string note_key = hot_switch_note_key(id);
  const auto forget_note = [&] {
    if (auto cleared = delete_setting(db(), note_key); !cleared) {
      log::error("删除 {} 热切换记录失败: {}", id, cleared.error());
      name_left_undone(warning(Told::SwitchNoteLeft, {id}, cleared.error()));
    }
  };
  // The files' rewrite is held until the note says what it changes in them, so that a start undoing the
  // switch takes that change back out of the files as it finds them, and what the user or the tool changed
  // in them while the program was down stays. The login a switch moves is noted by a digest of what it
  // leaves in its file alone; its write is laid over the file as it is, and refused where it changed there.
  const SwitchAccounts accounts{release, new_account, expected_refresh};
  const bool held = in_force;
  std::optional<Json> kept_after;
  std::vector<StagedWrites::Write> writes;
  // What the rewrite writes, as the takeover's own: read from the held files, since what the tool writes
  // meanwhile is laid into the files with it and is the tool's, to be taken into the kept copy.
  std::optional<std::string> written;
  if (held) {
    auto prepared = [&]() -> Outcome<> {
      kept_after = TRY(kept_copy_for(release, app, target));
      if (!facet) return {};
      StagedWrites staged;
      TRY(facet->rewrite_for_switch(context(), target, accounts, has_backup, has_placeholder));
      written = TRY(written_note(app, *kept_after));
      writes = staged.release();
      return {};
    }();
    if (!prepared) {
      put_previous_back();
      return fail(prepared.error());
    }
  }
  {
    JsonObject note{
        {"current", optional_text(*previous_id)},
        {"local", optional_text(saved_local)},
        {"backup", backup_before ? Json(backup_before->original_config) : Json(nullptr)},
    };
    if (held) {
      const auto login = facet ? facet->login_file() : std::nullopt;
      note["files"] = noted_file_changes(writes, login ? std::optional<Path>(login->first) : std::nullopt);
    }
    if (auto noted = set_setting(db(), note_key, write_json(Json(std::move(note)))); !noted) {
      put_previous_back();
      return fail_after(noted.error(), "记录 {} 热切换失败: {}", id, noted.error().text());
    }
  }
  const auto undo = [&] {
    rollback();
    put_previous_back();
    forget_note();
  };

  if (in_force) {
    auto rewritten = [&]() -> Outcome<> {
      TRY(with_text(save_live_backup(db(), app, write_json(*kept_after)),
                    fmt::format("更新 {} 备份失败: {{}}", id)));
      for (const StagedWrites::Write& write : writes) TRY(as_text(make_staged_write(write)));
      return {};
    }();
    if (!rewritten) {
      undo();
      return fail(rewritten.error());
    }
  }
  if (auto marked = settings_.set_local_current_provider_id(app, std::string(provider_id)); !marked) {
    undo();
    return fail_after(marked.error(), "更新本地当前供应商失败: {}", marked.error().text());
  }
  if (auto marked = set_current_provider(db(), app, provider_id); !marked) {
    if (auto restored = settings_.set_local_current_provider_id(app, saved_local); !restored) {
      log::error("数据库切换失败后恢复本地当前供应商失败: {}", restored.error());
    }
    undo();
    return fail_after(marked.error(), "更新当前供应商失败: {}", marked.error().text());
  }
  // What the switch wrote is noted as the takeover's in the step that forgets the switch: a kill between
  // the two would leave the files of the provider switched to compared with the write of the one left,
  // and take their difference for the user's.
  if (!written) {
    forget_note();
  } else if (auto noted = set_setting_deleting(db(), written_key(app), *written, note_key); !noted) {
    log::warn("记录 {} 接管写入的 Live 配置失败（交还时将原样恢复备份）: {}", id, noted.error());
    name_left_undone(warning(Told::TakeoverNoteNotStored, {id}, noted.error()));
    forget_note();
  }
  proxy_.set_active_target(id, target.id, target.name);
  return changed;
}

// ---- What the provider service asks

bool TakeoverService::is_taken_over(AppType app) {
  if (!is_takeover_app(app)) return false;
  if (live_config_has_proxy_placeholder(app)) return true;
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

Result<> TakeoverService::perform_hot_switch(AppType app, std::string_view provider_id) {
  if (auto switched = perform_hot_switch_locked(app, provider_id); !switched) {
    return fail(switched.error());
  }
  forget_user_choice(app);
  return {};
}

Result<bool> TakeoverService::sync_taken_over_live(AppType app, const Provider& provider) {
  if (!is_takeover_app(app)) return false;
  const std::string id(app_id(app));
  auto backup = get_live_backup(db(), app);
  if (!backup) log::warn("读取 {} Live 备份失败，按无备份处理并继续写入 live 配置: {}", id, backup.error());
  const bool has_backup = backup && *backup;
  const bool placeholder = live_config_has_proxy_placeholder(app);
  if (has_backup) keep_changes_made_meanwhile(app);
  if (!is_taken_over(app)) {
    if (has_backup) {
      if (auto refreshed = update_live_backup_for_hot_switch(std::nullopt, app, provider); !refreshed) {
        log::warn("刷新 {} 残留 Live 备份失败（不影响本次 live 写入）: {}", id, refreshed.error());
      }
    }
    return false;
  }
  if (auto updated = update_live_backup_for_hot_switch(std::nullopt, app, provider); !updated) {
    return fail_after(updated.error(), "更新 Live 备份失败: {}", updated.error());
  }
  if (proxy_.is_running()) {
    if (auto written = takeover_facet(app)->follow_edit(context(), provider, placeholder); !written)
      return fail(written.error());
    note_written(app);
  }
  return true;
}

Result<FileChange> TakeoverService::kept_copy_change(AppType app, const Provider& provider) {
  keep_changes_made_meanwhile(app);
  const std::optional<LiveBackup> backup = TRY(get_live_backup(db(), app));
  if (!backup) return FileChange();
  const auto kept = parse_json(backup->original_config);
  if (!kept) return fail_message("解析 {} 备份失败: {}", app_id(app), kept.error());
  const auto after = kept_copy_for(std::nullopt, app, provider);
  if (!after) return fail(after.error());
  return change_between_values(*kept, *after);
}

Result<> TakeoverService::lay_over_kept_copy(AppType app, const FileChange& change) {
  // What the user or the tool changed in the files while the program was down goes in first, as the
  // copy's own: where it changed a key the edit changes too, it stays.
  keep_changes_made_meanwhile(app);
  const std::optional<LiveBackup> backup = TRY(get_live_backup(db(), app));
  if (!backup) return {};
  const auto kept = parse_json(backup->original_config);
  if (!kept) return fail_message("解析 {} 备份失败: {}", app_id(app), kept.error());
  const Json laid = TRY(lay_change_into(change, *kept, ChangedMeanwhile::KeepFile));
  if (laid == *kept) return {};
  return save_live_backup(db(), app, write_json(laid));
}

Result<> TakeoverService::update_live_backup(AppType app, const Provider& provider,
                                             std::optional<std::string> leaving_account) {
  if (auto updated = update_live_backup_for_hot_switch(std::move(leaving_account), app, provider); !updated)
    return fail(updated.error());
  return {};
}

Result<> TakeoverService::refresh_codex_takeover_live(const Provider& provider) {
  const auto urls = proxy_.takeover_urls();
  if (!urls) return fail(urls.error());
  if (auto written =
          apply_codex_takeover_live(projection_, provider, urls->second, std::nullopt, std::nullopt);
      !written) {
    return fail(written.error());
  }
  // The tool whose files a sign-in rewrites: Codex.
  for (const AppType app : takeover_apps()) {
    if (tool_traits(app).account_bound_live) note_written(app);
  }
  return {};
}

}  // namespace quilvane
