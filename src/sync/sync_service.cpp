#include "sync/sync_service.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/left_undone.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "settings/app_directory.h"
#include "settings/log_settings.h"
#include "settings/settings_store.h"
#include "store/settings_store.h"
#include "sync/import_review.h"
#include "sync/snapshot.h"
#include "sync/sql_export.h"
#include "sync/sql_import.h"
#include "usage/model_pricing_service.h"

namespace quilvane {

// ---- Change notices

bool ChangeChannel::try_send(std::string_view table) {
  const std::lock_guard lock(mutex_);
  if (closed_ || pending_) return false;
  pending_.emplace(table);
  if (waker_) waker_->request_stop();
  return true;
}

Task<std::optional<std::string>> ChangeChannel::receive(std::optional<std::chrono::milliseconds> timeout) {
  std::stop_source wake;
  {
    const std::lock_guard lock(mutex_);
    if (pending_) co_return std::exchange(pending_, std::nullopt);
    if (closed_) co_return std::nullopt;
    waker_ = wake;
  }
  co_await sleep_for(timeout.value_or(std::chrono::hours(24 * 365 * 50)), wake.get_token());
  const std::lock_guard lock(mutex_);
  waker_.reset();
  co_return std::exchange(pending_, std::nullopt);
}

void ChangeChannel::close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  if (waker_) waker_->request_stop();
}

bool ChangeChannel::closed() {
  const std::lock_guard lock(mutex_);
  return closed_;
}

ChangeSuppression::ChangeSuppression(std::atomic<std::uint64_t>& counter) : counter_(counter) {
  counter_.fetch_add(1, std::memory_order_acq_rel);
}

ChangeSuppression::~ChangeSuppression() {
  std::uint64_t value = counter_.load(std::memory_order_acquire);
  while (value > 0 && !counter_.compare_exchange_weak(value, value - 1, std::memory_order_acq_rel)) {
  }
}

// ---- The service

SyncService::SyncService(Database& database, SyncHooks hooks, EventSink* events)
    : database_(database), hooks_(std::move(hooks)), events_(events) {}

