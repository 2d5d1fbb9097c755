/*
 * Keeps skills in one store folder and brings each tool's own skills folder in line with it, by
 * link or by copy, as the database rows say. Switching one skill and reconciling a whole tool both
 * go through sync_skill_unlocked and remove_skill_from_app, which look at what stands at the
 * target before replacing or deleting it. A note in the database is written before entries change
 * and deleted afterwards, so that finish_interrupted_toggle can pick up a broken run. The outer
 * methods take state_lock_, the inner ones rely on their caller. The listing methods combine
 * database rows with skills fetched from repositories.
 */
#include "skills/skill_service.h"

#include <algorithm>
#include <future>

#include <fmt/ranges.h>

#include "base/app_error.h"
#include "base/left_undone.h"
#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "base/told.h"
#include "model/tool_traits.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/folder_links.h"
#include "settings/app_directory.h"
#include "settings/settings_store.h"
#include "skills/skill_download.h"
#include "skills/skill_files.h"
#include "skills/skill_refs.h"
#include "store/library_store.h"
#include "store/settings_store.h"

namespace quilvane {

namespace {

std::string_view variant(AppType app) { return tool_traits(app).variant_name; }

// The sort is stable, so items whose names differ only in case keep the order they arrived in.
void sort_by_lower_name(auto& items) {
  if (items.empty()) return;
  stable_sort_by(items, [](const auto& item) { return to_lower(item.name); });
}

}  // namespace

// ---- Where things are

Result<Path> SkillService::storage_dir_for(SkillStorageLocation location) {
  const Path folder = location == SkillStorageLocation::Unified ? get_home_dir() / ".agents" / "skills"
                                                                : get_app_config_dir() / "skills";
  TRY(create_folders(folder));
  return folder;
}

// The setting is read at each call, so a path from an earlier call may no longer be the store once
// the location has changed.
Result<Path> SkillService::storage_dir() {
  return storage_dir_for(settings_store().get_skill_storage_location());
}

Result<Path> SkillService::app_skills_dir(AppType app) { return skills_facet(app).skills_dir(); }

Result<Path> SkillService::distinct_app_dir(const Path& store, AppType app) {
  const Path folder = TRY(app_skills_dir(app));
  // Syncing deletes or replaces the tool's entry and then links or copies from the store. If both
  // were one folder, that entry would be the source itself and the skill would be lost.
  if (paths_point_to_same_location(store, folder)) {
    return fail_told(Told::SkillStoreIsToolsFolder, {app_id(app), path_text(store)},
                     "Skill 存储目录不能与 {} 的 Skills 目录相同: {}", variant(app), path_text(store));
  }
  return folder;
}

Result<Path> SkillService::backups_dir() {
  const Path folder = get_app_config_dir() / "skill-backups";
  TRY(create_folders(folder));
  return folder;
}

bool SkillService::skill_exists_in_app(std::string_view directory, AppType app) {
  // The name is checked before it is joined to a path. A refused name and a tool whose folder
  // cannot be determined both count as not present.
  if (!validate_skill_directory(directory)) return false;
  const auto folder = app_skills_dir(app);
  return folder && is_folder(*folder / std::string(directory));
}

// The map's keys can be dropped because each skill carries its id itself.
Result<std::vector<InstalledSkill>> SkillService::rows() {
  std::vector<InstalledSkill> list;
  for (auto& [id, skill] : TRY(get_all_installed_skills(db_))) list.push_back(skill);
  return list;
}

// ---- Pi's guarded entries

Result<PiTargetState> SkillService::inspect_pi_target(Files& files, const Path& store_skill,
                                                      const Path& target, std::string_view directory) {
  // Decides whether an entry may be replaced or deleted. It may when nothing is there, when it is
  // a link that resolves to the store's copy, or when it is a folder with the same fingerprint.
  // Everything else is an error, and that includes a file, a link elsewhere and a folder that
  // cannot be read.
  if (!entry_exists(target)) return PiTargetState{};
  if (is_link(target)) {
    Path link = TRY(read_link(target));
    // A relative link counts from the folder that holds it, not from the process's working
    // directory.
    if (link.is_relative()) link = target.parent_path() / link;
    std::error_code a;
    std::error_code b;
    const Path resolved = std::filesystem::canonical(link, a);
    const Path store = std::filesystem::canonical(store_skill, b);
    // canonical fails on a path that does not exist, so a link is recognised only while the
    // store's copy still stands. Delete the tool's entry before the store folder, not after.
    if (!a && !b && resolved == store) return PiTargetState{PiTargetState::Kind::LinkedToStore, link, {}};
  } else if (is_folder(target)) {
    const auto mine = skill_dir_fingerprint(files, target);
    const auto store = skill_dir_fingerprint(files, store_skill);
    if (mine && store && *mine == *store) return PiTargetState{PiTargetState::Kind::SameContent, {}, *mine};
  }
  return fail_told(Told::SkillDiffersInTool, {directory},
                   "Pi 中已存在同名但内容不同的 Skill，拒绝覆盖或删除: {}", directory);
}

Result<> SkillService::replace_pi_target_if_unchanged(Files& files, const Path& store_skill,
                                                      const Path& target, std::string_view directory,
                                                      const PiTargetState& expected) {
  // Acts on a state that inspect_pi_target recorded earlier and looks again just before writing,
  // since the entry may have changed in between. Each case needs both the recorded kind and the
  // same kind on disk; an expected state of any other kind ends in the refusal.
  if (!is_folder(store_skill))
    return fail_told(Told::SkillSourceMissing, {directory}, "Skill 不存在于 SSOT: {}", directory);
  if (expected.kind == PiTargetState::Kind::SameContent && !is_link(target) && is_folder(target)) {
    const auto now = skill_dir_fingerprint(files, target);
    if (now && *now == expected.fingerprint)
      return copy_skill_dir_atomic(files, store_skill, target, directory);
  }
  if (expected.kind == PiTargetState::Kind::LinkedToStore && is_link(target)) {
    auto link = read_link(target);
    if (link) {
      Path joined = link->is_relative() ? target.parent_path() / *link : *link;
      // Both sides are the joined link text, compared without touching the disk. The old target
      // may therefore be gone, and the link can be moved to a store_skill in another place.
      if (joined.lexically_normal() == expected.link_target.lexically_normal()) {
        TRY(remove_tree_or_link(target));
        return create_dir_symlink(store_skill, target);
      }
    }
  }
  return fail_told(Told::SkillChangedMeanwhile, {directory},
                   "Pi 中的 Skill 已在操作期间发生变化，拒绝覆盖: {}", directory);
}

// ---- Tools' entries

Result<> SkillService::protect_real_folder(Files& files, const InstalledSkill& skill, const Path& target,
                                           const Path& store_skill,
                                           const std::optional<std::string>& owned_fingerprint,
                                           LeftUndone& undone) {
  // Called before an entry is replaced or deleted. A link holds no content of its own, so only a
  // real folder can need a backup.
  if (!entry_exists(target) || is_link(target)) return {};
  if (!is_folder(target)) {
    return fail_told(Told::FileInTheWay, {path_text(target)},
                     "A file stands where the skill's folder would go, and is left alone: {}",
                     path_text(target));
  }
  std::optional<std::string> owned = owned_fingerprint;
  // The caller's fingerprint, when given, stands for what was last placed there. Otherwise the
  // store's present copy is the measure, and a failed reading becomes an empty string.
  if (!owned && is_folder(store_skill)) owned = skill_dir_fingerprint(files, store_skill).value_or("");
  const auto mine = skill_dir_fingerprint(files, target);
  // Only a proven match skips the backup. If a fingerprint is missing, or the store has no copy to
  // compare with, the folder is backed up, and a failed backup stops the caller before it deletes
  // anything.
  if (mine && owned && *mine == *owned) return {};
  const Path backup = TRY(backup_folder(files, skill, target, undone));
  log::info("Skill {} 的同名目录 {} 与 SSOT 不同，已先备份到 {}", skill.directory, path_text(target),
            path_text(backup));
  return {};
}

Result<> SkillService::sync_skill_to_app(Files& files, const InstalledSkill& skill, AppType app,
                                         LeftUndone& undone,
                                         const std::optional<std::string>& owned_fingerprint) {
  return sync_skill_unlocked(files, skill, app, owned_fingerprint, undone);
}

// Takes no lock: set_skill_app_enabled already holds state_lock_ when it calls this. It does not
// look at the skill's flags either, so the caller decides whether the skill belongs in the tool.
Result<> SkillService::sync_skill_unlocked(Files& files, const InstalledSkill& skill, AppType app,
                                           const std::optional<std::string>& owned_fingerprint,
                                           LeftUndone& undone) {
  const SkillsFacet& facet = skills_facet(app);
  if (!facet.receives_entries()) return {};
  const std::string directory = TRY(validate_skill_directory(skill.directory));
  const Path store = TRY(storage_dir());
  const Path store_skill = store / directory;
  // The source is checked before the target is touched. With an empty or half-removed store
  // folder, the steps below would replace a working copy with nothing useful.
  if (!is_folder(store_skill))
    return fail_told(Told::SkillSourceMissing, {directory}, "Skill 不存在于 SSOT: {}", directory);
  if (!files.is_file(store_skill / "SKILL.md")) {
    return fail_told(Told::SkillSourceMissing, {directory},
                     "Skill 源目录缺少 SKILL.md，拒绝同步以避免覆盖目标目录: {}", path_text(store_skill));
  }
  const Path folder = TRY(distinct_app_dir(store, app));
  TRY(create_folders(folder));
  const Path target = folder / directory;
  // The two kinds of tool differ here: a guarded one refuses an entry that is not the store's, any
  // other gets a backup and goes on. After this point the target's content is also in the store or
  // in a backup.
  if (facet.guarded_entries() && entry_exists(target))
    TRY(inspect_pi_target(files, store_skill, target, directory));
  if (!facet.guarded_entries())
    TRY(protect_real_folder(files, skill, target, store_skill, owned_fingerprint, undone));

  const auto copy = [&]() -> Result<> {
    TRY(copy_skill_dir_atomic(files, store_skill, target, directory));
    log::debug("Skill {} 已通过复制同步到 {}", directory, variant(app));
    return {};
  };
  switch (settings_store().get_skill_sync_method()) {
    case SkillSyncMethod::Copy: return copy();
    // A chosen link has no fallback: if it cannot be created, the error goes to the caller. Only
    // Auto turns to copying.
    case SkillSyncMethod::Symlink:
      TRY(remove_tree_or_link(target));
      TRY(create_dir_symlink(store_skill, target));
      log::debug("Skill {} 已通过 symlink 同步到 {}", directory, variant(app));
      return {};
    case SkillSyncMethod::Auto: break;
  }
  // A real folder in a tool is never turned into a link.
  if (entry_exists(target) && !is_link(target)) return copy();
  // An existing link is made anew even if it already points to the store, which also repairs one
  // that is broken or leads elsewhere.
  if (is_link(target)) TRY(remove_tree_or_link(target));
  if (auto linked = create_dir_symlink(store_skill, target); !linked) {
    log::warn("Symlink 创建失败，将回退到文件复制: {} -> {}. 错误: {}", path_text(store_skill),
              path_text(target), linked.error());
    return copy();
  }
  log::debug("Skill {} 已通过 symlink 同步到 {}", directory, variant(app));
  return {};
}

Result<> SkillService::remove_skill_from_app(Files& files, const InstalledSkill& skill, AppType app,
                                             LeftUndone& undone, const std::optional<Path>& kept) {
  const SkillsFacet& facet = skills_facet(app);
  if (!facet.receives_entries()) return {};
  const std::string directory = TRY(validate_skill_directory(skill.directory));
  const Path store = TRY(storage_dir());
  const Path folder = TRY(distinct_app_dir(store, app));
  const Path target = folder / directory;
  // Two tools can reach the same place on disk. Deleting this entry would then take the copy the
  // caller wants to keep, so an overlap counts as done.
  if (kept && paths_overlap(target, *kept)) {
    log::debug("Skill {} 的 {} 路径与保留的 Pi 副本相同，跳过删除", directory, app_id(app));
    return {};
  }
  // An entry that is already gone is a success, so a removal can be repeated after an
  // interruption.
  if (!entry_exists(target)) return {};
  if (facet.guarded_entries()) {
    TRY(inspect_pi_target(files, store / directory, target, directory));
  } else {
    // No owned fingerprint is known here, so the folder is measured against the store's present
    // copy.
    TRY(protect_real_folder(files, skill, target, store / directory, std::nullopt, undone));
  }
  TRY(remove_tree_or_link(target));
  log::debug("Skill {} 已从 {} 删除", directory, app_id(app));
  return {};
}

// Works in two passes: the first clears entries that should not be there, the second places each
// enabled skill. Guarded tools are left out, so their entries change only through calls for a
// single skill.
Result<> SkillService::sync_app_skills(Files& files, AppType app, LeftUndone& undone) {
  const SkillsFacet& facet = skills_facet(app);
  if (!facet.receives_entries() || facet.guarded_entries()) return {};
  // An entry may be replaced on the way: a kill in the middle is finished by the next start. A note that
  // names this tool among others (the start finishing a restore) stays as it is, for the tools after it.
  const std::optional<std::string> earlier = TRY(get_setting(db_, kToggleNote));
  // The names are views into earlier, which has to live as long as they are used.
  const std::vector<std::string_view> named =
      earlier ? split(*earlier, ",") : std::vector<std::string_view>();
  const bool noted_already = std::ranges::find(named, app_id(app)) != named.end();
  if (!noted_already) TRY(set_setting(db_, kToggleNote, app_id(app)));
  Rollback forget_note([&] {
    // Only the call that wrote the note takes it back. With a note of "a,b", deleting it after "a"
    // would lose "b" if the process died in between.
    if (noted_already) return;
    if (auto cleared = delete_setting(db_, kToggleNote); !cleared) {
      log::warn("删除 Skill 开关记录失败: {}", cleared.error());
      undone.name(warning(Told::SkillNoteLeft, {}, cleared.error()));
    }
  });
  const std::vector<InstalledSkill> all = TRY(rows());
  const Path store = TRY(storage_dir());
  const Path folder = TRY(distinct_app_dir(store, app));
  if (is_folder(folder)) {
    auto entries = list_folder(folder);
    if (!entries)
      return fail(told_as_cause(AppError::message(fmt::format("读取目录失败: {}", path_text(folder))),
                                entries.error()));
    for (const Path& entry : *entries) {
      const std::string name = to_valid_utf8(entry.filename().string());
      // Names that start with a dot are passed over, whether they are links or folders.
      if (name.starts_with('.')) continue;
      const auto row =
          std::find_if(all.begin(), all.end(), [&](const InstalledSkill& s) { return s.directory == name; });
      if (row != all.end()) {
        // A tool without a flag cannot say a skill is off for it: its entries stay.
        if (facet.flag() == SkillFlag::Stored && !facet.enabled_in(row->apps))
          TRY(remove_skill_from_app(files, *row, app, undone));
        // An enabled skill's entry is left for the second pass, so the link check below sees only
        // names without a row.
        continue;
      }
      // A real folder without a row may be the user's own and stays. Only a link into the store is
      // a leftover, for instance of a skill whose row is gone.
      if (!is_link(entry)) continue;
      auto link = read_link(entry);
      if (!link) continue;
      // An absolute link is first compared as text. The slower way below also catches relative
      // links and a store that is reached through another link.
      bool into_store = link->is_absolute() && path_starts_with(*link, store);
      if (!into_store) {
        const Path joined = link->is_relative() ? entry.parent_path() / *link : *link;
        std::error_code a;
        std::error_code b;
        // weakly_canonical accepts a missing last part, so a dangling link to a deleted skill is
        // still seen as leading into the store. If resolving fails, the unresolved path is
        // compared instead.
        Path resolved = std::filesystem::weakly_canonical(joined, a);
        Path resolved_store = std::filesystem::canonical(store, b);
        if (a) resolved = joined;
        if (b) resolved_store = store;
        into_store = path_starts_with(resolved, resolved_store);
      }
      if (into_store) TRY(remove_tree_or_link(entry));
    }
  }
  // Each skill is tried; those that could not be placed are named in the answer.
  std::vector<std::string> failures;
  for (const InstalledSkill& skill : all) {
    // Unlike an error in the first pass, which ends the call, a failure here is collected. One
    // broken skill does not keep the others from being placed.
    if (!facet.enabled_in(skill.apps)) continue;
    if (auto synced = sync_skill_unlocked(files, skill, app, std::nullopt, undone); !synced) {
      log::warn("同步 skill {} 到 {} 失败，跳过该条: {}", skill.directory, variant(app), synced.error());
      failures.push_back(fmt::format("{}: {}", skill.directory, synced.error()));
    }
  }
  if (failures.empty()) return {};
  return fail_told(Told::SkillSyncFailed, {app_id(app)}, "同步 Skill 到 {} 失败: {}", variant(app),
                   fmt::join(failures, "; "));
}

Result<> SkillService::sync_app_skills_locked(Files& files, AppType app, LeftUndone& undone) {
  // Reconciling may back up a user's folder, which writes; the lock is still only held briefly.
  std::unique_lock lock(state_lock_);
  return sync_app_skills(files, app, undone);
}

Result<> SkillService::set_skill_app_enabled(Files& files, std::string_view id, AppType app, bool enabled,
                                             LeftUndone& undone) {
  std::unique_lock lock(state_lock_);
  const auto row = TRY(get_skill_by_id(db_, id));
  if (!row) return fail_told(Told::SkillNotFound, {id}, "Skill not found: {}", id);
  SkillApps apps = row->apps;
  const SkillsFacet& facet = skills_facet(app);
  // Only the local copy of the flags changes here; the row is written after the files have
  // followed.
  facet.set_in(apps, enabled);
  const bool noted = facet.flag() == SkillFlag::Stored;
  // The note comes before the first change on disk. If the process dies before the flag is saved,
  // the next start reconciles to the old flag: a link just made for a skill still marked off is
  // removed again.
  if (noted) TRY(set_setting(db_, kToggleNote, app_id(app)));
  // The result is held back instead of returned at once, so that the note is deleted after a
  // failure as well. A failed file step skips the flag update and leaves the row as it was.
  const Result<> done = [&]() -> Result<> {
    if (enabled) {
      TRY(sync_skill_unlocked(files, *row, app, std::nullopt, undone));
    } else {
      TRY(remove_skill_from_app(files, *row, app, undone));
    }
    if (noted) TRY(update_skill_app_flags(db_, id, apps));
    return {};
  }();
  if (noted) {
    if (auto cleared = delete_setting(db_, kToggleNote); !cleared) {
      log::warn("删除 Skill 开关记录失败: {}", cleared.error());
      undone.name(warning(Told::SkillNoteLeft, {}, cleared.error()));
    }
  }
  // Returned only now, after the note has been dealt with.
  TRY(done);
  log::info("Skill {} 的 {} 状态已更新为 {}", id, variant(app), enabled);
  return {};
}

// Reconciles each noted tool to the flags in the database, so it needs no record of which skill
// was being switched or in which direction. Without a readable note it does nothing.
void SkillService::finish_interrupted_toggle(Files& files) {
  const auto note = get_setting(db_, kToggleNote);
  if (!note || !*note) return;
  // No command asks at the start: the log is all there is of what is left undone.
  LeftUndone unheard;
  std::unique_lock lock(state_lock_);
  // One tool, or several joined by commas (a restore from a backup turns the skill on for each).
  for (const std::string_view name : split(**note, ",")) {
    const auto app = parse_app_type(name);
    if (!app) {
      log::error("Skill 开关记录无法读取: {}", **note);
    } else if (auto synced = sync_app_skills(files, *app, unheard); !synced) {
      log::error("完成 {} 中断的 Skill 开关失败: {}", app_id(*app), synced.error());
    } else {
      log::warn("{} 的 Skill 开关在上次退出时中断，已按记录重新同步", app_id(*app));
    }
  }
  // A note left standing only makes the next start bring the same tools in line again, which changes nothing.
  (void)delete_setting(db_, kToggleNote);
}

// ---- Repositories and lists

Result<std::vector<SkillRepo>> SkillService::repos() { return load_skill_repos(db_); }

Result<> SkillService::add_repo(const SkillRepo& repo) {
  // Checked before saving, because the stored coordinates are later used to fetch from the
  // repository.
  TRY(validate_git_ref(repo.owner, repo.name, repo.branch));
  return save_skill_repo(db_, repo);
}

Result<> SkillService::remove_repo(std::string_view owner, std::string_view name) {
  return delete_skill_repo_row(db_, owner, name);
}

std::vector<DiscoverableSkill> SkillService::discover_available(const std::vector<SkillRepo>& repos,
                                                                std::vector<std::string>* failed) {
  std::vector<SkillRepo> kept;
  for (const SkillRepo& repo : repos) {
    if (repo.enabled) kept.push_back(repo);
  }
  std::vector<std::future<Result<std::vector<DiscoverableSkill>>>> fetches;
  const std::stop_token stop = stop_.get_token();
  for (const SkillRepo& repo : kept) {
    // Each fetch starts at once on its own thread, so the wait is about that of the slowest
    // repository. The lambda copies the repository and the stop token and depends on no local
    // variable.
    fetches.push_back(std::async(std::launch::async, [repo, stop] { return fetch_repo_skills(repo, stop); }));
  }
  std::vector<DiscoverableSkill> all;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Results are collected in the order of kept, not in the order they finish. Index i therefore
    // names the right repository in the warning, and the duplicate check below gives the same
    // winner each time.
    auto skills = fetches[i].get();
    if (!skills) {
      log::warn("获取仓库 {}/{} 技能失败: {}", kept[i].owner, kept[i].name, skills.error());
      // A failed repository costs only its own skills. A caller that passes a list learns which
      // ones are missing; list_skills passes none and leaves it to the log.
      if (failed) failed->push_back(fmt::format("{}/{}", kept[i].owner, kept[i].name));
      continue;
    }
    for (auto& skill : *skills) all.push_back(std::move(skill));
  }
  std::vector<DiscoverableSkill> unique;
  std::vector<std::string> seen;
  for (auto& skill : all) {
    // Keys are compared without regard to case and the first one stays, so of two repositories
    // offering the same key the one earlier in the list wins.
    std::string key = to_lower(skill.key);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    unique.push_back(std::move(skill));
  }
  sort_by_lower_name(unique);
  return unique;
}

