#include "live/codex/codex_history_unify.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "formats/toml_document.h"
#include "live/codex/codex_history_rewrite.h"
#include "live/codex/codex_live_files.h"
#include "platform/json_files.h"
#include "settings/app_directory.h"
#include "settings/settings_store.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace quilvane {
namespace {

CodexHistoryMigrationReport skipped(std::string_view status) {
  return CodexHistoryMigrationReport{{}, std::string(status), 0, 0};
}

CodexUnifyRestoreReport restore_skipped(std::string_view reason) {
  return CodexUnifyRestoreReport{0, 0, std::string(reason)};
}

bool selects_unified_provider(std::string_view config) {
  auto document = toml::Document::parse(config);
  if (!document) return false;
  const auto provider = document->get_string({"model_provider"});
  return provider && trim(*provider) == kCodexUnifiedBucket;
}

/// Which conversations the backups of this directory saw in the official bucket: from the session copies,
/// and from the database copies.
struct Ledger {
  CodexIdSet session_ids;
  CodexIdSet state_ids;
};

void read_session_copies(Files& files, const Path& folder, CodexIdSet& ids) {
  for (const Path& file : collect_codex_jsonl_files(folder, 10)) {
    auto text = files.read_text_file(file, kDataFileLimit);
    if (!text) {
      log::debug("Failed to read unify backup file {}", file);
      continue;
    }
    for (std::string_view line : split(*text, "\n")) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!is_session_meta_candidate(line)) continue;
      auto value = parse_json(line);
      if (!value) continue;
      const JsonView view(*value);
      const auto id = view["payload"]["id"].string();
      if (view["type"] == "session_meta" && view["payload"]["model_provider"] == kCodexOfficialBucket && id)
        ids.emplace(*id);
    }
  }
}

void read_state_copies(const Path& folder, CodexIdSet& ids) {
  for (const Path& file : collect_sqlite_files(folder)) {
    auto opened = sql::Connection::open("file:" + percent_encode(path_text(file), "/") + "?mode=ro");
    if (!opened) {
      log::debug("Failed to open unify backup state DB {}: {}", file, opened.error());
      continue;
    }
    sql::Connection& connection = *opened;
    if (table_exists(connection, "threads").value_or(false) != true ||
        has_column(connection, "threads", "model_provider").value_or(false) != true)
      continue;
    auto statement = connection.prepare("SELECT id FROM threads WHERE model_provider = ?1");
    if (!statement) continue;
    statement->bind(1, kCodexOfficialBucket);
    while (statement->step().value_or(false)) {
      if (auto id = statement->text(0)) ids.insert(std::move(*id));
    }
  }
}

Ledger read_unify_backup_ledger(Files& files, const Path& root, std::string_view identity) {
  Ledger ledger;
  std::error_code error;
  std::filesystem::directory_iterator runs(root, error);
  if (error) return ledger;
  for (const auto& run : runs) {
    std::error_code entry_error;
    if (!run.is_directory(entry_error) || !unify_backup_matches_dir(files, run.path(), identity)) continue;
    read_session_copies(files, run.path() / "jsonl", ledger.session_ids);
    read_state_copies(run.path() / "state", ledger.state_ids);
  }
  return ledger;
}

}  // namespace

std::mutex& codex_history_migration_lock() {
  static std::mutex lock;
  return lock;
}

Path create_codex_migration_backup_dir(std::string_view operation) {
  return get_app_config_dir() / "backups" / operation / format_local_time(now(), "%Y%m%d_%H%M%S");
}

Path codex_unify_backup_root() { return get_app_config_dir() / "backups" / kCodexUnifyBackupFolder; }

std::string canonical_path_text(const Path& path) {
  std::error_code error;
  const Path canonical = std::filesystem::canonical(path, error);
  return path_text(error ? path : canonical);
}

Result<> write_unify_backup_meta(Files& files, const Path& run_dir, std::string_view identity) {
  if (!is_folder(run_dir)) return {};
  return files.write_file_atomically(run_dir / "meta.json",
                                     write_json_pretty(JsonObject{{"codexConfigDir", identity}}));
}

