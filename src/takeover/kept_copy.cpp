// The takeover's kept copy of a tool's files (the live backup) and its note of what it last wrote into them:
// what the user or the tool changed in the taken-over files since is laid over the copy, a switch or an edit
// of the current provider replaces it, and the MCP list's changes reach it.
#include "base/left_undone.h"
#include "base/log.h"
#include "base/told.h"
#include "formats/file_changes.h"
#include "projection/form_changes.h"
#include "projection/live_projector.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "takeover/takeover_notes.h"
#include "takeover/takeover_service.h"
#include "tools/codex/takeover_files.h"
#include "tools/takeover_facet.h"

namespace quilvane {

namespace {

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

}  // namespace

Outcome<std::string> TakeoverService::written_note(Files& files, AppType app, const Json& kept) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet) return fail_message("未知的应用类型: {}", app_id(app));
  return write_json(kept_members_of(TRY(facet->read_live(files)), kept, *facet));
}

Outcome<std::string> TakeoverService::held_note(Files& files, AppType app, const Json& kept,
                                                const std::vector<HeldWrite>& writes) {
  // The files the step leaves alone are noted as the command read them, not as they are by now: what the
  // tool wrote to them since is its own, to be taken into the kept copy the next time.
  std::vector<std::pair<Path, std::optional<std::string>>> as_read;
  if (LiveProjector* projector = projection_.projectors.find(app)) {
    for (const Path& file : projector->live_files()) {
      if (auto read = files.reading(file)) as_read.emplace_back(file, std::move(*read));
    }
  }
  WritePlan noted = WritePlan::held();
  return noted.run(files, [&](Files& holding) -> Outcome<std::string> {
    for (const auto& [file, read] : as_read)
      TRY(as_text(read ? holding.write_file_atomically(file, *read) : holding.delete_file(file)));
    for (const HeldWrite& write : writes) TRY(as_text(holding.make_held_write(write)));
    return written_note(holding, app, kept);
  });
}

Outcome<std::optional<std::string>> TakeoverService::held_note_of(Files& files, AppType app,
                                                                  const std::vector<HeldWrite>& writes) {
  const auto backup = TRY(as_text(get_live_backup(db(), app)));
  if (!backup) return std::nullopt;
  const auto kept = parse_json(backup->original_config);
  if (!kept) return fail_message("{}", kept.error());
  return TRY(held_note(files, app, *kept, writes));
}

void TakeoverService::store_note(AppType app, const Outcome<std::optional<std::string>>& note,
                                 LeftUndone& undone) {
  const auto stored = [&]() -> Outcome<> {
    if (!note) return fail(note.error());
    if (!*note) return with_text(delete_setting(db(), takeover_written_key(app)), "{}");
    return with_text(set_setting(db(), takeover_written_key(app), **note), "{}");
  }();
  if (!stored) {
    log::warn("记录 {} 接管写入的 Live 配置失败（交还时将原样恢复备份）: {}", app_id(app), stored.error());
    undone.name(warning(Told::TakeoverNoteNotStored, {app_id(app)}, stored.error()));
  }
}

void TakeoverService::note_written(Files& files, AppType app, LeftUndone& undone) {
  if (takeover_facet(app)) store_note(app, held_note_of(files, app, {}), undone);
}

Outcome<> TakeoverService::write_noted(Files& files, AppType app,
                                       const std::function<Outcome<>(Files& files)>& rewrite,
                                       LeftUndone& undone) {
  // The rewrite works from the files as the command read them, which the kept copy took in; the note is
  // taken before the writes are made. What the tool wrote to the files since the command read them is laid
  // over the writes as they are made, and is the tool's, to be taken into the kept copy the next time: a
  // reading taken after the writes would note it as the takeover's own.
  WritePlan staged = WritePlan::held_as_read();
  TRY(staged.run(files, [&](Files& staging) { return rewrite(staging); }));
  const std::vector<HeldWrite> writes = staged.release();
  const auto note = held_note_of(files, app, writes);
  for (const HeldWrite& write : writes) TRY(as_text(files.make_held_write(write)));
  store_note(app, note, undone);
  return {};
}

