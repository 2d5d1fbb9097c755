#include "providers/provider_writes.h"

#include "base/left_undone.h"
#include "base/log.h"
#include "base/told.h"
#include "formats/file_changes.h"
#include "platform/files.h"
#include "store/settings_store.h"

namespace quilvane {

std::string switch_note_key(AppType app) { return fmt::format("switch_in_progress_{}", app_id(app)); }

Result<> note_switch(Database& db, AppType app, std::string_view provider_id, bool mark_local,
                     const Json* files, const Json* row) {
  JsonObject note{{"provider", provider_id}, {"local", mark_local}};
  if (files) note["files"] = *files;
  if (row) note["row"] = *row;
  return set_setting(db, switch_note_key(app), write_json(Json(std::move(note))));
}

Result<std::vector<HeldWrite>> held_live_write(Files& files, const Projection& projection, AppType app,
                                               const Provider& provider, LeftUndone& undone,
                                               const std::function<void(Files& held)>& then) {
  const Provider resolved = TRY(resolve_live_settings(projection, app, provider, undone));
  // From the files as the command read them, not as they are by now: the note is taken from these writes
  // against that reading, and what the tool wrote since is laid over them when they are made, as its own.
  WritePlan held = WritePlan::held_as_read();
  TRY(held.run(files, [&](Files& held_files) -> Result<> {
    TRY(write_app_live_settings(held_files, projection, app, resolved));
    if (then) then(held_files);
    return {};
  }));
  return held.release();
}

Result<> lay_noted_row(Database& db, AppType app, Provider& row, const Json& noted) {
  const FileChange change = TRY(file_change_from_json(noted));
  Json laid = TRY(lay_change_into(change, row.settings_config, ChangedMeanwhile::KeepFile));
  if (laid == row.settings_config) return {};
  row.settings_config = std::move(laid);
  return save_provider(db, app, row);
}

std::string takeover_edit_note_key(AppType app) {
  return fmt::format("takeover_edit_in_progress_{}", app_id(app));
}

void forget_switch_note(Database& db, AppType app, LeftUndone& undone) {
  if (auto cleared = delete_setting(db, switch_note_key(app)); !cleared) {
    log::warn("删除 {} 切换记录失败: {}", app_id(app), cleared.error());
    undone.name(warning(Told::SwitchNoteLeft, {app_id(app)}, cleared.error()));
  }
}

}  // namespace quilvane