Result<std::vector<SkillListing>> SkillService::list_skills() {
  const std::vector<SkillRepo> registered = TRY(repos());
  const std::vector<DiscoverableSkill> discovered = discover_available(registered);
  const std::vector<InstalledSkill> installed = TRY(rows());
  std::vector<SkillListing> items;
  for (const DiscoverableSkill& skill : discovered) {
    // A repository may hold a skill deeper down: "skills/pdf" is matched by its last part, "pdf",
    // against the directory of an installed row.
    const std::string_view leaf = last_component(skill.directory);
    const bool is_installed = std::any_of(installed.begin(), installed.end(),
                                          [&](const InstalledSkill& row) { return row.directory == leaf; });
    items.push_back({skill.key, skill.name, skill.description, skill.directory, skill.readme_url,
                     is_installed, skill.repo_owner, skill.repo_name, skill.repo_branch});
  }
  // Adds installed skills that no repository offered, such as those of a disabled repository or
  // one whose fetch failed. Since items grows during the loop, a directory is added once at most.
  for (const InstalledSkill& row : installed) {
    const bool listed = std::any_of(items.begin(), items.end(), [&](const SkillListing& item) {
      return last_component(item.directory) == row.directory;
    });
    if (listed) continue;
    items.push_back({row.id, row.name, row.description.value_or(""), row.directory, row.readme_url, true,
                     row.repo_owner, row.repo_name, row.repo_branch});
  }
  sort_by_lower_name(items);
  return items;
}

Result<std::vector<InstalledSkill>> SkillService::list_installed_skills() {
  std::vector<InstalledSkill> list = TRY(rows());
  for (InstalledSkill& skill : list) {
    for (const SkillsFacet* facet : all_skills_facets()) {
      // For these tools the folder itself is the answer, so the state is read from disk on each
      // call. Only the returned list is changed, not the database row.
      if (facet->flag() == SkillFlag::FromFolder)
        facet->set_in(skill.apps, skill_exists_in_app(skill.directory, facet->app()));
    }
  }
  return list;
}

Result<SkillsShSearchResult> SkillService::search_directory(std::string_view query, std::uint64_t limit,
                                                            std::uint64_t offset) {
  return search_skills_directory(query, limit, offset);
}

}  // namespace quilvane
