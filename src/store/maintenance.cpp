/*
 * Makes a database backup when the newest one is too old, then clears old log rows and gives freed
 * pages back. The backup step runs by itself through run_backup_age_check, or first within
 * run_periodic_maintenance, where its failure ends the run before any clean-up. A failed clean-up
 * is logged and the next one still runs. The backup step takes the lock on the backup files before
 * the lock on the database.
 */
#include "store/maintenance.h"

#include <filesystem>

#include "base/log.h"
#include "store/backup.h"
#include "store/usage_history.h"

namespace quilvane {

namespace {

constexpr std::uint64_t kStreamCheckRetainDays = 7;
constexpr std::uint64_t kRequestLogRetainDays = 30;
constexpr std::uint32_t kDefaultRetainCount = 10;

/// The last change of the newest backup file, whatever its name; nothing when there is none.
std::optional<std::filesystem::file_time_type> newest_backup_time(const Path& folder, bool& listed) {
  // `error` belongs to the walk through the folder and ends the loop, while `unreadable` below
  // costs only the one file. `listed` tells whether the folder could be opened; if the walk breaks
  // off later, the newest time found so far still counts.
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  listed = !error;
  std::optional<std::filesystem::file_time_type> newest;
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    // The match is exact, so a file ending in .DB isn't counted.
    if (entries->path().extension() != ".db") continue;
    std::error_code unreadable;
    const auto time = entries->last_write_time(unreadable);
    if (unreadable) continue;
    if (!newest || time > *newest) newest = time;
  }
  return newest;
}

Result<> backup_when_due(Database& database, std::uint32_t interval_hours,
                         std::chrono::system_clock::time_point now) {
  // Held until the new file is written, so the age check and the backup form one step for whoever
  // else takes this lock.
  const auto files = lock_backup_files();
  const Path folder = backup_folder(database.config_dir());
  bool due = false;
  std::error_code unreadable;
  const bool exists = std::filesystem::exists(folder, unreadable);
  // A folder that can't be checked is an error; one that is simply missing means that a backup is
  // due.
  if (unreadable) return fail(AppError::io(folder, unreadable));
  if (!exists) {
    due = true;
  } else {
    bool listed = false;
    const auto newest = newest_backup_time(folder, listed);
    if (!listed || !newest) {
      due = true;
    } else {
      // File times run on a clock of their own, so the time is converted to the system clock and
      // its tick before it is compared with `now`.
      const auto newest_time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
          std::chrono::file_clock::to_sys(*newest));
      // With an interval of 24 hours, a backup exactly 24 hours old isn't due yet, but one a
      // second older is. A file time later than `now` isn't due either.
      due = newest_time <= now && now - newest_time > std::chrono::hours(interval_hours);
    }
    if (due)
      log::info("Periodic backup: latest backup is older than {} hours, creating new backup", interval_hours);
  }
  if (!due) return {};
  const std::uint32_t retain =
      database.hooks().backup_retain_count ? database.hooks().backup_retain_count() : kDefaultRetainCount;
  // Taken only once a backup is known to be due, so the checks above don't hold up other users of
  // the database.
  Database::Lock lock = database.lock();
  TRY(create_backup_file(lock.connection(), database.config_dir(), retain));
  return {};
}

}  // namespace

Result<> run_backup_age_check(Database& database, std::uint32_t backup_interval_hours,
                              std::chrono::system_clock::time_point now) {
  if (backup_interval_hours == 0) return {};
  return backup_when_due(database, backup_interval_hours, now);
}

Result<> run_periodic_maintenance(Database& database, std::uint32_t backup_interval_hours,
                                  std::chrono::system_clock::time_point now) {
  TRY(run_backup_age_check(database, backup_interval_hours, now));

  std::uint64_t removed = 0;
  if (auto pruned = prune_stream_check_logs(database, kStreamCheckRetainDays)) {
    removed += *pruned;
  } else {
    log::warn("Periodic stream_check_logs cleanup failed: {}", pruned.error());
  }
  if (auto rolled = rollup_and_prune(database, kRequestLogRetainDays)) {
    removed += *rolled;
  } else {
    log::warn("Periodic rollup_and_prune failed: {}", rolled.error());
  }
  // Only deleted rows leave free pages behind, so without any the vacuum is skipped. SQLite's
  // incremental_vacuum has an effect only in a database whose auto_vacuum mode is incremental.
  if (removed > 0) {
    Database::Lock lock = database.lock();
    if (auto vacuumed = lock->execute_batch("PRAGMA incremental_vacuum;"); !vacuumed) {
      log::warn("Periodic incremental vacuum failed: {}", vacuumed.error());
    }
  }
  return {};
}

}  // namespace quilvane
