// The sync service: exports, imports and backup restores of the database, snapshots moved to and from a
// WebDAV server or an S3 bucket, and the workers that upload after local changes. What belongs to services
// beside it (the skills store's lock, the prompt files) comes in through `SyncHooks`, each of which may stay
// unset.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/async_mutex.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/left_undone.h"
#include "formats/file_changes.h"
#include "store/database.h"
#include "sync/import_review.h"
#include "sync/sync_outcome.h"

namespace quilvane {

class Files;

/// A hook that writes the tools' files is handed the handle of the work it is part of, and runs its own plan
/// within it.
struct SyncHooks {
  /// Writes every app's current provider (with its MCP servers and skills) into its live files again.
  std::function<Result<>(Files& files, LeftUndone& undone)> sync_live_config;
  /// Called before the data is replaced: reads what each tool's files were written from, and gives the sync
  /// that follows the replace in place of `sync_live_config`, which lays what the replace changed over the
  /// files as they are then; fails, and the replace does not begin, where what it read cannot be noted.
  /// Unset: `sync_live_config` follows it.
  std::function<Result<std::function<Result<>(Files& files, LeftUndone& undone)>>(Files& files)>
      live_sync_for_replace;
  /// Takes the named MCP servers out of every app's file: those the replaced data had and the new one has
  /// not. Unset: nothing is taken out.
  std::function<Result<>(Files& files, const std::vector<std::string>& ids)> remove_mcp_servers;
  /// Turns one MCP server on for one app and writes it into that app's file. Unset: a settled review turns
  /// it on in the database alone.
  std::function<Result<>(Files& files, std::string_view id, AppType app, LeftUndone& undone)> turn_server_on;
  /// Saves a server whole, as an edit does, and writes it into the files of the apps it is on for (out of
  /// the others'). Unset: a settled review saves it in the database alone.
  std::function<Result<>(Files& files, const McpServer& server, LeftUndone& undone)> take_server;
  /// Saves a prompt and makes it the app's enabled one, writing it into the app's prompt file as enabling it
  /// does. Unset: a settled review saves it in the database alone.
  std::function<Result<>(Files& files, AppType app, const Prompt& prompt, LeftUndone& undone)> take_prompt;
  /// The app's files take what a settled import review changed in its providers and its snippet, laid over
  /// what they hold now; with `ChangedMeanwhile::KeepFile` (the start's finishing of a settle a kill cut
  /// short), a key changed in the files since keeps the file's value, and false says the files were left
  /// as they are (an address or a key changed there). Unset: they are not written.
  std::function<Result<bool>(Files& files, const SettledReview::App& app, ChangedMeanwhile meanwhile,
                             LeftUndone& undone)>
      follow_settled;
  /// The user's switch of an app to a provider. Unset: a settled review makes no provider current.
  std::function<Result<>(Files& files, AppType app, std::string_view id, LeftUndone& undone)> switch_provider;
  /// Projects a universal provider into its tools' rows, and the files of each tool whose current provider
  /// it is, as its Sync does: a record the user took in from a review is in force at once. Unset: it reaches
  /// the tools' rows at its next Sync.
  std::function<Result<>(Files& files, std::string_view id, LeftUndone& undone)> project_universal;
  /// Takes over again the tools whose takeover was kept while a review held their provider. Unset: none is.
  std::function<void(Files& files, LeftUndone& undone)> take_up_takeovers;
  /// Writes every app's enabled prompt into its prompt file. Unset: there is nothing to re-project.
  std::function<Result<>(Files& files)> sync_prompts;
  /// Forgets what the usage statistics keep in memory. Unset: nothing is kept.
  std::function<void()> clear_usage_cache;
  /// The skills store's exclusive lock, held while the database or the skills folder is replaced, and its
  /// shared lock, held while a snapshot is built. Unset: no skill operation runs beside them.
  std::function<std::shared_ptr<void>()> lock_skills_write;
  std::function<std::shared_ptr<void>()> lock_skills_read;
  /// Every tool's switch lock, held on the calling thread from a replace of the data until the tools' files
  /// follow it (what it calls may take them again): a switch in between would read the replaced data's
  /// files into the new data's current provider. Taken before the skills store's lock. Unset: no switch
  /// runs beside a replace.
  std::function<std::shared_ptr<void>()> hold_switch_locks;
  /// The skills store's folder. Unset: `skills` in the configuration folder, or `~/.agents/skills` when the
  /// settings say so.
  std::function<Result<Path>()> skills_dir;
};

/// A one-place mailbox of change notices, fed by the database's change hook without waiting.
class ChangeChannel {
 public:
  /// False when a notice is already waiting or the channel is closed: this one is dropped.
  bool try_send(std::string_view table);
  /// The next notice, or nothing after `timeout` (none: no limit) or when closed.
  Task<std::optional<std::string>> receive(std::optional<std::chrono::milliseconds> timeout);
  void close();
  bool closed();

