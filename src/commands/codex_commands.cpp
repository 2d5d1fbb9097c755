/*
 * Adds two async Codex history commands to the table, a backup check and a restore. The restore
 * runs through with_thread_files and logs the outcome before it answers with the report.
 */
#include "base/log.h"
#include "commands/command_groups.h"
#include "live/codex/codex_history_unify.h"
#include "platform/thread_files.h"

namespace quilvane {
namespace {

Result<CodexUnifyRestoreReport> restore_codex_unified_history() {
  CodexUnifyRestoreReport report = TRY(with_thread_files(run_codex_history_unify_restore));
  // A skip still answers as a success, with the reason in the report.
  if (report.skipped_reason) {
    log::debug("○ Codex official history restore skipped: {}", *report.skipped_reason);
  } else {
    log::info("✓ Codex official history restored from backups: jsonl_files={}, state_rows={}",
              report.restored_jsonl_files, report.restored_state_rows);
  }
  return report;
}

}  // namespace

void register_codex_commands(CommandTable& table) {
  table.async("has_codex_unify_history_backup", &codex_unify_backup_exists);
  table.async("restore_codex_unified_history", &restore_codex_unified_history);
}

}  // namespace quilvane
