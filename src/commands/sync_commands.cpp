/*
 * Puts backups, SQL export and import, file dialogs and the two remote sync targets behind named
 * commands. Most functions are thin adapters that pass decoded arguments on to the store or the
 * sync service. Restoring a backup, importing SQL and settling an import review share one pattern:
 * take the sync service's transfer lock, then do the work through run_blocking while the lock is
 * held. Work that succeeds but leaves something behind reports it through the LeftUndone passed
 * along, apart from the result. The WebDAV and S3 commands share the same helpers and differ by
 * the remote constant they pass.
 */
#include "base/left_undone.h"
#include "base/text.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "store/backup.h"
#include "sync/s3.h"
#include "sync/sync_service.h"
#include "sync/webdav.h"

namespace quilvane {
namespace {

// ---- Database backups

Result<std::vector<DbBackupEntry>> list_db_backups(Database& database) {
  // Listing, deleting and renaming all start from the database's own config directory, so callers
  // pass bare file names and the three agree on where backups live.
  return list_backup_entries(database.config_dir());
}
Result<> delete_db_backup(Database& database, std::string filename) {
  return delete_backup_file(database.config_dir(), filename);
}
Result<std::string> rename_db_backup(Database& database, std::string old_filename, std::string new_name) {
  return rename_backup_file(database.config_dir(), old_filename, new_name);
}
// Tells two failures apart: an error from the backup itself is passed on by TRY, while a run that
// succeeds without making a file becomes a config error here. The caller therefore gets either the
// name of a new backup or a failure, never an empty name for a skipped run.
Result<std::string> create_db_backup(Database& database) {
  const std::optional<Path> made = TRY(run_database_backup(database));
  if (!made) return fail(AppError::config("Database file not found, backup skipped"));
  // Answers the last path component, so a backup at backups/a.db is reported as a.db, the form the
  // other backup commands take. File name bytes need not be UTF-8 on each platform, but the answer
  // travels as text, hence the conversion.
  return to_valid_utf8(made->filename().string());
}
Task<Result<RestoreOutcome>> restore_db_backup(SyncService& sync, LeftUndone& undone, std::string filename) {
  // The guard lives in the coroutine frame until the restore has returned, so no other holder of
  // the transfer lock can run in between. Dropping the variable would release the lock at once.
  const auto held = co_await sync.transfer_lock().lock();
  // Capturing by reference is sound because the coroutine waits here: filename, sync and undone
  // outlive the lambda. Without the co_await the worker could read a destroyed frame.
  co_return co_await run_blocking([&] { return sync.restore_backup(filename, undone); });
}

// ---- SQL export and import

Result<SyncOutcome> export_config_to_file(SyncService& sync, std::string file_path) {
  return sync.export_to_file(file_path);
}
Task<Result<SyncOutcome>> import_config_from_file(SyncService& sync, LeftUndone& undone,
                                                  std::string file_path) {
  // The same lock as for a restore and for settling a review, so these three cannot overlap. It is
  // awaited before run_blocking, so a waiting import does not occupy a worker.
  const auto held = co_await sync.transfer_lock().lock();
  co_return co_await run_blocking([&] { return sync.import_from_file(file_path, undone); });
}
Result<SyncOutcome> sync_current_providers_live(AppState& state, Files& files, LeftUndone& undone) {
  // TRY leaves with the error, so the success outcome below is reached only when the call
  // succeeded. What could not be finished short of an error goes into undone, not into the
  // message.
  TRY(state.providers.sync_all_current_providers_live(files, undone));
  return SyncOutcome{.success = true, .message = "Live configuration synchronized"};
}

Result<Json> get_import_review(SyncService& sync) { return sync.import_review(); }
Task<Result<Json>> settle_review(SyncService& sync, LeftUndone& undone, bool accept,
                                 std::optional<ReviewChoice> take) {
  // Settling goes through the transfer lock too, which keeps it apart from a restore or an import
  // that is still running.
  const auto held = co_await sync.transfer_lock().lock();
  Result<Json> review =
      co_await run_blocking([&] { return sync.settle_import_review(accept, undone, take); });
  // Warnings need an object to hang on. With an error or a non-object answer the condition fails
  // before take() is called, so undone keeps what it has gathered.
  if (review && review->is_object()) {
    // The warnings member is added only when there is something to say; a reader must treat its
    // absence as no warnings.
    if (std::vector<Warning> warnings = undone.take(); !warnings.empty())
      review->as_object()["warnings"] = to_json(warnings);
  }
  co_return review;
}

// ---- File dialogs

Task<std::optional<std::string>> choose_file(AppHandle& handle, Shell::FileDialog dialog) {
  // Turns the shell's callback into something a coroutine can await: done resumes the waiting
  // coroutine with the chosen path. The dialog description is a by-value parameter and so lives in
  // this coroutine's frame until the answer arrives.
  co_return co_await await_callback<std::optional<std::string>>([&](auto done) {
    handle.shell.choose_file(std::move(dialog), [done](std::optional<std::string> path) {
      // Resumes through post_io instead of inside the shell's callback, so the code awaiting the
      // path does not run on top of the dialog's own call stack. The inner lambda must be mutable,
      // or the path would be copied rather than moved out of the capture. An empty optional passes
      // through unchanged.
      post_io([done, path = std::move(path)]() mutable { done(std::move(path)); });
    });
  });
}
// Each dialog takes its title from the window, in the window's language.
Task<std::optional<std::string>> save_file_dialog(AppHandle& handle, std::string default_name,
                                                  std::optional<std::string> title) {
  // Not a coroutine itself: it builds the description and returns choose_file's task. That works
  // because choose_file takes the description by value; a reference parameter would dangle once
  // this function returned.
  return choose_file(handle, {.kind = Shell::FileDialog::Kind::Save,
                              .filter_name = "SQL",
                              .extensions = {"sql"},
                              .suggested_name = std::move(default_name),
                              .title = std::move(title)});
}
Task<std::optional<std::string>> open_file_dialog(AppHandle& handle, std::optional<std::string> title) {
  // Opening leaves suggested_name at its default, since there is no file to name yet.
  return choose_file(handle, {.kind = Shell::FileDialog::Kind::Open,
                              .filter_name = "SQL",
                              .extensions = {"sql"},
                              .title = std::move(title)});
}
Task<std::optional<std::string>> open_zip_file_dialog(AppHandle& handle, std::optional<std::string> title) {
  // Accepts two extensions, zip and skill, under a single filter entry.
  return choose_file(handle, {.kind = Shell::FileDialog::Kind::Open,
                              .filter_name = "ZIP / Skill",
                              .extensions = {"zip", "skill"},
                              .title = std::move(title)});
}

// ---- WebDAV and S3

Task<Result<SyncOutcome>> webdav_test(WebDavSyncSettings settings,
                                      std::optional<bool> preserve_empty_password) {
  // An omitted flag counts as true, so a test started without it asks for an empty password to be
  // preserved.
  return test_sync_connection(kWebDavRemote, std::move(settings), preserve_empty_password.value_or(true));
}
Result<SyncOutcome> webdav_save(WebDavSyncSettings settings, std::optional<bool> password_touched) {
  // The default is the opposite of the test's: an omitted flag means the password was not touched.
  // A caller that has changed the password must say so explicitly.
  return save_sync_settings(kWebDavRemote, std::move(settings), password_touched.value_or(false));
}
// What an upload goes on without once the snapshot is sent (its status not stored) is answered beside it.
Task<Result<SyncOutcome>> webdav_upload(SyncService& sync, LeftUndone& undone) {
  return sync_upload(kWebDavRemote, sync, undone);
}
Task<Result<SyncOutcome>> webdav_download(SyncService& sync, LeftUndone& undone) {
  return sync_download(kWebDavRemote, sync, undone);
}
Task<Result<Json>> webdav_remote_info() { return fetch_remote_info(kWebDavRemote); }

Task<Result<SyncOutcome>> s3_test(S3SyncSettings settings, std::optional<bool> preserve_empty_password) {
  // The S3 commands mirror the WebDAV ones, defaults included, so a change to one set usually
  // belongs in the other as well.
  return test_sync_connection(kS3Remote, std::move(settings), preserve_empty_password.value_or(true));
}
Result<SyncOutcome> s3_save(S3SyncSettings settings, std::optional<bool> password_touched) {
  return save_sync_settings(kS3Remote, std::move(settings), password_touched.value_or(false));
}
Task<Result<SyncOutcome>> s3_upload(SyncService& sync, LeftUndone& undone) {
  return sync_upload(kS3Remote, sync, undone);
}
Task<Result<SyncOutcome>> s3_download(SyncService& sync, LeftUndone& undone) {
  return sync_download(kS3Remote, sync, undone);
}
Task<Result<Json>> s3_remote_info() { return fetch_remote_info(kS3Remote); }

}  // namespace

// The strings after each function name its arguments in parameter order, skipping leading service
// parameters such as Database, SyncService or LeftUndone. Order matters: oldFilename feeds
// old_filename and newName feeds new_name, and since both are strings, swapping them would still
// compile and rename the wrong way round.
void register_sync_commands(CommandTable& table) {
  table.sync("list_db_backups", &list_db_backups);
  table.sync("delete_db_backup", &delete_db_backup, "filename");
  table.sync("rename_db_backup", &rename_db_backup, "oldFilename", "newName");
  // The async form takes plain functions as well as coroutines: this one returns its Result
  // directly, while restore_db_backup returns a Task.
  table.async("create_db_backup", &create_db_backup);
  table.async("restore_db_backup", &restore_db_backup, "filename");
  table.async("export_config_to_file", &export_config_to_file, "filePath");
  table.async("import_config_from_file", &import_config_from_file, "filePath");
  table.async("sync_current_providers_live", &sync_current_providers_live);
  table.sync("get_import_review", &get_import_review);
  // The command name differs from the function's. The optional take parameter can be left out by
  // the caller, accept cannot.
  table.async("settle_import_review", &settle_review, "accept", "take");
  table.async("save_file_dialog", &save_file_dialog, "defaultName", "title");
  table.async("open_file_dialog", &open_file_dialog, "title");
  table.async("open_zip_file_dialog", &open_zip_file_dialog, "title");
  table.async("webdav_test_connection", &webdav_test, "settings", "preserveEmptyPassword");
  table.async("webdav_sync_save_settings", &webdav_save, "settings", "passwordTouched");
  table.async("webdav_sync_upload", &webdav_upload);
  table.async("webdav_sync_download", &webdav_download);
  table.async("webdav_sync_fetch_remote_info", &webdav_remote_info);
  table.async("s3_test_connection", &s3_test, "settings", "preserveEmptyPassword");
  table.async("s3_sync_save_settings", &s3_save, "settings", "passwordTouched");
  table.async("s3_sync_upload", &s3_upload);
  table.async("s3_sync_download", &s3_download);
  table.async("s3_sync_fetch_remote_info", &s3_remote_info);
}

}  // namespace quilvane