 private:
  std::mutex mutex_;
  std::optional<std::string> pending_;
  std::optional<std::stop_source> waker_;
  bool closed_ = false;
};

/// While it lives, changes do not notify that target's worker.
class ChangeSuppression {
 public:
  explicit ChangeSuppression(std::atomic<std::uint64_t>& counter);
  ~ChangeSuppression();
  ChangeSuppression(const ChangeSuppression&) = delete;

 private:
  std::atomic<std::uint64_t>& counter_;
};

/// A backup restored: the safety backup made of the data it replaced (empty when there was none), and the
/// warning of a post-import sync that failed in part.
struct RestoreOutcome {
  std::string backup_id;

  static constexpr auto fields = record("RestoreOutcome", required("backupId", &RestoreOutcome::backup_id));
};

class SyncService {
 public:
  SyncService(Database& database, SyncHooks hooks, EventSink* events = nullptr);
  ~SyncService();

  Database& database() { return database_; }
  const SyncHooks& hooks() const { return hooks_; }
  /// Serialises every upload and download, the SQL import and the backup restore.
  AsyncMutex& transfer_lock() { return transfer_lock_; }

  // ---- Export, import, restore
  Result<SyncOutcome> export_to_file(const Path& file);
  Result<SyncOutcome> import_from_file(Files& files, const Path& file, LeftUndone& undone);
  Result<RestoreOutcome> restore_backup(Files& files, std::string_view filename, LeftUndone& undone);
  /// Applies a downloaded snapshot and then runs the post-import sync, in one stretch so that no switch
  /// comes between. `quiet`, the transfer's own upload worker, is kept from uploading all the while: what the
  /// stretch writes, the data and the notes the sync keeps as it goes, came from where the snapshot lies.
  /// The failure of the apply; what the post-import sync could not do is named to `undone`.
  /// `label` names the transfer in the log.
  Result<> apply_download(Files& files, std::atomic<std::uint64_t>& quiet, std::string_view db_sql,
                          std::string_view skills_zip, const std::function<void()>& applied,
                          std::string_view label, LeftUndone& undone);
  /// Brings the tools' files, the prices, the settings and the log level in line with replaced data. Every
  /// step runs; each that fails is logged under `label` and named to `undone`. `live_sync`: what
  /// `live_sync_for_replace` gave before the replace, where it ran.
  void run_post_import_sync(Files& files, std::string_view label, LeftUndone& undone,
                            const std::function<Result<>(Files& files, LeftUndone& undone)>& live_sync = {});
  /// `SyncHooks::live_sync_for_replace`, or nothing when it is unset.
  Result<std::function<Result<>(Files& files, LeftUndone& undone)>> live_sync_for_replace(Files& files) const;
  /// At start, before the first command: a replace that a kill cut short after the data was in gets its
  /// post-import sync now, so that no tool's files stay on a provider the data no longer has.
  void finish_interrupted_post_sync(Files& files);
  /// At start, before the first command: the tools' files follow a settle of an import review that a kill
  /// cut short after the data had taken it (`kSettleFollowPendingKey`), as the settle would have had them.
  void finish_interrupted_settle(Files& files);
  /// What the last import or download held back for the user (`read_import_review`).
  Result<Json> import_review();
  /// Takes what the review held back in (`accept`) or leaves it out, or takes in the items of `take` and
  /// leaves the rest out; the tools' files take only what that changes. With nothing waiting nothing
  /// changes.
  Result<Json> settle_import_review(Files& files, bool accept, LeftUndone& undone,
                                    const std::optional<ReviewChoice>& take = std::nullopt);
  Result<Path> skills_dir() const;
  /// `SyncHooks::hold_switch_locks`, or nothing when it is unset.
  std::shared_ptr<void> hold_switch_locks() const;

  // ---- Change notices: the database's change hook calls this on the writing thread.
  void notify_change(std::string_view table);
  std::atomic<std::uint64_t>& webdav_suppression() { return webdav_suppression_; }
  std::atomic<std::uint64_t>& s3_suppression() { return s3_suppression_; }
  ChangeChannel& webdav_changes() { return webdav_changes_; }
  ChangeChannel& s3_changes() { return s3_changes_; }

  EventSink* events() const { return events_; }
  /// True the first time: the caller starts the upload workers.
  bool claim_workers() { return !workers_claimed_.exchange(true); }
  /// The workers count themselves, so that the service outlives them.
  std::atomic<int>& running_workers() { return running_workers_; }

 private:
  /// The tools' files take what a settle changed and its switches are made; then its note goes.
  Result<> follow_settled_review(Files& files, const SettledReview& settled, ChangedMeanwhile meanwhile,
                                 LeftUndone& undone);

  Database& database_;
  SyncHooks hooks_;
  EventSink* events_;
  AsyncMutex transfer_lock_;
  std::atomic<std::uint64_t> webdav_suppression_{0};
  std::atomic<std::uint64_t> s3_suppression_{0};
  ChangeChannel webdav_changes_;
  ChangeChannel s3_changes_;
  std::atomic<bool> workers_claimed_{false};
  std::atomic<int> running_workers_{0};
};

}  // namespace quilvane
