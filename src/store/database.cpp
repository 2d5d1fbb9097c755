#include "store/database.h"

#include <algorithm>
#include <chrono>

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/async.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "base/time.h"
#include "platform/files.h"
#include "store/backup.h"
#include "store/usage_history.h"

namespace quilvane {
namespace {

/// The file and, through it, SQLite's journals are for the owner only.
Result<bool> prepare_database_file(const Path& path) {
  const bool is_new = !path_exists(path);
  if (path.has_parent_path()) TRY(create_folders(path.parent_path()));
  if (is_new) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(AppError::io(path, std::error_code(errno, std::generic_category())));
    ::close(fd);
  } else if (::chmod(path.c_str(), 0600) != 0) {
    log::warn("Could not restrict {} to its owner: {}", path_text(path), std::strerror(errno));
  }
  return is_new;
}

template <class T>
Result<T> in_context(Result<T> result, std::string_view context) {
  if (!result) return fail(AppError::database(fmt::format("{}{}", context, result.error().detail())));
  return result;
}

}  // namespace

bool is_sync_table(std::string_view table) {
  return is_one_of(ascii_lower(table), {"providers", "provider_endpoints", "mcp_servers", "prompts", "skills",
                                        "skill_repos", "settings", "proxy_config", "profiles"});
}

Database::Database(Path config_dir, Path path, sql::Connection connection, StoreHooks hooks)
    : config_dir_(std::move(config_dir)),
      path_(std::move(path)),
      connection_(std::move(connection)),
      hooks_(std::move(hooks)) {
  connection_.set_commit_hook([this] {
    reach_write_step(WriteStep::Commit, path_);
    if (!quiet_commit_) generation_.fetch_add(1, std::memory_order_acq_rel);
  });
}

Database::~Database() {
  {
    const std::scoped_lock hold(queue_mutex_);
    stopping_ = true;
  }
  queue_ready_.notify_all();
  if (writer_.joinable()) writer_.join();
}

namespace {

/// Rows a batch takes at most before it is written without waiting for more.
constexpr std::size_t kFullBatch = 256;

}  // namespace

void Database::defer(std::unique_ptr<DeferredWrite> write) {
  bool wake = false;
  {
    const std::scoped_lock hold(queue_mutex_);
    queue_.push_back(std::move(write));
    ++handed_over_;
    if (!writer_.joinable())
      writer_ = std::thread([this] {
        prepare_thread();
        run_writer();
      });
    // A writer that gathers a batch takes this write with it when its wait ends; waking it for every one
    // only has it take the lock from the next caller.
    wake = !gathering_ || queue_.size() >= kFullBatch;
  }
  if (wake) queue_ready_.notify_one();
}

void Database::flush_deferred() {
  std::unique_lock hold(queue_mutex_);
  if (!writer_.joinable() || writer_.get_id() == std::this_thread::get_id()) return;
  const std::uint64_t target = handed_over_;
  if (done_ >= target) return;
  ++flushes_waiting_;
  queue_ready_.notify_one();  // a writer gathering a batch writes it now
  queue_written_.wait(hold, [&] { return done_ >= target; });
  --flushes_waiting_;
}

void Database::run_writer() {
  pthread_setname_np(pthread_self(), kWriterThread);
  using Clock = std::chrono::steady_clock;
  // Under load (a commit ended a moment ago) a batch waits a few milliseconds for more rows, so that many
  // requests share one synced commit; a lone row, a flush or the end is written at once.
  constexpr auto kLoaded = std::chrono::milliseconds(50);
  constexpr auto kGather = std::chrono::milliseconds(4);
  Clock::time_point last_commit{};
  std::unique_lock hold(queue_mutex_);
  // When the held writes were last tried: they are tried again once the interval has passed, and at once
  // when fresh writes went in meanwhile, since then there is room again.
  Clock::time_point last_try{};
  bool try_now = false;
  while (true) {
    const auto ready = [&] { return !queue_.empty() || stopping_; };
    if (held_.empty())
      queue_ready_.wait(hold, ready);
    else if (!try_now)
      queue_ready_.wait_until(hold, last_try + retry_interval_, ready);
    const bool due = !held_.empty() && (stopping_ || try_now || Clock::now() >= last_try + retry_interval_);
    try_now = false;
    if (queue_.empty() && !due) {
      if (stopping_) return;  // All is written.
      continue;
    }
    if (!queue_.empty() && !stopping_ && Clock::now() - last_commit < kLoaded) {
      gathering_ = true;
      queue_ready_.wait_for(hold, kGather,
                            [&] { return stopping_ || flushes_waiting_ > 0 || queue_.size() >= kFullBatch; });
      gathering_ = false;
    }
    std::vector<std::unique_ptr<DeferredWrite>> fresh = std::exchange(queue_, {});
    std::vector<std::unique_ptr<DeferredWrite>> retried;
    if (due) retried = std::exchange(held_, {});
    const bool last = stopping_;
    hold.unlock();
    std::vector<std::unique_ptr<DeferredWrite>> kept = write_batch(retried, fresh);
    last_commit = Clock::now();
    hold.lock();
    done_ += fresh.size();
    if (due) last_try = Clock::now();
    // Every fresh write went in (none was moved out to be held) while older ones wait: try those now.
    const bool fresh_went_in =
        !fresh.empty() && std::ranges::all_of(fresh, [](const auto& write) { return write != nullptr; });
    const bool held_before = !held_.empty() || due;
    hold_locked(std::move(kept), std::exchange(last_hold_reason_, {}));
    if (!held_before && !held_.empty()) last_try = Clock::now();
    try_now = fresh_went_in && !due && !held_.empty();
    queue_written_.notify_all();
    if (last && queue_.empty()) {
      if (!held_.empty())
        log::error("{} usage rows could not be written before exit and are lost: {}", held_.size(),
                   held_status_.error.value_or(""));
      return;
    }
  }
}

