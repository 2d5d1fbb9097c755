// What the start finishes before any command runs: a switch or an edit of the current provider that a kill
// cut short, from the note it stored before it wrote.
//
// The note holds the change, not the row: the writes were made first into held copies, and the note keeps,
// for each file, the keys they set and remove with what each held before (`projection/noted_writes.h`), and
// for an edit what it changes in the provider's settings. So the start lays that change over the files and
// the row as it finds them, and what the user or the tool changed there while the program was down stays
// (where both changed one key, the file's value stays). Where the note holds a file's texts too (what the
// command read and what it wrote, each up to 1 MiB), what was changed in the file since is laid over the text
// written instead, so that the file holds what that text holds beyond its keys, and the comment lines it
// gained or lost since are kept as the user left them. Where the user changed, while the program was down,
// the very address or key a cut switch sets, the start finishes neither: the files stay exactly as the user
// left them, with the provider they hold current (the one switched to where the switch had reached them,
// `noted_write_reached`, the one left otherwise), and the window is told (`switch-not-finished`). A switch
// cut before an account's login reached its file is taken back rather than finished.
#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "formats/file_changes.h"
#include "model/core_events.h"
#include "platform/thread_files.h"
#include "projection/noted_writes.h"
#include "providers/provider_rules.h"
#include "providers/provider_service.h"
#include "providers/provider_writes.h"
#include "store/provider_store.h"
#include "store/settings_store.h"

