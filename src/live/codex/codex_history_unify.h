// The official-history unify migration: while the unified Codex history is on, the conversations of the
// official login (bucket "openai") move to the shared bucket "custom", once per Codex directory and only when
// the user asked for it; the restore moves exactly those back, learning from the backups which they were.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "platform/write_plan.h"

namespace quilvane {

inline constexpr std::string_view kCodexUnifyBackupFolder = "codex-official-history-unify-v1";
inline constexpr std::string_view kCodexUnifyRestoreBackupFolder = "codex-official-history-unify-restore-v1";

/// What a history migration did; with a status, why it did not finish normally.
struct CodexHistoryMigrationReport {
  std::vector<std::string> source_ids;
  std::optional<std::string> status;
  std::uint64_t files = 0;
  std::uint64_t rows = 0;
};

struct CodexUnifyRestoreReport {
  std::uint64_t restored_jsonl_files = 0;
  std::uint64_t restored_state_rows = 0;
  std::optional<std::string> skipped_reason;

  static constexpr auto fields =
      record("CodexUnifyRestoreReport",
             required("restoredJsonlFiles", &CodexUnifyRestoreReport::restored_jsonl_files),
             required("restoredStateRows", &CodexUnifyRestoreReport::restored_state_rows),
             optional("skippedReason", &CodexUnifyRestoreReport::skipped_reason).omit_none());
};

Result<CodexHistoryMigrationReport> run_codex_history_unify_migration(Files& files);
Result<CodexUnifyRestoreReport> run_codex_history_unify_restore(Files& files);
bool codex_unify_backup_exists(Files& files);

/// Held by the migration and the restore, so that the two never overlap.
std::mutex& codex_history_migration_lock();
/// A run folder named by the local time, inside `backups/<operation>`; not created here.
Path create_codex_migration_backup_dir(std::string_view operation);
Path codex_unify_backup_root();
Result<> write_unify_backup_meta(Files& files, const Path& run_dir, std::string_view identity);
/// A run folder without a readable `meta.json` belongs to every Codex directory.
bool unify_backup_matches_dir(Files& files, const Path& run_dir, std::string_view identity);
/// The directory's canonical form as text, or the path as given when it cannot be resolved.
std::string canonical_path_text(const Path& path);

}  // namespace quilvane
