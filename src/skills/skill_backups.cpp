/*
 * Removes installed skills from the store and the tools' folders, keeping a copy first, and brings
 * such copies back. A backup is one folder with the files under `skill` and the row in
 * `meta.json`, and making one also prunes old ones. Uninstall takes the files away before the row,
 * while restore writes the store's copy, then the row, then the tool's entry. Both hold
 * `state_lock_` exclusively and keep a note in the settings while files and row may disagree, so
 * that work cut short by a kill can be finished at the next start. Lesser failures are logged and
 * gathered in `LeftUndone` instead of ending the work.
 */
#include <algorithm>
#include <ctime>

#include <sys/stat.h>

#include "base/app_error.h"
#include "base/left_undone.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "base/told.h"
#include "platform/files.h"
#include "platform/folder_links.h"
#include "skills/skill_files.h"
#include "skills/skill_service.h"
#include "store/library_store.h"
#include "store/settings_store.h"

namespace quilvane {

namespace {

// Applies to the folders that prune_backups gathers, not to everything in the backups directory,
// which can therefore hold more than 20.
constexpr std::size_t kKeptBackups = 20;

// UTC keeps the stamps in order across time zone and daylight saving changes. A four-digit year
// gives 15 characters, so the buffer of 32 has room to spare.
std::string utc_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &parts);
  return text;
}

std::string error_chain(const AppError& error) { return error.text(); }

}  // namespace

// Makes a fresh folder, fills it and only then prunes. A failure to write removes the new folder
// and is returned, while a failure to prune only lands in `undone`, since the backup itself is
// complete by then.
Result<Path> SkillService::backup_folder(Files& files, const InstalledSkill& skill, const Path& source,
                                         LeftUndone& undone) {
  const Path backups = TRY(backups_dir());
  const std::string base = fmt::format("{}_{}", temp_name_stem(skill.directory), utc_stamp());
  Path folder = backups / base;
  // The stamp counts whole seconds, so a second backup of the same skill within one second finds
  // its name taken: after `base` come `base_1`, `base_2` and so on.
  for (int counter = 1; entry_exists(folder); ++counter)
    folder = backups / fmt::format("{}_{}", base, counter);
  TRY(create_folders(folder));
  // Run on the spot, so that an early return from TRY ends up in `written` and both failures share
  // the one cleanup below.
  const auto written = [&]() -> Result<> {
    // The files go before `meta.json`: a folder whose copy was cut short has no metadata, and
    // list_backups passes over it.
    TRY(copy_skill_folder(source, folder / "skill"));
    // A path on disk may hold any bytes, but JSON text has to be valid UTF-8.
    const SkillBackupMetadata metadata{skill, unix_now(), to_valid_utf8(source.string())};
    const Path meta = folder / "meta.json";
    if (auto saved = files.write_file_atomically(meta, write_json_pretty(to_json(metadata))); !saved) {
      return fail_message("failed to write {}: {}", path_text(meta), saved.error());
    }
    return {};
  }();
  if (!written) {
    // The write's failure is the answer; a half-made backup that stays is one more folder in the list.
    (void)remove_tree_or_link(folder);
    return fail(written.error());
  }
  // The new folder is in place when the counting starts, so 20 older copies of the store's skills
  // and a new one make 21, and the oldest goes.
  prune_backups(files, backups, undone);
  log::info("Skill {} 已在卸载前备份到 {}", skill.name, path_text(folder));
  return folder;
}