void Database::hold_locked(std::vector<std::unique_ptr<DeferredWrite>> kept, std::string error) {
  const bool was_holding = held_status_.held > 0;
  for (auto& write : kept) {
    if (held_.size() < HeldWrites::kLimit) {
      held_.push_back(std::move(write));
    } else {
      if (held_status_.lost == 0 || held_status_.lost % 1000 == 0)
        log::error("The store is full and {} usage rows wait in memory: further rows are lost",
                   HeldWrites::kLimit);
      ++held_status_.lost;
    }
  }
  held_status_.held = held_.size();
  if (held_.empty()) {
    if (was_holding) log::info("The store has room again: the rows held in memory are written");
    held_status_.error.reset();
    held_status_.since.reset();
    return;
  }
  if (!error.empty()) held_status_.error = std::move(error);
  if (!was_holding) {
    held_status_.since = now_unix_seconds();
    log::warn("Writing usage failed for want of space, holding {} rows in memory until there is room: {}",
              held_.size(), held_status_.error.value_or(""));
  }
}

HeldWrites Database::held_writes() const {
  const std::scoped_lock hold(queue_mutex_);
  return held_status_;
}

void Database::set_retry_interval(std::chrono::milliseconds interval) {
  {
    const std::scoped_lock hold(queue_mutex_);
    retry_interval_ = interval;
  }
  queue_ready_.notify_all();
}

std::vector<std::unique_ptr<DeferredWrite>> Database::write_batch(
    std::vector<std::unique_ptr<DeferredWrite>>& held, std::vector<std::unique_ptr<DeferredWrite>>& fresh) {
  // What was held has been prepared already: its time and id stay those of its request.
  for (auto& write : fresh) write->prepare(*this);
  std::vector<DeferredWrite*> batch;
  for (auto& write : held) batch.push_back(write.get());
  for (auto& write : fresh) batch.push_back(write.get());
  std::string reason;
  {
    Lock locked = lock();
    sql::Connection& connection = locked.connection();
    const auto write_all = [&] {
      for (DeferredWrite* write : batch) {
        write->write(connection);
        if (write->wants_another_try()) reason = connection.error_text();
      }
    };
    quiet_commit_ = true;
    // BEGIN IMMEDIATE takes the write lock at once, so that the commit cannot fail for want of it. Both are
    // prepared once, as every batch of the proxy's rows runs them.
    bool in_transaction = static_cast<bool>(connection.execute("BEGIN IMMEDIATE"));
    write_all();
    if (in_transaction) {
      if (auto committed = connection.execute("COMMIT"); !committed) {
        log::warn("Writing {} deferred rows in one transaction failed, writing them one by one: {}",
                  batch.size(), committed.error().detail());
        // The rows are written again one by one below, each in a transaction of its own.
        (void)connection.execute_batch("ROLLBACK");
        reason.clear();
        write_all();
      }
    }
    quiet_commit_ = false;
  }
  for (DeferredWrite* write : batch) write->written();
  std::vector<std::unique_ptr<DeferredWrite>> kept;
  for (auto* list : {&held, &fresh})
    for (auto& write : *list)
      if (write->wants_another_try()) kept.push_back(std::move(write));
  last_hold_reason_ = std::move(reason);
  return kept;
}