void TakeoverService::note_login_written(Files& files, AppType app, LeftUndone& undone) {
  const TakeoverFacet* facet = takeover_facet(app);
  const auto login = facet ? facet->login_file() : std::nullopt;
  if (!login) return;
  const auto noted = [&]() -> Outcome<> {
    const auto stored = TRY(with_text(get_setting(db(), takeover_written_key(app)), "{}"));
    if (!stored) return {};
    auto note = parse_json(*stored);
    if (!note || !note->is_object()) return fail_message("{}", note ? "not an object" : note.error());
    const Json live = TRY(facet->read_live(files));
    const std::string member(login->second);
    if (const auto held = JsonView(live)[member]; held.exists()) {
      note->as_object()[member] = held.copy();
    } else {
      remove_member(*note, member);
    }
    return with_text(set_setting(db(), takeover_written_key(app), write_json(*note)), "{}");
  }();
  if (!noted) {
    log::warn("记录 {} 接管写入的 Live 配置失败（交还时将原样恢复备份）: {}", app_id(app), noted.error());
    undone.name(warning(Told::TakeoverNoteNotStored, {app_id(app)}, noted.error()));
  }
}

Json TakeoverService::with_changes_made_meanwhile(Files& files, AppType app, Json kept) {
  return std::move(laid_over_kept(files, app, std::move(kept)).kept);
}

TakeoverService::KeptWithChanges TakeoverService::laid_over_kept(Files& files, AppType app, Json kept) {
  const TakeoverFacet* facet = takeover_facet(app);
  const auto written = get_setting(db(), takeover_written_key(app));
  if (!facet || !written || !*written) return {std::move(kept), std::nullopt};
  const auto base = parse_json(**written);
  const auto read = facet->read_live(files);
  if (!base || !read || !facet->has_placeholder(*read)) return {std::move(kept), std::nullopt};
  Json live = kept_members_of(*read, kept, *facet);
  if (*base == live) return {std::move(kept), std::nullopt};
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
    return {std::move(kept), std::nullopt};
  }
  return {std::move(merged), std::move(live)};
}

void TakeoverService::keep_changes_made_meanwhile(Files& files, AppType app, LeftUndone& undone) {
  (void)take_changes_made_meanwhile(files, app, undone);
}