// Returns nothing because its callers' work does not depend on it: a failure is logged and named
// in `undone`, and the folders still there are looked at again after the next backup.
void SkillService::prune_backups(Files& files, const Path& backups, LeftUndone& undone) {
  auto entries = list_folder(backups);
  if (!entries) {
    log::warn("清理旧 Skill 备份失败: {}", error_chain(entries.error()));
    undone.name(warning(Told::SkillBackupsNotPruned, {}, error_chain(entries.error())));
    return;
  }
  // A backup of a folder of the user's own (one that stood in a tool's skills folder) is the only copy left
  // of it: pruning keeps it, and counts only the copies of the store's skills.
  const auto store = storage_dir();
  // Goes by the source path noted in the metadata. A folder whose `meta.json` cannot be read
  // yields false, so it counts towards the limit and ages out with the rest.
  const auto users_own = [&](const Path& folder) {
    auto metadata = read_backup_metadata(files, folder);
    return metadata && store && !path_starts_with(Path(metadata->source_path), *store);
  };
  std::vector<std::pair<std::optional<std::int64_t>, Path>> folders;
  for (const Path& entry : *entries) {
    if (is_link(entry) || !is_folder(entry) || users_own(entry)) continue;
    struct stat info{};
    std::optional<std::int64_t> modified;
    // Seconds and nanoseconds become one number, so that folders changed within the same second
    // still sort by age: 5 s and 7 ns give 5000000007. When stat fails the time stays empty.
    if (stat(entry.c_str(), &info) == 0)
      modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    folders.emplace_back(modified, entry);
  }
  // Also keeps the unsigned subtraction in the loop below from wrapping around when there are
  // fewer folders than the limit.
  if (folders.size() <= kKeptBackups) return;
  // A folder without a time counts as older than any.
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    // The two differ here, so at most one is empty. An empty `a` against 5 gives true, and 5
    // against an empty `b` gives false without reading `b`. Equal times fall through to the path,
    // which makes the order definite.
    if (a.first != b.first) return !a.first || (b.first && *a.first < *b.first);
    return a.second < b.second;
  });
  // The oldest stand first: with 23 folders the indexes 0 to 2 are removed and the last 20 stay.
  for (std::size_t i = 0; i < folders.size() - kKeptBackups; ++i) {
    if (auto removed = remove_tree_or_link(folders[i].second); !removed) {
      log::warn("清理旧 Skill 备份失败: {}", error_chain(removed.error()));
      undone.name(warning(Told::SkillBackupsNotPruned, {}, error_chain(removed.error())));
      // The first folder that cannot be removed ends the round, so one call names at most one such
      // failure.
      return;
    }
  }
}

// Chooses what to copy: the store's folder if it is usable, otherwise the first tool's folder of
// that name, in the order of all_skills_facets. Finding none is no error but an empty optional,
// and the uninstall goes on without a backup.
Result<std::optional<Path>> SkillService::create_skill_backup(Files& files, const InstalledSkill& skill,
                                                              const std::optional<Path>& excluded,
                                                              LeftUndone& undone) {
  const std::string directory = TRY(validate_skill_directory(skill.directory));
  const Path store = TRY(storage_dir());
  // `excluded` is the entry that the uninstall leaves in place. A folder that overlaps it, be it
  // through a link, is no source.
  const auto usable = [&](const Path& path) {
    return is_folder(path) && !(excluded && paths_overlap(path, *excluded));
  };
  std::optional<Path> source;
  if (usable(store / directory)) {
    source = store / directory;
  } else {
    for (const SkillsFacet* facet : all_skills_facets()) {
      const auto folder = facet->skills_dir();
      if (folder && usable(*folder / directory)) {
        source = *folder / directory;
        break;
      }
    }
  }
  if (!source) {
    log::warn("Skill {} 卸载前未找到可备份的目录，将跳过备份", directory);
    return std::optional<Path>();
  }
  return std::optional<Path>(TRY(backup_folder(files, skill, *source, undone)));
}

// The id comes from the caller and ends up in a path that delete_backup removes with everything
// below it, so it has to be a single plain name directly under the backups directory.
Result<Path> SkillService::resolve_backup_path(std::string_view backup_id) {
  const auto clean = sanitize_skill_directory_name(std::string(backup_id));
  // `../x`, `a/b`, `a\b`, `c:x` and `name:` are refused here. `clean` adds the names that start
  // with a dot or hold a NUL; its trimmed text is not used, and the id is joined as it was given.
  if (backup_id.find("..") != std::string_view::npos || backup_id.find('/') != std::string_view::npos ||
      backup_id.find('\\') != std::string_view::npos || is_blank(backup_id) || backup_id.ends_with(':') ||
      (backup_id.size() >= 2 && backup_id[1] == ':') || !clean) {
    return fail_told(Told::SkillBackupInvalid, {backup_id}, "Invalid backup id: {}", backup_id);
  }
  return TRY(backups_dir()) / std::string(backup_id);
}