namespace quilvane {

Result<Provider> ProviderService::finish_cut_edit(Files& files, AppType app, Provider row, const Json& before,
                                                  bool taken_over, LeftUndone& undone) {
  Provider stored = row;
  stored.settings_config = before;
  Provider finished = row;
  keep_live_edits(files, app, stored, finished, taken_over, undone, false);
  if (finished.settings_config != row.settings_config) TRY(save_provider(projection_.db, app, finished));
  return finished;
}

Result<> ProviderService::finish_noted_write(Files& files, AppType app, Provider target,
                                             const JsonObject& noted, bool local, LeftUndone& undone) {
  if (const Json* row = noted.if_contains("row")) TRY(lay_noted_row(projection_.db, app, target, *row));
  TRY(lay_noted_files(files, noted.at("files")));
  TRY(mark_current(app, target.id, local, settings_.get_local_current_provider_id(app)));
  resync_mcp(files, app, undone);
  forget_switch_note(projection_.db, app, undone);
  return {};
}

void ProviderService::finish_interrupted_switches(Files& files, LeftUndone& undone) {
  for (const AppType app : kAllApps) {
    const auto edit = get_setting(projection_.db, takeover_edit_note_key(app));
    if (!edit || !*edit || !takeover_) continue;
    std::optional<AppSwitchLocks::Guard> guard;
    if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
    if (const Result<> finished = finish_cut_takeover_edit(files, app, **edit, undone); finished) {
      log::warn("{} 的编辑在上次退出时中断，接管备份已与供应商对齐", app_id(app));
    } else {
      log::error("对齐 {} 中断编辑的接管备份失败: {}", app_id(app), finished.error());
    }
    // At the start, with nothing to answer: a note left standing brings the next start here again.
    (void)delete_setting(projection_.db, takeover_edit_note_key(app));
  }
  for (const AppType app : kAllApps) {
    const auto note = get_setting(projection_.db, switch_note_key(app));
    if (!note || !*note) continue;
    std::optional<AppSwitchLocks::Guard> guard;
    if (takes_switch_lock(app)) guard.emplace(locks_.acquire_blocking(app_id(app)));
    finish_cut_switch(files, app, **note, undone);
  }
}

Result<> ProviderService::finish_cut_takeover_edit(Files& files, AppType app, const std::string& edit,
                                                   LeftUndone& undone) {
  // The row and the kept copy each hold what they held before the edit or what it wrote; the files, what
  // was changed in them by hand. What the edit changes is laid over the row and over the kept copy, once
  // that holds what was changed in the files.
  const Json parsed = parse_json(edit).value_or(Json());
  const JsonView noted(parsed);
  const std::string id(noted["provider"].string().value_or(edit));
  auto provider = TRY(get_provider_by_id(projection_.db, id, app));
  if (!provider) return {};
  if (noted["kept"].exists()) {
    TRY(lay_noted_row(projection_.db, app, *provider, noted["row"].copy()));
    return takeover_->lay_over_kept_copy(files, app, TRY(file_change_from_json(noted["kept"].copy())),
                                         undone);
  }
  // A note of an earlier version holds the row as it was.
  if (const Json* before = parsed.is_object() ? parsed.as_object().if_contains("before") : nullptr)
    provider = TRY(finish_cut_edit(files, app, std::move(*provider), *before, true, undone));
  TRY(takeover_->sync_taken_over_live(files, app, *provider, undone));
  return {};
}

void ProviderService::finish_cut_switch(Files& files, AppType app, const std::string& note,
                                        LeftUndone& undone) {
  const Json parsed = parse_json(note).value_or(Json());
  const JsonView noted(parsed);
  bool taken_back = false;
  std::optional<std::string> met_by_hand;
  const auto finished = [&]() -> Result<> {
    const auto id = noted["provider"].string();
    if (!id) return fail_message("the note of the switch cannot be read: {}", note);
    auto target = TRY(get_provider_by_id(projection_.db, *id, app));
    if (!target) return fail_told(Told::ProviderNotFound, {*id}, "供应商 {} 不存在", *id);
    const bool local = noted["local"].boolean().value_or(true);
    // A switch that moved a login and was cut before the login reached its file is taken back: the login
    // is not in the note, so that the files and the current marks stay the provider's that was left.
    if (noted["files"].exists() && !TRY(noted_login_reached(files, noted["files"].copy()))) {
      taken_back = true;
      return take_noted_files_back(files, noted["files"].copy());
    }
    // A switch whose address or key the user changed in the files while the program was down is not
    // finished: laying the rest, or taking back what it reached, would pair one provider's key with
    // another's address. The files stay exactly as the user left them (but for the MCP servers on), with
    // the provider they hold: the one switched to where the switch had reached them, the one left otherwise.
    if (noted["files"].exists() && !parsed.as_object().contains("row")) {
      for (const KeyMet& met : TRY(noted_keys_met(files, noted["files"].copy()))) {
        if (met.key.empty() || !names_an_address_or_key(met.key.back())) continue;
        met_by_hand = fmt::format("{}: {}", path_text(met.file), fmt::join(met.key, "."));
        if (!TRY(noted_write_reached(files, noted["files"].copy()))) return {};
        // The servers on go into the files as after the switch, which the kill came before.
        TRY(mark_current(app, target->id, local, settings_.get_local_current_provider_id(app)));
        resync_mcp(files, app, undone);
        return {};
      }
    }
    if (noted["files"].exists()) {
      auto laid = finish_noted_write(files, app, *target, parsed.as_object(), local, undone);
      if (laid) return {};
      log::warn("{} 中断的写入无法叠加到现有文件上，按存储的供应商重写: {}", app_id(app), laid.error());
    }
    // An edit's: what it changed is laid over the files as they are, which hold the user's hand edits.
    if (const Json* before = parsed.is_object() ? parsed.as_object().if_contains("before") : nullptr)
      target = TRY(finish_cut_edit(files, app, std::move(*target), *before, false, undone));
    return write_and_mark_current(files, app, *target, local, undone);
  }();
  if (finished && met_by_hand) {
    forget_switch_note(projection_.db, app, undone);
    log::warn("{} 的切换在上次退出时中断，而其间 {} 被手动改动：未完成切换，文件保留手动改动后的样子",
              app_id(app), *met_by_hand);
    if (events_) {
      emit_event(*events_, kSwitchNotFinished,
                 {std::string(app_id(app)), std::string(noted["provider"].string().value_or("")),
                  std::string(*met_by_hand)});
    }
  } else if (finished && taken_back) {
    forget_switch_note(projection_.db, app, undone);
    log::warn("{} 的切换在上次退出时中断于登录写入之前，已撤销切换", app_id(app));
  } else if (finished) {
    log::warn("{} 的切换在上次退出时中断，已完成切换", app_id(app));
  } else {
    log::error("完成 {} 中断的切换失败: {}", app_id(app), finished.error());
    // At the start, with nothing to answer: a note left standing brings the next start here again.
    (void)delete_setting(projection_.db, switch_note_key(app));
  }
}

}  // namespace quilvane