std::optional<TakeoverService::KeptChange> TakeoverService::take_changes_made_meanwhile(Files& files,
                                                                                        AppType app,
                                                                                        LeftUndone& undone) {
  const auto backup = get_live_backup(db(), app);
  if (!backup || !*backup) return std::nullopt;
  auto kept = parse_json((*backup)->original_config);
  if (!kept) return std::nullopt;
  auto [merged, laid] = laid_over_kept(files, app, *kept);
  if (!laid || merged == *kept) return std::nullopt;
  // The kept copy holds them now: they are not to be laid over it a second time. Both are stored in one
  // step, since a copy that holds them beside a note that does not would take a key removed since for one
  // the takeover never wrote. The note is the reading the copy took them from: a write the tool made after
  // it is no write of the takeover's, and is laid over the copy the next time.
  const auto saved = with_text(save_live_backup_with_setting(db(), app, write_json(merged),
                                                             takeover_written_key(app), write_json(*laid)),
                               "{}");
  if (!saved) {
    log::warn("把 {} 接管期间的 Live 改动写入备份失败: {}", app_id(app), saved.error());
    undone.name(warning(Told::HandEditsNotKept, {app_id(app)}, saved.error()));
    return std::nullopt;
  }
  return KeptChange{std::move(*kept), std::move(merged)};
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

Outcome<Json> TakeoverService::kept_copy_for(Files& files, std::optional<std::string> expected_account,
                                             AppType app, const Provider& provider, LeftUndone& undone) {
  const std::string id(app_id(app));
  const TakeoverFacet* facet = takeover_facet(app);
  const auto prepared = facet ? facet->live_settings(context(files, undone), provider)
                              : prepare_live_settings(db(), app, provider);
  if (!prepared) return fail_after(prepared.error(), "构建 {} 有效配置失败: {}", id, prepared.error().text());
  if (!facet) return fail_message("未知的应用类型: {}", id);
  // The copy it replaces is read first, whether or not the tool's copy takes anything from it: one that
  // cannot be read is never written over.
  const auto row = TRY(with_text(get_live_backup(db(), app), fmt::format("读取 {} 现有备份失败: {{}}", id)));
  std::optional<Json> kept;
  if (row) {
    auto parsed = parse_json(row->original_config);
    if (!parsed)
      return fail_told(Told::KeptCopyDamaged, {id}, "解析 {} 现有备份失败: {}", id, parsed.error());
    kept = std::move(*parsed);
  }
  const KeptLive existing = [&]() -> Outcome<std::optional<Json>> {
    if (kept) return kept;
    auto live = read_takeover_live_config(files, app);
    return live ? std::optional<Json>(std::move(*live)) : std::nullopt;
  };
  return facet->switch_backup(context(files, undone), *prepared, provider, expected_account, existing);
}

Outcome<> TakeoverService::update_live_backup_for_hot_switch(Files& files,
                                                             std::optional<std::string> expected_account,
                                                             AppType app, const Provider& provider,
                                                             LeftUndone& undone) {
  const std::string id(app_id(app));
  const Json backup = TRY(kept_copy_for(files, std::move(expected_account), app, provider, undone));
  TRY(with_text(save_live_backup(db(), app, write_json(backup)), fmt::format("更新 {} 备份失败: {{}}", id)));
  log::info("已更新 {} Live 备份（热切换）", id);
  return {};
}

Result<FileChange> TakeoverService::kept_copy_change(Files& files, AppType app, const Provider& provider,
                                                     LeftUndone& undone) {
  // The files are not read again here: what the edit read back of them is in the copy and in the provider
  // both. A change of the tool's since is taken in by the rewrite that follows, which lays it over the copy
  // it builds; taken in here, it would be in the copy alone, and the change, from a copy built from the
  // provider, would take it out again.
  const std::optional<LiveBackup> backup = TRY(get_live_backup(db(), app));
  if (!backup) return FileChange();
  const auto kept = parse_json(backup->original_config);
  if (!kept)
    return fail_told(Told::KeptCopyDamaged, {app_id(app)}, "解析 {} 备份失败: {}", app_id(app), kept.error());
  const auto after = kept_copy_for(files, std::nullopt, app, provider, undone);
  if (!after) return fail(after.error());
  return change_between_values(*kept, *after);
}

Result<> TakeoverService::lay_over_kept_copy(Files& files, AppType app, const FileChange& change,
                                             LeftUndone& undone) {
  // What the user or the tool changed in the files while the program was down goes in first, as the
  // copy's own: where it changed a key the edit changes too, it stays.
  keep_changes_made_meanwhile(files, app, undone);
  const std::optional<LiveBackup> backup = TRY(get_live_backup(db(), app));
  if (!backup) return {};
  const auto kept = parse_json(backup->original_config);
  if (!kept)
    return fail_told(Told::KeptCopyDamaged, {app_id(app)}, "解析 {} 备份失败: {}", app_id(app), kept.error());
  const Json laid = TRY(lay_change_into(change, *kept, ChangedMeanwhile::KeepFile));
  if (laid == *kept) return {};
  return save_live_backup(db(), app, write_json(laid));
}

Result<> TakeoverService::update_live_backup(Files& files, AppType app, const Provider& provider,
                                             std::optional<std::string> leaving_account, LeftUndone& undone) {
  if (auto updated =
          update_live_backup_for_hot_switch(files, std::move(leaving_account), app, provider, undone);
      !updated)
    return fail(updated.error());
  return {};
}

Outcome<> TakeoverService::rebuild_kept_copy(Files& files, AppType app, const Provider& provider,
                                             const std::optional<KeptChange>& laid, LeftUndone& undone) {
  if (!laid) return update_live_backup_for_hot_switch(files, std::nullopt, app, provider, undone);
  // The copy is built from the provider's row, which what was changed in the files meanwhile has not reached
  // where the command did not read it back: it is laid over the new copy too, so that giving the files back
  // keeps it. Where the files and the command changed one key, the files' value stays.
  const Json rebuilt =
      apply_form_changes(TRY(kept_copy_for(files, std::nullopt, app, provider, undone)), laid->before,
                         laid->after, tool_traits(app).live_language == LiveLanguage::Toml);
  TRY(with_text(save_live_backup(db(), app, write_json(rebuilt)),
                fmt::format("更新 {} 备份失败: {{}}", app_id(app))));
  return {};
}

Result<bool> TakeoverService::sync_taken_over_live(Files& files, AppType app, const Provider& provider,
                                                   LeftUndone& undone) {
  if (!is_takeover_app(app)) return false;
  const std::string id(app_id(app));
  auto backup = get_live_backup(db(), app);
  if (!backup) log::warn("读取 {} Live 备份失败，按无备份处理并继续写入 live 配置: {}", id, backup.error());
  const bool has_backup = backup && *backup;
  const bool placeholder = live_config_has_proxy_placeholder(files, app);
  const std::optional<KeptChange> laid =
      has_backup ? take_changes_made_meanwhile(files, app, undone) : std::nullopt;
  if (!is_taken_over(files, app)) {
    if (has_backup) {
      if (auto refreshed = rebuild_kept_copy(files, app, provider, laid, undone); !refreshed) {
        log::warn("刷新 {} 残留 Live 备份失败（不影响本次 live 写入）: {}", id, refreshed.error());
      }
    }
    return false;
  }
  if (auto updated = rebuild_kept_copy(files, app, provider, laid, undone); !updated) {
    return fail_after(updated.error(), "更新 Live 备份失败: {}", updated.error());
  }
  if (proxy_.is_running()) {
    if (auto written = write_noted(
            files, app,
            [&](Files& staging) {
              return takeover_facet(app)->follow_edit(context(staging, undone), provider, placeholder);
            },
            undone);
        !written)
      return fail(written.error());
  }
  return true;
}

Result<> TakeoverService::refresh_codex_takeover_live(Files& files, const Provider& provider,
                                                      LeftUndone& undone) {
  const auto urls = proxy_.takeover_urls();
  if (!urls) return fail(urls.error());
  const auto rewrite = [&](Files& writing) {
    return apply_codex_takeover_live(writing, projection_, provider, urls->second, std::nullopt, std::nullopt,
                                     undone);
  };
  // The tool whose files a sign-in rewrites: Codex.
  const auto apps = takeover_apps();
  const auto bound =
      std::ranges::find_if(apps, [](AppType app) { return tool_traits(app).account_bound_live; });
  if (auto written = bound != apps.end() ? write_noted(files, *bound, rewrite, undone) : rewrite(files);
      !written)
    return fail(written.error());
  return {};
}

Result<> TakeoverService::change_kept_server(AppType app, std::string_view id, const Json* spec) {
  const TakeoverFacet* facet = takeover_facet(app);
  if (!facet || !facet->keeps_mcp_servers()) return {};
  const std::optional<LiveBackup> backup = TRY(get_live_backup(db(), app));
  if (!backup) return {};
  auto kept = parse_json(backup->original_config);
  if (!kept)
    return fail_told(Told::KeptCopyDamaged, {app_id(app)}, "解析 {} 备份失败: {}", app_id(app), kept.error());
  const auto changed = facet->change_kept_mcp_server(*kept, id, spec);
  if (!changed) {
    return fail_told(Told::KeptCopyDamaged, {app_id(app)}, "更新 {} Live 备份中的 MCP 服务器失败: {}",
                     app_id(app), changed.error());
  }
  if (!*changed) return {};
  return save_live_backup(db(), app, write_json(*kept));
}

}  // namespace quilvane