bool unify_backup_matches_dir(Files& files, const Path& run_dir, std::string_view identity) {
  auto text = files.read_text_file(run_dir / "meta.json");
  if (!text) return true;
  auto meta = parse_json(*text);
  if (!meta) return true;
  const auto owner = JsonView(*meta)["codexConfigDir"].string();
  return !owner || *owner == identity;
}

Result<CodexHistoryMigrationReport> run_codex_history_unify_migration(Files& files) {
  SettingsStore& store = settings_store();
  if (!store.get_unify_codex_session_history()) return skipped("unify_toggle_off");
  if (store.get_app_settings().unify_codex_migrate_existing != true)
    return skipped("stock_migration_not_requested");
  std::lock_guard hold(codex_history_migration_lock());

  const Path codex_dir = get_codex_config_dir();
  const std::string identity = canonical_path_text(codex_dir);
  const auto migrations = store.get_app_settings().local_migrations;
  if (migrations && migrations->codex_official_history_unify_v1 &&
      migrations->codex_official_history_unify_v1->codex_config_dir == identity)
    return skipped("already_migrated");
  if (!selects_unified_provider(read_codex_config_text(files).value_or("")))
    return skipped("live_not_unified");

  const CodexIdSet sources{std::string(kCodexOfficialBucket)};
  const Path run_dir = create_codex_migration_backup_dir(kCodexUnifyBackupFolder);
  const std::uint64_t moved = TRY(migrate_codex_session_files(files, codex_dir, sources, run_dir));
  const std::uint64_t rows = TRY(migrate_codex_state_db_providers(files, codex_dir, sources, run_dir));
  TRY(write_unify_backup_meta(files, run_dir, identity));
  const bool recorded = TRY(store.record_codex_official_history_unify_migration(
      files, CodexOfficialHistoryUnifyMigration{format_rfc3339(now()), std::string(kCodexUnifiedBucket),
                                                moved, rows, identity}));
  CodexHistoryMigrationReport report{{std::string(kCodexOfficialBucket)}, std::nullopt, moved, rows};
  if (!recorded) report.status = "toggle_disabled_during_migration";
  return report;
}

Result<CodexUnifyRestoreReport> run_codex_history_unify_restore(Files& files) {
  std::lock_guard hold(codex_history_migration_lock());
  if (settings_store().get_unify_codex_session_history()) return restore_skipped("unify_toggle_on");

  const std::string config = read_codex_config_text(files).value_or("");
  const Path codex_dir = get_codex_config_dir();
  const std::string identity = canonical_path_text(codex_dir);
  const Path run_dir = create_codex_migration_backup_dir(kCodexUnifyRestoreBackupFolder);
  const Ledger ledger = read_unify_backup_ledger(files, codex_unify_backup_root(), identity);
  if (ledger.session_ids.empty() && ledger.state_ids.empty()) return restore_skipped("no_backup_ledger");

  CodexUnifyRestoreReport report;
  report.restored_jsonl_files =
      TRY(restore_codex_session_files(files, codex_dir, ledger.session_ids, run_dir));
  report.restored_state_rows =
      TRY(restore_codex_state_db_providers(files, codex_dir, config, ledger.state_ids, run_dir));
  if (report.restored_jsonl_files == 0 && report.restored_state_rows == 0)
    report.skipped_reason = "nothing_to_restore";
  return report;
}

bool codex_unify_backup_exists(Files& files) {
  const std::string identity = canonical_path_text(get_codex_config_dir());
  std::error_code error;
  std::filesystem::directory_iterator runs(codex_unify_backup_root(), error);
  if (error) return false;
  for (const auto& run : runs) {
    std::error_code entry_error;
    if (run.is_directory(entry_error) && unify_backup_matches_dir(files, run.path(), identity)) return true;
  }
  return false;
}

}  // namespace quilvane
