// Moving the skill store to another location: each skill's folder moved whole, the tools' entries pointed
// at the new place, and a move that a kill cut short finished at the next start.
#include <algorithm>
#include <map>

#include "base/app_error.h"
#include "base/log.h"
#include "base/record.h"
#include "base/text.h"
#include "base/told.h"
#include "model/tool_traits.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folder_links.h"
#include "settings/settings_store.h"
#include "skills/skill_download.h"
#include "skills/skill_files.h"
#include "skills/skill_refs.h"
#include "skills/skill_service.h"
#include "store/library_store.h"
#include "store/settings_store.h"

namespace quilvane {

namespace {

/// The store may not be the folder a tool reads its skills from.
Result<> refuse_store_in_tools_folder(const Path& destination) {
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (!facet->receives_entries()) continue;
    const Path folder = TRY(facet->skills_dir());
    if (paths_point_to_same_location(folder, destination)) {
      return fail_told(Told::SkillStoreIsToolsFolder, {app_id(facet->app()), path_text(destination)},
                       "Skill 存储目录不能与 {} 的 Skills 目录相同: {}",
                       tool_traits(facet->app()).variant_name, path_text(destination));
    }
  }
  return {};
}

/// Moves one skill's folder: by a rename, or else by a copy built beside and renamed into place, so that a
/// kill never leaves half a copy under the name, after which the old folder is removed (a copy left there is
/// named in `errors`, and the skill has moved all the same). True when it was renamed.
Result<bool> move_skill_folder(Files& files, const Path& from, const Path& to, const Path& destination,
                               const std::string& directory, std::vector<std::string>& errors) {
  if (files.rename_file(from, to)) return true;
  TempFolder fresh = TRY(TempFolder::create_in(destination, temp_copy_prefix(directory)));
  TRY(copy_skill_folder(from, fresh.path()));
  TRY(files.rename_file(fresh.path(), to));
  fresh.release();
  if (auto removed = remove_tree_or_link(from); !removed)
    errors.push_back(fmt::format("{}: {}", directory, removed.error()));
  return false;
}

}  // namespace

/// What a move of the store did, for taking it back or for the tools' entries after it.
struct SkillService::StorageMove {
  std::vector<std::string> moved;
  /// Pi's guarded entries as they were before their skill moved, to be pointed at the new place unchanged.
  std::vector<std::tuple<AppType, std::string, PiTargetState>> repairs;
  /// The skills whose entries stood in the old store itself, and are made anew.
  std::vector<std::pair<AppType, std::string>> fresh_entries;
};

Result<StorageMigrationResult> SkillService::migrate_storage(Files& files, SkillStorageLocation target,
                                                             LeftUndone& undone) {
  std::unique_lock lock(state_lock_);
  StorageMigrationResult result;
  const SkillStorageLocation current = settings_store().get_skill_storage_location();
  if (current == target) return result;
  const Path source = TRY(storage_dir_for(current));
  const Path destination = TRY(storage_dir_for(target));
  TRY(refuse_store_in_tools_folder(destination));
  const std::vector<InstalledSkill> all = TRY(rows());
  // Until the setting names the new place and the tools' entries point there, a kill is finished by the
  // next start, which moves what is left and saves the setting.
  TRY(set_setting(db_, kStorageMoveNote, std::string(enum_name(target))));
  StorageMove move;
  TRY(move_store_folders(files, all, source, destination, move, result));
  if (auto saved = settings_store().set_skill_storage_location(files, target); !saved) {
    // Without the new setting the program would look for every skill in the old place: put them back.
    for (const std::string& directory : move.moved) {
      const Path from = destination / directory;
      const Path back = source / directory;
      // The setting's failure is the answer; a copy this cannot take back stays where the skills were.
      if (!files.rename_file(from, back)) {
        if (copy_skill_folder(from, back)) (void)remove_tree_or_link(from);
      }
    }
    // A note left standing has the next start make the same move again, which the user did not get.
    (void)forget_storage_move();
    return fail(saved.error());
  }
  repoint_tool_entries(files, all, destination, move, result, undone);
  if (auto forgotten = forget_storage_move(); !forgotten)
    result.errors.push_back(fmt::format("skill_storage_note_left: {}", forgotten.error()));
  log::info("Skill 存储迁移完成: {} 迁移, {} 跳过, {} 错误", result.migrated_count, result.skipped_count,
            result.errors.size());
  return result;
}