// An unreadable file and one that does not parse are told to the user alike, as an invalid backup;
// only the message tells them apart.
Result<SkillBackupMetadata> SkillService::read_backup_metadata(Files& files, const Path& folder) {
  const Path meta = folder / "meta.json";
  auto text = files.read_text_file(meta);
  const std::string at = path_text(folder);
  if (!text)
    return fail_told(Told::SkillBackupInvalid, {at}, "failed to read {}: {}", path_text(meta), text.error());
  auto parsed = from_json_text<SkillBackupMetadata>(*text);
  if (!parsed) {
    return fail_told(Told::SkillBackupInvalid, {at}, "failed to parse {}: {}", path_text(meta),
                     parsed.error());
  }
  return std::move(*parsed);
}

Result<std::vector<SkillBackupEntry>> SkillService::list_backups(Files& files) {
  const Path backups = TRY(backups_dir());
  std::vector<SkillBackupEntry> list;
  for (const Path& entry : TRY(list_folder(backups))) {
    if (!is_folder(entry)) continue;
    auto metadata = read_backup_metadata(files, entry);
    if (!metadata) {
      log::warn("解析 Skill 备份失败 {}: {}", path_text(entry), metadata.error());
      // One broken backup does not hide the others.
      continue;
    }
    list.push_back({to_valid_utf8(entry.filename().string()), to_valid_utf8(entry.string()),
                    metadata->backup_created_at, metadata->skill, metadata->source_path});
  }
  // Negating the time puts the newest first. The sort is stable, so backups of the same second
  // keep the order in which the folder was listed.
  if (!list.empty()) stable_sort_by(list, [](const SkillBackupEntry& entry) { return -entry.created_at; });
  return list;
}

Result<> SkillService::delete_backup(std::string_view backup_id) {
  const Path folder = TRY(resolve_backup_path(backup_id));
  struct stat info{};
  // lstat does not follow links, so a link under this name is not a directory to the check below
  // and is refused, whatever it points to.
  if (lstat(folder.c_str(), &info) != 0) {
    return fail(AppError::io_context(fmt::format("failed to access {}", path_text(folder)),
                                     {errno, std::generic_category()}));
  }
  if (!S_ISDIR(info.st_mode)) return fail_message("Skill backup is not a directory: {}", path_text(folder));
  if (auto removed = remove_tree_or_link(folder); !removed) {
    return fail_message("failed to delete {}: {}", path_text(folder), removed.error());
  }
  log::info("Skill 备份已删除: {}", path_text(folder));
  return {};
}

