/*
 * Runs the tools' usage importers against the database, as one pass, as a full Codex rebuild or
 * from an endless timer. The pass and the rebuild hold the same mutex for their whole run, so one
 * waits for the other. The timer hands each step to run_blocking, and the step enters the pass
 * only if the settings allow it.
 */
#include "sessions/session_usage_sync.h"

#include <mutex>

#include "base/log.h"
#include "base/thread_name.h"
#include "settings/settings_store.h"
#include "settings/tool_paths.h"
#include "store/backup.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "tools/codex/usage_import.h"
#include "tools/usage_import_facet.h"
#include "usage/cost_backfill.h"
#include "usage/usage_events.h"

namespace quilvane {
namespace {

/// One import at a time: the command, the timer and the Codex rebuild never interleave their cursors.
std::mutex& session_sync_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

SessionSyncResult sync_session_usage_all_tools(Database& database) {
  const std::lock_guard hold(session_sync_lock());
  SessionSyncResult total;
  for (const SessionUsageImporter* importer : session_usage_importers()) {
    auto outcome = importer->import(database);
    if (outcome)
      total.merge(*outcome);
    else
      total.errors.push_back(fmt::format("{} 同步失败: {}", importer->label(), outcome.error()));
  }
  if (total.imported > 0) usage_events::emit_usage_log_recorded();
  return total;
}

Result<SessionSyncResult> rebuild_codex_usage(Database& database) {
  const std::lock_guard hold(session_sync_lock());
  // A failed backup returns here, before any row is deleted.
  TRY(run_database_backup(database));
  {
    // The lock lives only in this block, so it is given up before the importer is handed the same
    // database.
    auto lock = database.lock();
    auto begun = sql::Savepoint::begin(lock.connection(), "reset_codex_usage");
    if (!begun) return fail(AppError::database(fmt::format("开启 Codex 重建事务失败: {}", begun.error())));
    sql::Savepoint savepoint = std::move(*begun);
    TRY(delete_codex_session_usage_rows(lock.connection(), get_codex_config_dir()));
    if (auto released = savepoint.release(); !released)
      return fail(AppError::database(fmt::format("提交 Codex 重建事务失败: {}", released.error())));
  }
  // Comes after the release, so a failed deletion leaves this state as it was.
  reset_codex_sync_state();
  auto result = CodexUsageImporter().import(database);
  // Sent even when the import failed, since the deletion alone has changed the usage rows.
  usage_events::emit_usage_log_recorded();
  return result;
}

SessionSyncResult run_session_usage_step(Database& database, bool backfill) {
  if (backfill) {
    // A failed backfill is only logged; the import below still gets its turn.
    if (auto done = backfill_all_usage_costs(database); !done)
      log::warn("Usage cost startup backfill failed: {}", done.error());
  }
  // Read at every step, so switching it takes effect at the next one without a restart.
  if (!settings_store().get_app_settings().session_auto_sync_enabled) return {};
  return sync_session_usage_all_tools(database);
}

Task<> run_session_usage_timer(Database& database) {
  bool first = true;
  for (;;) {
    const SessionSyncResult result = co_await run_blocking([&database, first] {
      const ThreadNamed upkeep(kUpkeepThread);
      return run_session_usage_step(database, first);
    });
    if (!result.errors.empty()) {
      log::warn("Session usage sync completed with {} error(s)", result.errors.size());
    } else if (result.imported > 0) {
      log::info("Session usage sync: {} imported, {} skipped", result.imported, result.skipped);
    }
    // Cleared whatever the outcome, so the backfill is tried once per run.
    first = false;
    // The pause begins when the step has ended: a step of 5 s puts the starts 65 s apart.
    co_await sleep_for(std::chrono::seconds(60));
  }
}

}  // namespace quilvane
