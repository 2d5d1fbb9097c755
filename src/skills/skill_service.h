// The skill service: one copy of each managed skill in the skill store, made visible to each tool through an
// entry of the same name in the tool's skills folder, installed from repositories or ZIP files, backed up
// before anything of it is removed, updated and moved. A folder of the user's own that stands where an entry
// goes is never lost: it is left alone, or backed up first.
//
// An entry is a link to the store's copy, or a copy where the setting asks for one, where links fail or where
// a real folder stands. One class over files of one job each: where things are, the tools' entries and the
// lists (`skill_service.cpp`), installing (`skill_install.cpp`), updates (`skill_updates.cpp`), moving the
// store (`skill_store_move.cpp`), the skills the tools hold already (`skill_adoption.cpp`) and the backups
// (`skill_backups.cpp`); archives are unpacked by `skills/skill_archive.h`.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/left_undone.h"
#include "base/result.h"
#include "model/skill.h"
#include "platform/write_plan.h"
#include "settings/app_settings.h"
#include "skills/skill_records.h"
#include "store/database.h"
#include "tools/skills_facet.h"

namespace quilvane {

/// What an entry in Pi's folder was found to be.
struct PiTargetState {
  enum class Kind { Absent, LinkedToStore, SameContent } kind = Kind::Absent;
  Path link_target;
  std::string fingerprint;
};

class SkillService {
 public:
  static constexpr std::string_view kStateKey = "service";

  explicit SkillService(Database& db) : db_(db) {}
  ~SkillService() { stop_.request_stop(); }

  /// Guards no data: held shared to read the store, the rows and the tools' folders, exclusively to change
  /// them.
  std::shared_mutex& state_lock() { return state_lock_; }

  // ---- Where things are
  Result<Path> storage_dir();
  Result<Path> storage_dir_for(SkillStorageLocation location);
  Result<Path> app_skills_dir(AppType app);
  Result<Path> backups_dir();
  bool skill_exists_in_app(std::string_view directory, AppType app);

  // ---- Tools' entries
  /// `owned_fingerprint`: the content that counts as the store's own in a tool's real folder (the store
  /// copy's by default; the old copy's during an update).
  Result<> sync_skill_to_app(Files& files, const InstalledSkill& skill, AppType app, LeftUndone& undone,
                             const std::optional<std::string>& owned_fingerprint = std::nullopt);
  Result<> remove_skill_from_app(Files& files, const InstalledSkill& skill, AppType app, LeftUndone& undone,
                                 const std::optional<Path>& kept = std::nullopt);
  /// The tool's folder in line with the rows; nothing for a tool whose entries are made one at a time.
  Result<> sync_app_skills(Files& files, AppType app, LeftUndone& undone);
  Result<> sync_app_skills_locked(Files& files, AppType app, LeftUndone& undone);
  Result<> set_skill_app_enabled(Files& files, std::string_view id, AppType app, bool enabled,
                                 LeftUndone& undone);
  /// At start: a toggle that a kill cut short between the tool's folder and the row is finished by bringing
  /// that tool's folder in line with the rows.
  void finish_interrupted_toggle(Files& files);
  /// At start: an uninstall that a kill cut short is finished, so that no row says on for an entry that went.
  void finish_interrupted_uninstall(Files& files);

  // ---- Repositories and lists
  Result<std::vector<SkillRepo>> repos();
  Result<> add_repo(const SkillRepo& repo);
  Result<> remove_repo(std::string_view owner, std::string_view name);
  /// Never fails: a repository that cannot be fetched is logged and left out, and named in `failed` when
  /// given.
  std::vector<DiscoverableSkill> discover_available(const std::vector<SkillRepo>& repos,
                                                    std::vector<std::string>* failed = nullptr);
  Result<std::vector<SkillListing>> list_skills();
  Result<std::vector<InstalledSkill>> list_installed_skills();

  // ---- Installing
  Result<InstalledSkill> install_from_repo(Files& files, const DiscoverableSkill& skill, AppType app,
                                           LeftUndone& undone);
  Result<> install_discovered_skill_for_app(Files& files, AppType app, std::string_view directory,
                                            LeftUndone& undone);
  Result<std::vector<InstalledSkill>> install_from_zip(Files& files, const Path& zip, AppType app,
                                                       LeftUndone& undone);

  // ---- Uninstalling and backups
  Result<SkillUninstallResult> uninstall_skill_everywhere(Files& files, std::string_view id,
                                                          LeftUndone& undone);
  Result<SkillUninstallResult> uninstall_by_directory(Files& files, std::string_view directory,
                                                      LeftUndone& undone);
  /// The store's copy (or, without one, a tool's); nothing when there is none.
  Result<std::optional<Path>> create_skill_backup(Files& files, const InstalledSkill& skill,
                                                  const std::optional<Path>& excluded, LeftUndone& undone);
  /// A backup of exactly this folder.
  Result<Path> backup_folder(Files& files, const InstalledSkill& skill, const Path& source,
                             LeftUndone& undone);
  Result<std::vector<SkillBackupEntry>> list_backups(Files& files);
  Result<> delete_backup(std::string_view backup_id);
  Result<InstalledSkill> restore_backup(Files& files, std::string_view backup_id, AppType app,
                                        LeftUndone& undone);