// Works in a fixed order: note, inspection of the guarded entries, backup, removal of the entries,
// the store's folder, the row. Errors up to the backup leave files and row as they were; after it,
// a tool's entry that cannot be removed is only reported.
Result<SkillUninstallResult> SkillService::uninstall_skill_everywhere(Files& files, std::string_view id,
                                                                      LeftUndone& undone) {
  std::unique_lock lock(state_lock_);
  const auto row = TRY(get_skill_by_id(db_, id));
  if (!row) return fail_told(Told::SkillNotFound, {id}, "Skill not found: {}", id);
  SkillUninstallResult result;
  // The name is joined into paths that are deleted below. One that does not pass touches no file:
  // only the row goes, and the result says that the cleanup is incomplete.
  const auto directory = validate_skill_directory(row->directory);
  if (!directory) {
    log::warn("Skill {} 的 directory 非法（{}），跳过文件清理，仅删除数据库记录: {}", id, row->directory,
              directory.error());
    result.pi_cleanup_incomplete = true;
    TRY(delete_skill_row(db_, id));
    return result;
  }
  const Path store_path = TRY(storage_dir()) / *directory;
  // The entries and the store's folder go before the row: a kill in between is finished by the next start.
  TRY(set_setting(db_, kUninstallNote, id));
  // Takes the note back on every return below, failures included, because the caller hears of
  // those. Only a process that dies in between leaves it for finish_interrupted_uninstall.
  Rollback forget_note([&] {
    if (auto cleared = delete_setting(db_, kUninstallNote); !cleared) {
      log::warn("Could not remove the note of a skill's uninstall: {}", cleared.error());
      undone.name(warning(Told::SkillNoteLeft, {}, cleared.error()));
    }
  });
  std::optional<Path> preserved;
  // Only collected here and removed after the backup, which may need one of these folders as its
  // source and must know `preserved` first.
  std::vector<std::pair<AppType, Path>> guarded_removals;
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (!facet->guarded_entries()) continue;
    const auto folder = facet->skills_dir();
    if (!folder) {
      log::warn("Skill {} 卸载时无法解析 Pi Skills 目录，跳过 Pi 清理: {}", id, folder.error());
      result.pi_cleanup_incomplete = true;
      continue;
    }
    const Path target = *folder / *directory;
    // Here the tool reads the store's folder itself. It goes with the store's copy further down,
    // not as an entry of its own.
    if (paths_point_to_same_location(target, store_path)) {
      log::debug("Skill {} 的 Pi Skills 目录与 SSOT 相同", id);
      continue;
    }
    if (!entry_exists(target)) continue;
    if (auto state = inspect_pi_target(files, store_path, target, *directory); !state) {
      log::warn("Skill {} 卸载时跳过 Pi 清理，保留 {}: {}", id, path_text(target), state.error());
      preserved = target;
      result.preserved_pi_path = path_text(target);
      result.pi_cleanup_incomplete = true;
    } else {
      guarded_removals.emplace_back(facet->app(), target);
    }
  }
  // Nothing has been removed yet, so a backup that fails ends the uninstall with the skill still
  // whole.
  if (auto backup = TRY(create_skill_backup(files, *row, preserved, undone)))
    result.backup_path = to_valid_utf8(backup->string());
  for (const auto& [app, target] : guarded_removals) {
    // Inspected a second time because the backup ran in between and the entry may have changed
    // since.
    if (auto state = inspect_pi_target(files, store_path, target, *directory); state) {
      if (auto removed = remove_tree_or_link(target); !removed) {
        log::warn("Skill {} 卸载时 Pi 清理失败，将继续卸载: {}", id, removed.error());
        undone.name(warning(Told::SkillEntryLeft, {std::string(app_id(app)), *directory}, removed.error()));
        result.pi_cleanup_incomplete = true;
        // A removal can fail and the entry still be gone, so the path is reported only if
        // something stands there.
        if (entry_exists(target)) result.preserved_pi_path = path_text(target);
      }
    }
  }
  // A tool's own folder of that name that differs from the store's copy is backed up before it goes; a
  // tool whose entry cannot be removed safely keeps it.
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (facet->guarded_entries()) continue;
    if (auto removed = remove_skill_from_app(files, *row, facet->app(), undone, preserved); !removed) {
      log::warn("Skill {} 卸载时未能清理 {}: {}", id, app_id(facet->app()), removed.error());
      undone.name(warning(Told::SkillEntryLeft, {app_id(facet->app()), row->directory}, removed.error()));
    }
  }
  // When the kept entry lies in the store's folder, holds it or leads to it through a link,
  // deleting that folder could take the kept files along.
  if (preserved && paths_overlap(*preserved, store_path)) {
    log::warn("Skill {} 的 SSOT 路径与保留的 Pi 副本重叠，跳过文件删除", id);
  } else if (entry_exists(store_path)) {
    // A failure returns before the row is deleted, so the skill stays listed and can be
    // uninstalled again.
    TRY(remove_tree_or_link(store_path));
  }
  TRY(delete_skill_row(db_, id));
  log::info("Skill {} 卸载成功{}", row->name,
            result.backup_path ? fmt::format(", backup: {}", *result.backup_path) : "");
  return result;
}

// Runs the whole uninstall again rather than resuming it. That works because each step accepts
// what is already gone: missing entries are passed over, and a backup without a source is skipped.
void SkillService::finish_interrupted_uninstall(Files& files) {
  const auto note = get_setting(db_, kUninstallNote);
  if (!note || !*note) return;
  // No command asks at the start: the log is all there is of what is left undone.
  LeftUndone unheard;
  const auto row = get_skill_by_id(db_, **note);
  // The outer test is for a failed query, the inner one for a missing row. Without a row the kill
  // came after the last step, and only the note is left to remove.
  if (row && *row) {
    if (auto finished = uninstall_skill_everywhere(files, **note, unheard); !finished) {
      log::error("Could not finish the uninstall of skill {} that was cut short: {}", **note,
                 finished.error());
    } else {
      log::warn("The uninstall of skill {} was cut short at the last exit and is finished now", **note);
    }
  }
  // A note left standing brings the next start here again, and the row is gone by then.
  (void)delete_setting(db_, kUninstallNote);
}