Result<std::unique_ptr<Database>> Database::open(const Path& config_dir, StoreHooks hooks) {
  const Path path = config_dir / kDatabaseFile;
  const bool is_new = TRY(prepare_database_file(path));
  sql::Connection connection = TRY(sql::Connection::open(path));
  // A newer program's file is left exactly as it is: not even the tables are touched.
  if (const std::int32_t stored = TRY(get_user_version(connection)); stored > kSchemaVersion) {
    return fail(database_too_new_error(stored));
  }
  TRY(connection.execute_batch("PRAGMA foreign_keys = ON;"));
  if (is_new) TRY(connection.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"));
  // The rollback journal stays beside the database between commits, its header zeroed, rather than being
  // created and deleted (and its folder synced) for every commit.
  TRY(connection.execute_batch("PRAGMA journal_mode = PERSIST;"));
  if (hooks.synced_table_changed) {
    connection.set_change_hook([notify = hooks.synced_table_changed](std::string_view table) {
      if (is_sync_table(table)) notify(table);
    });
  }
  std::unique_ptr<Database> database(new Database(config_dir, path, std::move(connection), std::move(hooks)));

  std::int32_t version = 0;
  {
    Lock lock = database->lock();
    // Before anything writes, so that no trigger an older import let in runs again.
    TRY(drop_triggers_and_views(lock.connection()));
    TRY(create_tables(lock.connection()));
    version = TRY(get_user_version(lock.connection()));
  }
  if (version > 0 && version < kSchemaVersion) {
    log::info("Creating pre-migration database backup (v{} → v{})", version, kSchemaVersion);
    if (auto backup = run_database_backup(*database); !backup) {
      log::warn("Pre-migration backup failed, continuing migration: {}", backup.error());
    }
  }
  {
    Lock lock = database->lock();
    TRY(apply_schema_migrations(lock.connection(), database->hooks_.migrations));
  }
  if (auto vacuum = database->ensure_incremental_auto_vacuum(); !vacuum) {
    log::warn("Failed to ensure incremental auto-vacuum: {}", vacuum.error());
  }
  if (database->hooks_.apply_model_pricing_file) {
    // The built-in rows go back only together with the user's file, which deletes some of them again.
    if (auto synced = database->hooks_.apply_model_pricing_file(*database); !synced) {
      log::warn("Failed to sync local model pricing file: {}", synced.error());
    }
  } else {
    Lock lock = database->lock();
    TRY(refresh_model_pricing_seed(lock.connection()));
  }
  if (auto pruned = prune_stream_check_logs(*database, 7); !pruned) {
    log::warn("Startup stream_check_logs cleanup failed: {}", pruned.error());
  }
  if (auto rolled = rollup_and_prune(*database, 30); !rolled) {
    log::warn("Startup rollup_and_prune failed: {}", rolled.error());
  }
  {
    Lock lock = database->lock();
    if (auto vacuumed = lock->execute_batch("PRAGMA incremental_vacuum;"); !vacuumed) {
      log::warn("Startup incremental vacuum failed: {}", vacuumed.error().detail());
    }
  }
  return database;
}

Result<int> read_auto_vacuum_mode(sql::Connection& connection) {
  const auto mode =
      TRY(in_context(connection.query_integer("PRAGMA auto_vacuum;"), "读取 auto_vacuum 失败: "));
  return static_cast<int>(mode.value_or(0));
}

Result<bool> has_user_tables(sql::Connection& connection) {
  const auto count = TRY(
      in_context(connection.query_integer(
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
                 "读取表数量失败: "));
  return count.value_or(0) > 0;
}

Result<bool> enable_incremental_auto_vacuum(sql::Connection& connection) {
  if (TRY(read_auto_vacuum_mode(connection)) == 2) return false;
  const bool has_tables = TRY(has_user_tables(connection));
  TRY(in_context(connection.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"), "设置 auto_vacuum 失败: "));
  if (!has_tables) return false;
  TRY(in_context(connection.execute_batch("VACUUM;"), "执行 VACUUM 失败: "));
  TRY(in_context(connection.execute_batch("PRAGMA foreign_keys = ON;"), "恢复 foreign_keys 失败: "));
  return true;
}

Result<bool> Database::ensure_incremental_auto_vacuum() {
  int mode = 0;
  bool has_tables = false;
  {
    Lock held = lock();
    mode = TRY(read_auto_vacuum_mode(held.connection()));
    if (mode == 2) return false;
    has_tables = TRY(has_user_tables(held.connection()));
  }
  if (has_tables) {
    log::info("Detected auto_vacuum={}, rebuilding database to enable incremental vacuum", mode);
    TRY(run_database_backup(*this));
  }
  Lock held = lock();
  const bool rebuilt = TRY(enable_incremental_auto_vacuum(held.connection()));
  if (rebuilt) {
    log::info("Incremental auto-vacuum enabled after database rebuild");
  } else {
    log::info("Incremental auto-vacuum configured for new database");
  }
  return rebuilt;
}

Result<DatabaseVersionCheck> check_database_version(const Path& database_file) {
  if (!path_exists(database_file)) return DatabaseVersionCheck{};
  sql::Connection connection = TRY(sql::Connection::open(database_file));
  const std::int32_t version = TRY(get_user_version(connection));
  return DatabaseVersionCheck{version > kSchemaVersion, version};
}

void push_unique_path(std::vector<Path>& paths, Path path) {
  if (std::ranges::find(paths, path) == paths.end()) paths.push_back(std::move(path));
}

InitErrorPayload database_too_new_payload(const Path& database_file, std::int32_t version) {
  return {
      path_text(database_file),
      fmt::format("数据库版本过新（{}），当前应用仅支持 {}，请升级应用后再尝试。", version, kSchemaVersion),
      "db_version_too_new", version, kSchemaVersion};
}

}  // namespace quilvane