  // ---- Skills the tools hold already
  Result<std::vector<UnmanagedSkill>> scan_unmanaged(Files& files);
  Result<std::vector<InstalledSkill>> import_from_apps(Files& files,
                                                       const std::vector<ImportSkillSelection>& selections);

  // ---- Updates
  Result<std::vector<SkillUpdateInfo>> check_updates(Files& files);
  Result<InstalledSkill> update_skill(Files& files, std::string_view id, LeftUndone& undone);

  // ---- Moving the store, and the start-up migration of an older schema
  Result<StorageMigrationResult> migrate_storage(Files& files, SkillStorageLocation target,
                                                 LeftUndone& undone);
  Result<std::size_t> migrate_from_snapshot(Files& files);
  /// At start: a move of the store that a kill cut short is finished, so that the setting names the place
  /// that holds the skills and the tools' entries point there.
  void finish_interrupted_storage_move(Files& files);
  /// The start-up step: runs the migration when one is pending and keeps its result for the front end.
  void run_startup_migration(Files& files);
  std::optional<SkillsMigrationResult> take_migration_result();

  Result<SkillsShSearchResult> search_directory(std::string_view query, std::uint64_t limit,
                                                std::uint64_t offset);

  // ---- Pi's guarded entries
  Result<PiTargetState> inspect_pi_target(Files& files, const Path& store_skill, const Path& target,
                                          std::string_view directory);
  Result<> replace_pi_target_if_unchanged(Files& files, const Path& store_skill, const Path& target,
                                          std::string_view directory, const PiTargetState& expected);

 private:
  /// Names the tool whose folder a toggle or an install is changing while it changes it.
  static constexpr std::string_view kToggleNote = "skill_toggle_in_progress";
  /// Names the skill an uninstall is removing while it removes it.
  static constexpr std::string_view kUninstallNote = "skill_uninstall_in_progress";
  /// Names the place a move of the store is moving the skills to while it moves them.
  static constexpr std::string_view kStorageMoveNote = "skill_storage_move_in_progress";
  /// Removes the note of a move.
  Result<> forget_storage_move();
  struct StorageMove;
  /// Moves each skill's folder of the store from `source` to `destination`, into `move` and `result`.
  Result<> move_store_folders(Files& files, const std::vector<InstalledSkill>& all, const Path& source,
                              const Path& destination, StorageMove& move, StorageMigrationResult& result);
  /// Points the tools' entries at the skills in their new place.
  void repoint_tool_entries(Files& files, const std::vector<InstalledSkill>& all, const Path& destination,
                            const StorageMove& move, StorageMigrationResult& result, LeftUndone& undone);
  Result<> sync_skill_unlocked(Files& files, const InstalledSkill& skill, AppType app,
                               const std::optional<std::string>& owned_fingerprint, LeftUndone& undone);
  /// A real folder at `target` whose content is not the store's own is backed up before it is replaced or
  /// removed. A plain file there is refused.
  Result<> protect_real_folder(Files& files, const InstalledSkill& skill, const Path& target,
                               const Path& store_skill, const std::optional<std::string>& owned_fingerprint,
                               LeftUndone& undone);
  Result<> save_and_sync_skill(Files& files, const InstalledSkill& skill, AppType app, LeftUndone& undone);
  Result<> guard_pi_target(Files& files, const Path& source, std::string_view install_name, AppType app);
  Result<std::optional<InstalledSkill>> check_directory_conflict(Files& files, const DiscoverableSkill& skill,
                                                                 std::string_view install_name, AppType app,
                                                                 LeftUndone& undone);
  Result<Path> distinct_app_dir(const Path& store, AppType app);
  Result<Path> resolve_backup_path(std::string_view backup_id);
  Result<SkillBackupMetadata> read_backup_metadata(Files& files, const Path& folder);
  void prune_backups(Files& files, const Path& backups, LeftUndone& undone);
  Result<std::vector<InstalledSkill>> rows();

  Database& db_;
  std::shared_mutex state_lock_;
  std::stop_source stop_;
  std::mutex result_mutex_;
  std::optional<SkillsMigrationResult> migration_result_;
};

/// The skill's folder in an unpacked repository: the direct path, else a folder of its last name up to four
/// levels down, else the root when it holds a `SKILL.md`.
std::optional<Path> locate_skill_dir(const Path& root, std::string_view directory);

}  // namespace quilvane