Result<> SkillService::move_store_folders(Files& files, const std::vector<InstalledSkill>& all,
                                          const Path& source, const Path& destination, StorageMove& move,
                                          StorageMigrationResult& result) {
  std::vector<std::pair<AppType, Path>> guarded_dirs;
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (facet->guarded_entries()) guarded_dirs.emplace_back(facet->app(), TRY(facet->skills_dir()));
  }
  for (const InstalledSkill& row : all) {
    const auto directory = validate_skill_directory(row.directory);
    if (!directory) {
      result.errors.push_back(fmt::format("{}: {}", debug_quoted(row.directory), directory.error()));
      continue;
    }
    const Path from = source / *directory;
    const Path to = destination / *directory;
    if (!files.path_exists(from) || entry_exists(to)) {
      ++result.skipped_count;
      continue;
    }
    std::vector<std::tuple<AppType, std::string, PiTargetState>> remembered;
    for (const auto& [app, folder] : guarded_dirs) {
      if (paths_point_to_same_location(source, folder)) continue;
      auto state = inspect_pi_target(files, from, folder / *directory, *directory);
      if (state && state->kind != PiTargetState::Kind::Absent)
        remembered.emplace_back(app, *directory, *state);
    }
    if (auto moved = move_skill_folder(files, from, to, destination, *directory, result.errors); !moved) {
      result.errors.push_back(fmt::format("{}: {}", *directory, moved.error()));
      continue;
    }
    ++result.migrated_count;
    move.moved.push_back(*directory);
    for (const auto& [app, folder] : guarded_dirs) {
      if (paths_point_to_same_location(source, folder)) move.fresh_entries.emplace_back(app, *directory);
    }
    for (auto& repair : remembered) move.repairs.push_back(std::move(repair));
  }
  return {};
}

void SkillService::repoint_tool_entries(Files& files, const std::vector<InstalledSkill>& all,
                                        const Path& destination, const StorageMove& move,
                                        StorageMigrationResult& result, LeftUndone& undone) {
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (auto synced = sync_app_skills(files, facet->app(), undone); !synced)
      result.errors.push_back(synced.error().text());
  }
  for (const auto& [app, directory, state] : move.repairs) {
    const auto folder = app_skills_dir(app);
    if (!folder) continue;
    if (auto repaired = replace_pi_target_if_unchanged(files, destination / directory, *folder / directory,
                                                       directory, state);
        !repaired) {
      result.errors.push_back(fmt::format("{}: {}", directory, repaired.error()));
    }
  }
  for (const auto& [app, directory] : move.fresh_entries) {
    const auto row = std::find_if(all.begin(), all.end(),
                                  [&](const InstalledSkill& s) { return s.directory == directory; });
    if (auto synced = sync_skill_unlocked(files, *row, app, std::nullopt, undone); !synced) {
      result.errors.push_back(fmt::format("{}: {}", directory, synced.error()));
    }
  }
}

Result<> SkillService::forget_storage_move() {
  auto cleared = delete_setting(db_, kStorageMoveNote);
  if (!cleared) log::warn("删除 Skill 存储迁移记录失败: {}", cleared.error());
  return cleared;
}

void SkillService::finish_interrupted_storage_move(Files& files) {
  const auto note = get_setting(db_, kStorageMoveNote);
  if (!note || !*note) return;
  const std::optional<SkillStorageLocation> target = enum_from_name<SkillStorageLocation>(**note);
  if (!target) {
    log::error("Skill 存储迁移记录无法读取: {}", **note);
    (void)forget_storage_move();
    return;
  }
  log::warn("The move of the skill store to {} was cut short: it is finished now", **note);
  // No command asks at the start: the log is all there is of what is left undone.
  LeftUndone unheard;
  if (settings_store().get_skill_storage_location() != *target) {
    // The move again: what is in the new place already stays there, the rest follows, then the setting.
    if (auto moved = migrate_storage(files, *target, unheard); !moved) {
      log::error("完成中断的 Skill 存储迁移失败: {}", moved.error());
    } else {
      for (const std::string& error : moved->errors) log::warn("Skill 存储迁移: {}", error);
    }
    return;
  }
  // The setting was saved: the tools' entries follow it.
  std::unique_lock lock(state_lock_);
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (auto synced = sync_app_skills(files, facet->app(), unheard); !synced) log::warn("{}", synced.error());
  }
  (void)forget_storage_move();
}

}  // namespace quilvane