SyncService::~SyncService() {
  webdav_changes_.close();
  s3_changes_.close();
  // The workers end at their next wait; one in the middle of an upload is given a few seconds.
  for (int waited = 0; running_workers_.load() > 0 && waited < 5000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void SyncService::notify_change(std::string_view table) {
  if (!is_sync_table(table)) return;
  if (webdav_suppression_.load(std::memory_order_acquire) == 0) webdav_changes_.try_send(table);
  if (s3_suppression_.load(std::memory_order_acquire) == 0) s3_changes_.try_send(table);
}

Result<Path> SyncService::skills_dir() const {
  if (hooks_.skills_dir) return hooks_.skills_dir();
  const Path folder = settings_store().get_skill_storage_location() == SkillStorageLocation::Unified
                          ? get_home_dir() / ".agents" / "skills"
                          : get_app_config_dir() / "skills";
  TRY(create_folders(folder));
  return folder;
}

Result<SyncOutcome> SyncService::export_to_file(const Path& file) {
  TRY(export_sql_to_file(database_, file));
  return SyncOutcome{.success = true, .message = "SQL exported successfully", .file_path = path_text(file)};
}

std::shared_ptr<void> SyncService::hold_switch_locks() const {
  return hooks_.hold_switch_locks ? hooks_.hold_switch_locks() : nullptr;
}

Result<std::function<Result<>(Files& files, LeftUndone& undone)>> SyncService::live_sync_for_replace(
    Files& files) const {
  if (!hooks_.live_sync_for_replace) return std::function<Result<>(Files & files, LeftUndone & undone)>();
  return hooks_.live_sync_for_replace(files);
}

Result<SyncOutcome> SyncService::import_from_file(Files& files, const Path& file, LeftUndone& undone) {
  const auto switches = hold_switch_locks();
  const auto live_sync = TRY(live_sync_for_replace(files));
  std::optional<std::string> id;
  {
    const auto skills = hooks_.lock_skills_write ? hooks_.lock_skills_write() : nullptr;
    id = TRY(import_sql_from_file(database_, file, undone));
  }
  run_post_import_sync(files, "Import", undone, live_sync);
  return SyncOutcome{.success = true, .message = "SQL imported successfully", .backup_id = id.value_or("")};
}

Result<RestoreOutcome> SyncService::restore_backup(Files& files, std::string_view filename,
                                                   LeftUndone& undone) {
  const auto switches = hold_switch_locks();
  const auto live_sync = TRY(live_sync_for_replace(files));
  RestoreOutcome outcome;
  {
    const auto skills = hooks_.lock_skills_write ? hooks_.lock_skills_write() : nullptr;
    outcome.backup_id = TRY(restore_database_from_backup(database_, filename, undone));
  }
  run_post_import_sync(files, "Restore", undone, live_sync);
  return outcome;
}

Result<> SyncService::apply_download(Files& files, std::atomic<std::uint64_t>& quiet, std::string_view db_sql,
                                     std::string_view skills_zip, const std::function<void()>& applied,
                                     std::string_view label, LeftUndone& undone) {
  const auto switches = hold_switch_locks();
  // Quiet until the sync that follows is done too: its steps keep their notes in the settings table as they
  // go, and those writes would upload the data just taken back to where it came from.
  const ChangeSuppression applying(quiet);
  const auto live_sync = TRY(live_sync_for_replace(files));
  TRY(apply_sync_snapshot(*this, db_sql, skills_zip, undone));
  applied();
  run_post_import_sync(files, label, undone, live_sync);
  return {};
}

void SyncService::run_post_import_sync(
    Files& files, std::string_view label, LeftUndone& undone,
    const std::function<Result<>(Files& files, LeftUndone& undone)>& live_sync) {
  // Each step that failed is logged and named to `undone`, as one more thing the replace went
  // on without beside what its steps named themselves (a note or a file that could not follow).
  const auto failed = [label, &undone](std::string_view step, const AppError& error) {
    log::warn("[{}] post-import sync: {}: {}", label, step, error);
    undone.name(warning(Told::PostSyncFailed, {}, fmt::format("{}: {}", step, error.text()), error));
  };
  if (const auto removed = get_setting(database_, kReplaceRemovedServersKey);
      removed && *removed && hooks_.remove_mcp_servers) {
    std::vector<std::string> ids;
    if (const auto parsed = parse_json(**removed)) {
      for (const Json& id : JsonView(*parsed).items()) {
        if (const auto text = JsonView(id).string()) ids.emplace_back(*text);
      }
    }
    if (auto taken = hooks_.remove_mcp_servers(files, ids); !taken) failed("mcp", taken.error());
  }
  if (const auto& sync = live_sync ? live_sync : hooks_.sync_live_config) {
    if (auto synced = sync(files, undone); !synced) failed("live configuration", synced.error());
  }
  if (hooks_.sync_prompts) {
    if (auto synced = hooks_.sync_prompts(files); !synced) failed("prompts", synced.error());
  }
  if (auto priced = apply_model_pricing_sync(database_); !priced) failed("model pricing", priced.error());
  settings_store().reload_settings();
  if (auto config = load_log_config(database_)) {
    apply_log_config(*config);
  } else {
    log::set_max_level(log::Level::Info);
    failed("runtime log level", config.error());
  }
  if (hooks_.clear_usage_cache) hooks_.clear_usage_cache();
  // Every step ran: one that failed would fail the same way at the next start.
  for (const std::string_view key :
       {kReplaceSyncPendingKey, kReplaceRemovedServersKey, kRowsBeforeReplaceKey}) {
    if (auto cleared = delete_setting(database_, key); !cleared)
      failed("the note of the replace", cleared.error());
  }
}

void SyncService::finish_interrupted_post_sync(Files& files) {
  const auto pending = get_setting(database_, kReplaceSyncPendingKey);
  if (!pending || !*pending) return;
  log::warn("The {} that was cut short had replaced the data: the tools' files follow it now", **pending);
  const auto switches = hold_switch_locks();
  // No command asks at the start: the log is all there is of what is left undone.
  LeftUndone unheard;
  run_post_import_sync(files, **pending, unheard);
}

Result<> SyncService::follow_settled_review(Files& files, const SettledReview& settled,
                                            ChangedMeanwhile meanwhile, LeftUndone& undone) {
  std::vector<std::string> failures;
  std::vector<std::string> tools;
  // The tools whose files were left as the user left them: no switch writes the change there either.
  std::vector<AppType> left_as_is;
  if (hooks_.follow_settled) {
    for (const SettledReview::App& app : settled.apps) {
      if (auto followed = hooks_.follow_settled(files, app, meanwhile, undone); !followed) {
        failures.push_back(fmt::format("{}: {}", app_id(app.app), followed.error()));
        tools.emplace_back(app_id(app.app));
      } else if (!*followed) {
        left_as_is.push_back(app.app);
      }
    }
  }
  if (hooks_.switch_provider) {
    for (const auto& [app, id] : settled.switches) {
      if (std::ranges::find(left_as_is, app) != left_as_is.end()) continue;
      if (auto switched = hooks_.switch_provider(files, app, id, undone); !switched) {
        failures.push_back(fmt::format("{}/{}: {}", app_id(app), id, switched.error()));
        tools.emplace_back(app_id(app));
      }
    }
  }
  if (hooks_.project_universal) {
    for (const std::string& id : settled.universal) {
      if (auto projected = hooks_.project_universal(files, id, undone); !projected)
        failures.push_back(fmt::format("universal/{}: {}", id, projected.error()));
    }
  }
  // Every step ran: one that failed would fail the same way at the next start.
  if (auto cleared = delete_setting(database_, kSettleFollowPendingKey); !cleared)
    failures.push_back(fmt::format("the note of the settle: {}", cleared.error()));
  if (!failures.empty())
    return fail_told(Told::ToolsNotSynced, {join(tools, ",")}, "部分 live 配置同步失败: {}",
                     join(failures, "; "));
  return {};
}

void SyncService::finish_interrupted_settle(Files& files) {
  const auto pending = get_setting(database_, kSettleFollowPendingKey);
  if (!pending || !*pending) return;
  log::warn(
      "The settle of an import review that was cut short had changed the data: the tools' files follow it "
      "now");
  const auto switches = hold_switch_locks();
  // No command asks at the start: the log is all there is of what is left undone.
  LeftUndone unheard;
  const auto settled = read_settled_review_note(**pending);
  if (!settled) {
    // Unreadable: the files are brought in line with the data whole, as after an import.
    log::error("{}", settled.error());
    // A note left standing brings the next start here again, to the same whole sync.
    (void)delete_setting(database_, kSettleFollowPendingKey);
    run_post_import_sync(files, "settle_import_review", unheard);
    return;
  }
  // The files may have been changed since the settle, by the user or the tool: where such a change meets
  // the settle's, the file's value stays, as every change the start finishes is laid.
  if (auto followed = follow_settled_review(files, *settled, ChangedMeanwhile::KeepFile, unheard); !followed)
    log::warn("[settle_import_review] {}", followed.error());
}

Result<Json> SyncService::import_review() { return read_import_review(database_); }

Result<Json> SyncService::settle_import_review(Files& files, bool accept, LeftUndone& undone,
                                               const std::optional<ReviewChoice>& take) {
  // The data changes first and the files follow: no switch may read the files back in between.
  const auto switches = hold_switch_locks();
  const Json waiting = TRY(read_import_review(database_));
  // Nothing waits: the tools' files and the data stay as they are, with whatever was changed in them by hand.
  if (!import_review_waits(waiting)) return waiting;
  const Json review = take ? chosen_items(waiting, *take) : waiting;
  if ((accept || take) && hooks_.turn_server_on) {
    // Each server reaches its tools' files as a toggle does, before the review that lists it goes.
    for (const auto& [id, app] : held_mcp_servers(review)) TRY(hooks_.turn_server_on(files, id, app, undone));
  }
  if ((accept || take) && hooks_.take_server) {
    for (const McpServer& server : changed_mcp_servers(review))
      TRY(hooks_.take_server(files, server, undone));
  }
  if ((accept || take) && hooks_.take_prompt) {
    // Each prompt reaches its tool's file as enabling it does, keeping the text written there by hand.
    for (const auto& [app, prompt] : held_prompts(review))
      TRY(hooks_.take_prompt(files, app, prompt, undone));
  }
  const SettledReview settled =
      TRY(quilvane::settle_import_review(database_, accept, take ? &*take : nullptr));
  if (accept || take) {
    for (const std::string& id : held_universal_providers(review, false))
      undone.name(warning(Told::Failed, {},
                          fmt::format("the universal provider {} cannot be read and was left out", id)));
  }
  TRY(follow_settled_review(files, settled, ChangedMeanwhile::Take, undone));
  // A takeover kept across a start while the review held its provider points the files at the proxy again.
  if (hooks_.take_up_takeovers) hooks_.take_up_takeovers(files, undone);
  return read_import_review(database_);
}

}  // namespace quilvane
