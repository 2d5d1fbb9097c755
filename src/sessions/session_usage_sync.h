// Importing usage from every tool's session logs: one run at a time, by the command or the timer.
#pragma once

#include "base/async.h"
#include "usage/session_import.h"

namespace quilvane {

class Database;

/// Runs every tool's importer in turn; one importer's failure is a line of the errors. Emits
/// "usage-log-recorded" once when anything was imported. Waits while another run is going.
SessionSyncResult sync_session_usage_all_tools(Database& database);

/// Backs the database up, removes every Codex session row, rollup, ledger entry and cursor, and imports the
/// Codex rollouts again from their first lines. Waits while an import is going.
Result<SessionSyncResult> rebuild_codex_usage(Database& database);

/// The timer's step: the cost backfill first when asked, then the import while `sessionAutoSyncEnabled` is
/// on.
SessionSyncResult run_session_usage_step(Database& database, bool backfill);

/// One step at start-up with the backfill, then one every 60 seconds; never ends.
Task<> run_session_usage_timer(Database& database);

}  // namespace quilvane