// The list is read before the uninstall takes `state_lock_`. The uninstall looks the row up again
// by id under the lock, so a skill removed in between ends as not found.
Result<SkillUninstallResult> SkillService::uninstall_by_directory(Files& files, std::string_view directory,
                                                                  LeftUndone& undone) {
  for (const InstalledSkill& skill : TRY(list_installed_skills())) {
    if (equals_ignore_case(skill.directory, directory))
      return uninstall_skill_everywhere(files, skill.id, undone);
  }
  return fail_told(Told::SkillNotFound, {directory}, "未找到已安装的 Skill: {}", directory);
}

// Refuses anything that is already there, then writes the store's copy, the note, the row and the
// tool's entry in turn. Failures after the copy undo what was done, so the backup can be restored
// again.
Result<InstalledSkill> SkillService::restore_backup(Files& files, std::string_view backup_id, AppType app,
                                                    LeftUndone& undone) {
  std::unique_lock lock(state_lock_);
  const Path folder = TRY(resolve_backup_path(backup_id));
  const SkillBackupMetadata metadata = TRY(read_backup_metadata(files, folder));
  if (!files.path_exists(folder / "skill" / "SKILL.md")) {
    return fail_told(Told::SkillBackupInvalid, {path_text(folder)},
                     "Skill backup is invalid or missing SKILL.md: {}", path_text(folder));
  }
  for (const InstalledSkill& row : TRY(rows())) {
    // `Foo` and `foo` count as the same directory, as they would be on a file system that ignores
    // case.
    if (row.id == metadata.skill.id || equals_ignore_case(row.directory, metadata.skill.directory)) {
      return fail_told(Told::SkillExists, {metadata.skill.directory},
                       "Skill already exists, please uninstall the current one first: {}",
                       metadata.skill.directory);
    }
  }
  const std::string directory = TRY(validate_skill_directory(metadata.skill.directory));
  const Path target = TRY(storage_dir()) / directory;
  // A folder without a row blocks the restore too. This also means that the removals of `target`
  // below only ever delete what this call has copied.
  if (entry_exists(target))
    return fail_told(Told::SkillExists, {directory}, "Restore target already exists: {}", path_text(target));
  InstalledSkill record = metadata.skill;
  record.installed_at = unix_now();
  record.updated_at = 0;
  // On for the tool the user restores it from alone.
  record.apps = {};
  skills_facet(app).set_in(record.apps, true);
  TRY(copy_skill_folder(folder / "skill", target));
  // If the hash cannot be computed, the one recorded in the backup stays.
  if (auto hash = compute_content_hash(files, target)) record.content_hash = *hash;
  // The row says on for every tool before their entries are there: a kill in between is finished by the
  // next start, for each of them.
  std::string noted;
  // Joins the ids of the enabled tools with commas, so two of them would read `a,b`. Here
  // `record.apps` has just `app` switched on.
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (!facet->enabled_in(record.apps)) continue;
    if (!noted.empty()) noted += ',';
    noted += app_id(facet->app());
  }
  TRY(set_setting(db_, kToggleNote, noted));
  Rollback forget_note([&] {
    if (auto cleared = delete_setting(db_, kToggleNote); !cleared) {
      log::warn("删除 Skill 开关记录失败: {}", cleared.error());
      undone.name(warning(Told::SkillNoteLeft, {}, cleared.error()));
    }
  });
  // On the ways out below, the failure is the answer; the undo that cannot finish leaves a copy without
  // its row, which the tools' lists show as not managed.
  if (auto saved = save_skill(db_, record); !saved) {
    (void)remove_tree_or_link(target);
    return fail(saved.error());
  }
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (!facet->enabled_in(record.apps)) continue;
    // The entry needs the store's copy and the row in place. If it fails, the undo runs the other
    // way: entries, row, store's copy.
    if (auto synced = sync_skill_to_app(files, record, facet->app(), undone); !synced) {
      for (const SkillsFacet* undo : all_skills_facets())
        (void)remove_skill_from_app(files, record, undo->app(), undone);
      (void)delete_skill_row(db_, record.id);
      (void)remove_tree_or_link(target);
      return fail(synced.error());
    }
  }
  log::info("Skill {} 已从备份恢复到 {}", record.name, path_text(target));
  return record;
}

}  // namespace quilvane
