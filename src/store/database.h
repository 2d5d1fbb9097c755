// The one database of the program: a SQLite connection behind a lock, opened, created, migrated and kept in
// shape at start, and the one thread that writes what need not be written before its caller goes on.
//
// The writer (`Database::defer`) takes the proxy's usage rows and provider health, as many to a transaction
// as have come meanwhile. Under load (a commit ended less than 50 ms ago) a batch waits up to 4 ms for more,
// unless a reader is waiting for it, and a write handed over meanwhile does not wake it unless it fills the
// batch; the rollback journal stays beside the database between commits (`journal_mode = PERSIST`). Readers
// of those rows take `lock_flushed()`, which waits for what is still on its way; a Quit writes it all. A
// write that finds the disk full is not lost: the writer holds such writes in memory (`HeldWrites`, up to
// 10,000, counting any beyond), writes them again every 5 seconds and at once when a new one goes in, and the
// Usage screen says that usage is not being recorded until they are in (`get_usage_recording_status`).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/record.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace quilvane {

inline constexpr std::string_view kDatabaseFile = "quilvane.db";

class Database;

/// What the store asks of the folders above it. `app/` fills these in; each may stay empty.
struct StoreHooks {
  /// A row of a synchronised table changed. Called while the lock is held: must not block.
  std::function<void(std::string_view table)> synced_table_changed;
  /// Applies the user's own price file after the built-in prices, putting those back in the same step.
  std::function<Result<>(Database&)> apply_model_pricing_file;
  /// Fills in the costs of request rows that have none, on the locked connection.
  std::function<Result<>(sql::Connection&)> backfill_usage_costs;
  /// Usage data changed; the front end may want to reload.
  std::function<void()> usage_log_recorded;
  /// How many backups to keep; 10 when unset.
  std::function<std::uint32_t()> backup_retain_count;
  MigrationHooks migrations;
};

/// Whether a table's rows are uploaded by the sync workers.
bool is_sync_table(std::string_view table);

/// A write that need not be in the file before its caller goes on: a request's usage row, a provider's
/// health. The database's writer runs these in order, as many to a transaction as have come meanwhile, so
/// that a burst costs one commit and no caller waits for one.
class DeferredWrite {
 public:
  virtual ~DeferredWrite() = default;
  /// Reads what the write needs (taking the lock itself), on the writer's thread before the transaction.
  virtual void prepare(Database&) {}
  /// Inside the batch's transaction. Logs its own failure; the batch goes on. Runs once more, on its own,
  /// when the batch's commit fails.
  virtual void write(sql::Connection& connection) = 0;
  /// After the commit, without the lock.
  virtual void written() {}
  /// Whether the last `write` failed for want of space (a full disk) and would rather be held in memory and
  /// written again once there is room, than be lost. Asked after the batch.
  virtual bool wants_another_try() const { return false; }
};

/// The writes that a full disk has kept out of the file, held in memory until they go in.
struct HeldWrites {
  /// Held at most; one more is lost, and counted.
  static constexpr std::size_t kLimit = 10000;

  std::size_t held = 0;
  /// Since the program started: writes that found the store full.
  std::uint64_t lost = 0;
  /// SQLite's text of the last failure, while writes are held.
  std::optional<std::string> error;
  /// Unix seconds when the writes now held began to be held.
  std::optional<std::int64_t> since;
};

class Database {
 public:
  /// Opens `quilvane.db` in `config_dir`, creating it and its folder when missing, and brings it up to date:
  /// tables, a backup before migrations, migrations, auto-vacuum, built-in prices, the price file, clean-ups.
  static Result<std::unique_ptr<Database>> open(const Path& config_dir, StoreHooks hooks = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  /// Writes what is still deferred.
  ~Database();

  /// The connection, for as long as the guard lives. The lock is not re-entrant.
  class Lock {
   public:
    sql::Connection& connection() { return *connection_; }
    sql::Connection* operator->() { return connection_; }

   private:
    friend class Database;
    Lock(std::mutex& mutex, sql::Connection& connection) : hold_(mutex), connection_(&connection) {}
    std::unique_lock<std::mutex> hold_;
    sql::Connection* connection_;
  };
  Lock lock() { return Lock(mutex_, connection_); }
  /// The connection once every deferred write handed over so far is in: for reading what they write.
  Lock lock_flushed() {
    flush_deferred();
    return lock();
  }

  /// Returns at once; the writer thread starts with the first.
  void defer(std::unique_ptr<DeferredWrite> write);
  /// Blocks until every deferred write handed over so far is committed (or has failed). Must not be called
  /// with the lock held; does nothing on the writer's own thread.
  void flush_deferred();
  /// What the writer holds because the disk was full. It tries again every `retry_interval` (5 s unless a
  /// test sets another), at once when a new write went in, and when the program ends.
  HeldWrites held_writes() const;
  void set_retry_interval(std::chrono::milliseconds interval);

  /// Goes up with every committed transaction but the writer's: what was read at one value still holds
  /// while it stays. For caches of settings and providers.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  /// The whole content was copied over from another database (an import or a restore), which SQLite commits
  /// without the commit hook: readers must read again.
  void note_content_replaced() { generation_.fetch_add(1, std::memory_order_acq_rel); }

  const Path& path() const { return path_; }
  const Path& config_dir() const { return config_dir_; }
  const StoreHooks& hooks() const { return hooks_; }

  /// Rebuilds an older file in incremental auto-vacuum mode after backing it up. True when it rebuilt.
  Result<bool> ensure_incremental_auto_vacuum();

 private:
  Database(Path config_dir, Path path, sql::Connection connection, StoreHooks hooks);
  void run_writer();
  /// Writes the held writes and then the fresh ones (which are prepared first); answers those to hold.
  std::vector<std::unique_ptr<DeferredWrite>> write_batch(std::vector<std::unique_ptr<DeferredWrite>>& held,
                                                          std::vector<std::unique_ptr<DeferredWrite>>& fresh);
  /// Adds what the last batch kept back to the held writes, within the limit. The queue's lock is held.
  void hold_locked(std::vector<std::unique_ptr<DeferredWrite>> kept, std::string error);

  std::mutex mutex_;
  Path config_dir_;
  Path path_;
  sql::Connection connection_;
  StoreHooks hooks_;
  std::atomic<std::uint64_t> generation_{0};
  /// Set while the writer commits, under the lock, so that its commits leave the generation alone.
  bool quiet_commit_ = false;

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::condition_variable queue_written_;
  std::vector<std::unique_ptr<DeferredWrite>> queue_;
  std::uint64_t handed_over_ = 0;
  std::uint64_t done_ = 0;
  int flushes_waiting_ = 0;
  bool stopping_ = false;
  /// Set while the writer gathers a batch: a write handed over then does not wake it, unless it fills one.
  bool gathering_ = false;
  std::vector<std::unique_ptr<DeferredWrite>> held_;
  HeldWrites held_status_;
  std::chrono::milliseconds retry_interval_{5000};
  /// The writer's own: SQLite's text for the last write its batch kept back.
  std::string last_hold_reason_;
  std::thread writer_;
};

struct DatabaseVersionCheck {
  bool too_new = false;
  std::int32_t version = 0;
};

/// Reads the stored version without changing the file; a missing file is (false, 0) and stays missing.
Result<DatabaseVersionCheck> check_database_version(const Path& database_file);

/// What start-up leaves for the front end when it cannot open the database.
struct InitErrorPayload {
  std::string path;
  std::string error;
  std::optional<std::string> kind;
  std::optional<std::int32_t> db_version;
  std::optional<std::int32_t> supported_version;

  static constexpr auto fields = record(
      "InitErrorPayload", required("path", &InitErrorPayload::path),
      required("error", &InitErrorPayload::error), optional("kind", &InitErrorPayload::kind).omit_none(),
      optional("db_version", &InitErrorPayload::db_version).omit_none(),
      optional("supported_version", &InitErrorPayload::supported_version).omit_none());
};

/// The record for a database written by a newer program (`kind` "db_version_too_new").
InitErrorPayload database_too_new_payload(const Path& database_file, std::int32_t version);

/// Appends `path` unless an equal one is listed already: candidate places of another tool's database. (A
/// leading "~" is turned into the home folder by `expand_tilde`.)
void push_unique_path(std::vector<Path>& paths, Path path);

/// 0 none, 1 full, 2 incremental.
Result<int> read_auto_vacuum_mode(sql::Connection& connection);
Result<bool> has_user_tables(sql::Connection& connection);
/// Switches to incremental auto-vacuum, rebuilding a file that has tables. True when it rebuilt.
Result<bool> enable_incremental_auto_vacuum(sql::Connection& connection);

}  // namespace quilvane
