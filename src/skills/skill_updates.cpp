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

std::string_view leaf_of(std::string_view directory) {
  const std::size_t at = directory.rfind('/');
  return at == std::string_view::npos ? directory : directory.substr(at + 1);
}

/// The downloaded skill that is this row: the one whose key is the row's id, else the first of its name.
const DiscoverableSkill* match_discovered(const std::vector<DiscoverableSkill>& discovered,
                                          const InstalledSkill& row) {
  for (const DiscoverableSkill& skill : discovered) {
    if (skill.key == row.id) return &skill;
  }
  for (const DiscoverableSkill& skill : discovered) {
    if (equals_ignore_case(leaf_of(skill.directory), row.directory)) return &skill;
  }
  return nullptr;
}

std::map<std::string, LockRepoCoords> read_agents_lock_file() {
  const Path path = get_home_dir() / ".agents" / ".skill-lock.json";
  auto text = read_text_file_if_exists(path);
  if (!text) {
    log::warn("读取 agents lock 文件失败 ({}): {}", path_text(path), text.error());
    return {};
  }
  if (!*text) {
    log::debug("未找到 agents lock 文件: {}", path_text(path));
    return {};
  }
  auto parsed = from_json_text<AgentsLockFile>(**text);
  if (!parsed) {
    log::warn("解析 agents lock 文件失败 ({}): {}", path_text(path), parsed.error());
    return {};
  }
  auto coords = collect_lock_repo_coords(std::move(parsed->skills));
  log::info("agents lock 文件解析完成，共识别 {} 个 github skill", coords.size());
  return coords;
}

struct LockOrigin {
  std::string id;
  std::optional<std::string> owner, name, branch, readme_url;
};

LockOrigin lookup_lock_skill(const std::map<std::string, LockRepoCoords>& lock,
                             const std::string& directory) {
  const auto found = lock.find(directory);
  if (found == lock.end()) return {"local:" + directory, {}, {}, {}, {}};
  const LockRepoCoords& coords = found->second;
  return {fmt::format("{}/{}:{}", coords.owner, coords.name, directory), coords.owner, coords.name,
          coords.branch,
          build_skill_docs_url(coords.owner, coords.name, coords.branch.value_or("HEAD"),
                               coords.skill_path.value_or(directory + "/SKILL.md"))};
}

void register_lock_repos(Database& db, const std::map<std::string, LockRepoCoords>& lock,
                         const std::vector<std::string>& directories) {
  if (lock.empty()) return;
  std::vector<SkillRepo> known = load_skill_repos(db).value_or(std::vector<SkillRepo>{});
  for (const std::string& directory : directories) {
    const auto found = lock.find(directory);
    if (found == lock.end()) continue;
    const LockRepoCoords& coords = found->second;
    if (std::any_of(known.begin(), known.end(), [&](const SkillRepo& repo) {
          return repo.owner == coords.owner && repo.name == coords.name;
        })) {
      continue;
    }
    SkillRepo repo{coords.owner, coords.name, coords.branch.value_or("HEAD"), true};
    if (!validate_git_ref(repo.owner, repo.name, repo.branch)) {
      log::warn("跳过 agents lock 中坐标非法的仓库: {}/{}@{}", repo.owner, repo.name, repo.branch);
      continue;
    }
    if (auto saved = save_skill_repo(db, repo); !saved) {
      log::warn("保存 skill 仓库 {}/{} 失败: {}", repo.owner, repo.name, saved.error());
      continue;
    }
    log::info("从 agents lock 文件发现并添加仓库: {}/{} ({})", repo.owner, repo.name, repo.branch);
    known.push_back(repo);
  }
}

}  // namespace

// ---- Updates

Result<std::vector<SkillUpdateInfo>> SkillService::check_updates() {
  const std::vector<InstalledSkill> all = TRY(rows());
  std::map<std::tuple<std::string, std::string, std::string>, std::vector<InstalledSkill>> groups;
  for (const InstalledSkill& skill : all) {
    if (!skill.repo_owner || !skill.repo_name) continue;
    groups[{*skill.repo_owner, *skill.repo_name, skill.repo_branch.value_or("main")}].push_back(skill);
  }
  const Path store = TRY(storage_dir());
  std::vector<SkillUpdateInfo> items;
  for (const auto& [coords, skills] : groups) {
    const auto& [owner, name, branch] = coords;
    auto downloaded = download_repo({owner, name, branch, true}, stop_.get_token());
    if (!downloaded) {
      log::warn("检查更新时下载 {}/{} 失败: {}", owner, name, downloaded.error());
      continue;
    }
    std::vector<DiscoverableSkill> discovered;
    const Path root = downloaded->folder.path();
    // The check only reads: a folder the scan cannot read leaves its skills out, unreported, as a repository
    // that cannot be downloaded does.
    (void)scan_repo_tree(root, root, {owner, name, downloaded->branch, true}, discovered);
    std::shared_lock lock(state_lock_);
    for (const InstalledSkill& skill : skills) {
      const DiscoverableSkill* match = match_discovered(discovered, skill);
      if (!match) continue;
      const auto folder = locate_skill_dir(root, match->directory);
      if (!folder) continue;
      auto remote = compute_content_hash(*folder);
      if (!remote) {
        log::warn("计算远程哈希失败 {}: {}", skill.id, remote.error());
        continue;
      }
      std::optional<std::string> local;
      if (auto valid = validate_skill_directory(skill.directory); !valid) {
        log::warn("Skill directory 非法，跳过本地目录检查: {}", valid.error());
        local = skill.content_hash;
      } else if (path_exists(store / skill.directory)) {
        if (skill.content_hash) {
          local = skill.content_hash;
        } else if (auto computed = compute_content_hash(store / skill.directory)) {
          local = *computed;
          // Only a cache of what was just computed: without it the next check computes it again.
          (void)update_skill_content_hash(db_, skill.id, *computed, 0);
        }
      }
      if (local && *local == *remote) continue;
      items.push_back({skill.id, skill.name, local, *remote});
    }
  }
  return items;
}

namespace {

/// The folder of the downloaded repository that holds the skill of the row.
Result<Path> downloaded_skill_folder(const std::vector<DiscoverableSkill>& discovered,
                                     const InstalledSkill& skill, const Path& root) {
  const DiscoverableSkill* match = match_discovered(discovered, skill);
  if (!match) {
    return fail(coded_failure(Told::SkillFolderNotInRepo, "SKILL_DIR_NOT_FOUND", {{"path", skill.directory}},
                              "checkRepoUrl"));
  }
  const auto source = locate_skill_dir(root, match->directory);
  if (!source) {
    return fail(coded_failure(Told::SkillFolderNotInRepo, "SKILL_DIR_NOT_FOUND",
                              {{"path", path_text(root / match->directory)}}, "checkRepoUrl"));
  }
  return *source;
}

/// The new copy is built beside the old one and swapped in, so that a failure leaves the old one whole. Gives
/// where the old one went, which goes with it.
Result<TempFolder> swap_in_new_copy(const Path& store, const Path& source, const Path& target,
                                    std::string_view directory) {
  TempFolder fresh = TRY(TempFolder::create_in(store, temp_copy_prefix(directory)));
  TRY(copy_skill_folder(source, fresh.path()));
  TempFolder old = TRY(TempFolder::create_in(store, temp_copy_prefix(directory)));
  const bool had_old = entry_exists(target);
  if (had_old) TRY(rename_file(target, old.path()));
  if (auto swapped = rename_file(fresh.path(), target); !swapped) {
    if (had_old && rename_file(old.path(), target)) old.release();
    return fail(swapped.error());
  }
  fresh.release();
  return old;
}

/// The row as the new copy at `target` describes it: its hash, name, description and where its docs are.
void refresh_record(InstalledSkill& record, const Path& target, const std::string& directory,
                    const std::optional<std::string>& readme_url, const SkillRepo& repo,
                    const std::string& branch) {
  if (auto hash = compute_content_hash(target)) {
    record.content_hash = *hash;
  } else {
    record.content_hash.reset();
  }
  auto [new_name, description] = read_skill_md_metadata(target / "SKILL.md", directory);
  record.name = new_name;
  record.description = description;
  std::string doc = directory + "/SKILL.md";
  if (readme_url) {
    if (auto path = repo_path_from_web_url(*readme_url)) doc = *path;
  }
  record.repo_branch = branch;
  record.readme_url = build_skill_docs_url(repo.owner, repo.name, branch, doc);
  record.updated_at = unix_now();
}

}  // namespace

Result<InstalledSkill> SkillService::update_skill(std::string_view id) {
  const auto first = TRY(get_skill_by_id(db_, id));
  if (!first) return fail_told(Told::SkillNotFound, {id}, "Skill not found: {}", id);
  const std::string directory = TRY(validate_skill_directory(first->directory));
  if (!first->repo_owner || !first->repo_name)
    return fail_told(Told::SkillHasNoRepo, {id}, "Cannot update local skill: {}", id);
  const SkillRepo repo{*first->repo_owner, *first->repo_name, first->repo_branch.value_or("main"), true};
  const Path store = TRY(storage_dir());
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (facet->guarded_entries() && skill_exists_in_app(directory, facet->app()))
      TRY(distinct_app_dir(store, facet->app()));
  }
  DownloadedRepo downloaded = TRY(download_repo(repo, stop_.get_token()));
  const Path root = downloaded.folder.path();
  std::vector<DiscoverableSkill> discovered;
  TRY(scan_repo_tree(root, root, {repo.owner, repo.name, downloaded.branch, true}, discovered));
  const Path source = TRY(downloaded_skill_folder(discovered, *first, root));

  std::unique_lock lock(state_lock_);
  auto current = TRY(get_skill_by_id(db_, id));
  if (!current) return fail_told(Told::SkillNotFound, {id}, "Skill no longer installed: {}", id);
  if (current->directory != first->directory || current->repo_owner != first->repo_owner ||
      current->repo_name != first->repo_name || current->repo_branch != first->repo_branch ||
      current->installed_at != first->installed_at) {
    return fail_told(Told::SkillChangedMeanwhile, {id}, "Skill changed during update: {}", id);
  }
  const Path target = store / directory;
  std::vector<std::pair<AppType, PiTargetState>> guarded;
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (!facet->guarded_entries()) continue;
    const bool present = skill_exists_in_app(directory, facet->app());
    facet->set_in(current->apps, present);
    if (present) {
      const Path folder = TRY(distinct_app_dir(store, facet->app()));
      guarded.emplace_back(facet->app(), TRY(inspect_pi_target(target, folder / directory, directory)));
    }
  }
  // What the tools' real copies of the old version look like: those are the store's own and may be replaced.
  const std::optional<std::string> old_fingerprint =
      is_folder(target) ? std::optional<std::string>(skill_dir_fingerprint(target).value_or(""))
                        : std::nullopt;
  // The old version is kept before anything of it changes; without a backup there is no update.
  TRY(create_skill_backup(*current, std::nullopt));
  const TempFolder old = TRY(swap_in_new_copy(store, source, target, directory));
  InstalledSkill record = *current;
  refresh_record(record, target, directory, first->readme_url, repo, downloaded.branch);
  for (const auto& [app, state] : guarded) {
    const Path folder = TRY(app_skills_dir(app));
    TRY(replace_pi_target_if_unchanged(target, folder / directory, directory, state));
  }
  if (!TRY(update_skill_metadata(db_, record)))
    return fail_told(Told::SkillChangedMeanwhile, {id}, "Skill changed during update: {}", id);
  auto saved = TRY(get_skill_by_id(db_, id));
  if (!saved) return fail_told(Told::SkillNotFound, {id}, "Skill no longer installed: {}", id);
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (facet->flag() == SkillFlag::FromFolder)
      facet->set_in(saved->apps, skill_exists_in_app(directory, facet->app()));
    if (facet->flag() != SkillFlag::Stored || !facet->enabled_in(saved->apps)) continue;
    if (auto synced = sync_skill_unlocked(*saved, facet->app(), old_fingerprint); !synced) {
      log::warn("同步更新后的 skill 到 {} 失败: {}", app_id(facet->app()), synced.error());
    }
  }
  log::info("Skill {} 更新成功", saved->name);
  return *saved;
}

// ---- Moving the store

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
Result<bool> move_skill_folder(const Path& from, const Path& to, const Path& destination,
                               const std::string& directory, std::vector<std::string>& errors) {
  if (rename_file(from, to)) return true;
  TempFolder fresh = TRY(TempFolder::create_in(destination, temp_copy_prefix(directory)));
  TRY(copy_skill_folder(from, fresh.path()));
  TRY(rename_file(fresh.path(), to));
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

Result<StorageMigrationResult> SkillService::migrate_storage(SkillStorageLocation target) {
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
  TRY(move_store_folders(all, source, destination, move, result));
  if (auto saved = settings_store().set_skill_storage_location(target); !saved) {
    // Without the new setting the program would look for every skill in the old place: put them back.
    for (const std::string& directory : move.moved) {
      const Path from = destination / directory;
      const Path back = source / directory;
      // The setting's failure is the answer; a copy this cannot take back stays where the skills were.
      if (!rename_file(from, back)) {
        if (copy_skill_folder(from, back)) (void)remove_tree_or_link(from);
      }
    }
    // A note left standing has the next start make the same move again, which the user did not get.
    (void)forget_storage_move();
    return fail(saved.error());
  }
  repoint_tool_entries(all, destination, move, result);
  if (auto forgotten = forget_storage_move(); !forgotten)
    result.errors.push_back(fmt::format("skill_storage_note_left: {}", forgotten.error()));
  log::info("Skill 存储迁移完成: {} 迁移, {} 跳过, {} 错误", result.migrated_count, result.skipped_count,
            result.errors.size());
  return result;
}

Result<> SkillService::move_store_folders(const std::vector<InstalledSkill>& all, const Path& source,
                                          const Path& destination, StorageMove& move,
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
    if (!path_exists(from) || entry_exists(to)) {
      ++result.skipped_count;
      continue;
    }
    std::vector<std::tuple<AppType, std::string, PiTargetState>> remembered;
    for (const auto& [app, folder] : guarded_dirs) {
      if (paths_point_to_same_location(source, folder)) continue;
      auto state = inspect_pi_target(from, folder / *directory, *directory);
      if (state && state->kind != PiTargetState::Kind::Absent)
        remembered.emplace_back(app, *directory, *state);
    }
    if (auto moved = move_skill_folder(from, to, destination, *directory, result.errors); !moved) {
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

void SkillService::repoint_tool_entries(const std::vector<InstalledSkill>& all, const Path& destination,
                                        const StorageMove& move, StorageMigrationResult& result) {
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (auto synced = sync_app_skills(facet->app()); !synced) result.errors.push_back(synced.error().text());
  }
  for (const auto& [app, directory, state] : move.repairs) {
    const auto folder = app_skills_dir(app);
    if (!folder) continue;
    if (auto repaired =
            replace_pi_target_if_unchanged(destination / directory, *folder / directory, directory, state);
        !repaired) {
      result.errors.push_back(fmt::format("{}: {}", directory, repaired.error()));
    }
  }
  for (const auto& [app, directory] : move.fresh_entries) {
    const auto row = std::find_if(all.begin(), all.end(),
                                  [&](const InstalledSkill& s) { return s.directory == directory; });
    if (auto synced = sync_skill_unlocked(*row, app, std::nullopt); !synced) {
      result.errors.push_back(fmt::format("{}: {}", directory, synced.error()));
    }
  }
}

Result<> SkillService::forget_storage_move() {
  auto cleared = delete_setting(db_, kStorageMoveNote);
  if (!cleared) log::warn("删除 Skill 存储迁移记录失败: {}", cleared.error());
  return cleared;
}

void SkillService::finish_interrupted_storage_move() {
  const auto note = get_setting(db_, kStorageMoveNote);
  if (!note || !*note) return;
  const std::optional<SkillStorageLocation> target = enum_from_name<SkillStorageLocation>(**note);
  if (!target) {
    log::error("Skill 存储迁移记录无法读取: {}", **note);
    (void)forget_storage_move();
    return;
  }
  log::warn("The move of the skill store to {} was cut short: it is finished now", **note);
  if (settings_store().get_skill_storage_location() != *target) {
    // The move again: what is in the new place already stays there, the rest follows, then the setting.
    if (auto moved = migrate_storage(*target); !moved) {
      log::error("完成中断的 Skill 存储迁移失败: {}", moved.error());
    } else {
      for (const std::string& error : moved->errors) log::warn("Skill 存储迁移: {}", error);
    }
    return;
  }
  // The setting was saved: the tools' entries follow it.
  std::unique_lock lock(state_lock_);
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (auto synced = sync_app_skills(facet->app()); !synced) log::warn("{}", synced.error());
  }
  (void)forget_storage_move();
}

// ---- Skills the tools hold already

Result<std::vector<UnmanagedSkill>> SkillService::scan_unmanaged() {
  std::shared_lock lock(state_lock_);
  std::vector<std::string> managed;
  for (const InstalledSkill& row : TRY(rows())) managed.push_back(row.directory);
  std::vector<std::pair<std::string, Path>> roots;
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (auto folder = facet->skills_dir()) roots.emplace_back(std::string(app_id(facet->app())), *folder);
  }
  if (const Path agents = get_home_dir() / ".agents" / "skills"; entry_exists(agents))
    roots.emplace_back("agents", agents);
  if (auto store = storage_dir()) roots.emplace_back("quilvane", *store);
  std::vector<UnmanagedSkill> found;
  for (const auto& [label, root] : roots) {
    auto entries = list_folder(root);
    if (!entries) continue;
    for (const Path& entry : *entries) {
      if (!is_folder(entry)) continue;
      const std::string name = to_valid_utf8(entry.filename().string());
      if (name.starts_with('.') || std::find(managed.begin(), managed.end(), name) != managed.end()) continue;
      if (!path_exists(entry / "SKILL.md")) continue;
      const auto known = std::find_if(found.begin(), found.end(),
                                      [&](const UnmanagedSkill& s) { return s.directory == name; });
      if (known != found.end()) {
        if (std::find(known->found_in.begin(), known->found_in.end(), label) == known->found_in.end()) {
          known->found_in.push_back(label);
        }
        continue;
      }
      auto [display, description] = read_skill_md_metadata(entry / "SKILL.md", name);
      found.push_back({name, display, description, {label}, path_text(entry)});
    }
  }
  return found;
}

Result<std::vector<InstalledSkill>> SkillService::import_from_apps(
    const std::vector<ImportSkillSelection>& selections) {
  std::unique_lock lock(state_lock_);
  const Path store = TRY(storage_dir());
  const auto lock_map = read_agents_lock_file();
  std::vector<std::string> directories;
  for (const auto& selection : selections) directories.push_back(selection.directory);
  register_lock_repos(db_, lock_map, directories);
  std::vector<std::pair<std::string, Path>> roots;
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (auto folder = facet->skills_dir()) roots.emplace_back(std::string(app_id(facet->app())), *folder);
  }
  if (const Path agents = get_home_dir() / ".agents" / "skills"; entry_exists(agents))
    roots.emplace_back("agents", agents);
  roots.emplace_back("quilvane", store);
  std::vector<InstalledSkill> imported;
  for (const ImportSkillSelection& selection : selections) {
    const auto directory = validate_skill_directory(selection.directory);
    if (!directory) {
      log::warn("跳过导入：{}", directory.error());
      continue;
    }
    std::optional<Path> source;
    for (const auto& [label, root] : roots) {
      if (!is_folder(root / *directory)) continue;
      log::debug("Skill '{}' found in source '{}'", *directory, label);
      if (!source) source = root / *directory;
    }
    if (!source) continue;
    if (!path_exists(*source / "SKILL.md")) {
      log::warn("Skip importing '{}' because source '{}' has no SKILL.md", *directory, path_text(*source));
      continue;
    }
    const Path target = store / *directory;
    if (!entry_exists(target)) TRY(copy_skill_dir_atomic(*source, target, *directory));
    const LockOrigin origin = lookup_lock_skill(lock_map, *directory);
    auto [name, description] = read_skill_md_metadata(target / "SKILL.md", *directory);
    InstalledSkill record{origin.id,      name,        description,   *directory,
                          origin.owner,   origin.name, origin.branch, origin.readme_url,
                          selection.apps, unix_now(),  std::nullopt,  0};
    for (const SkillsFacet* facet : all_skills_facets()) {
      if (facet->flag() == SkillFlag::FromFolder)
        facet->set_in(record.apps, skill_exists_in_app(*directory, facet->app()));
    }
    if (auto hash = compute_content_hash(target)) record.content_hash = *hash;
    TRY(save_skill(db_, record));
    imported.push_back(std::move(record));
  }
  log::info("成功导入 {} 个 Skills", imported.size());
  return imported;
}

// ---- The start-up migration of an older schema

Result<std::size_t> SkillService::migrate_from_snapshot() {
  std::unique_lock lock(state_lock_);
  const Path store = TRY(storage_dir());
  const auto lock_map = read_agents_lock_file();
  const auto snapshot = TRY(get_setting(db_, "skills_ssot_migration_snapshot"));
  std::vector<LegacySkillMigrationRow> legacy;
  bool snapshot_mode = false;
  if (snapshot && !is_blank(*snapshot)) {
    auto parsed = from_json_text<std::vector<LegacySkillMigrationRow>>(*snapshot);
    if (!parsed) {
      log::warn("解析 skills 迁移快照失败，将回退到文件系统扫描: {}", parsed.error());
    } else {
      legacy = std::move(*parsed);
      snapshot_mode = !legacy.empty();
    }
  }
  std::vector<std::pair<std::string, SkillApps>> wanted;
  const auto entry = [&](const std::string& name) -> SkillApps& {
    for (auto& [key, apps] : wanted) {
      if (key == name) return apps;
    }
    return wanted.emplace_back(name, SkillApps{}).second;
  };
  for (const LegacySkillMigrationRow& row : legacy) {
    if (!validate_skill_directory(row.directory)) {
      log::warn("跳过 SSOT 迁移快照中非法的 directory: {}", debug_quoted(row.directory));
      continue;
    }
    const auto app = parse_app_type(row.app_type);
    if (!app) continue;
    skills_facet(*app).set_in(entry(row.directory), true);
  }
  for (const SkillsFacet* facet : all_skills_facets()) {
    const auto folder = facet->skills_dir();
    if (!folder) continue;
    auto entries = list_folder(*folder);
    if (!entries) continue;
    for (const Path& item : *entries) {
      const std::string name = to_valid_utf8(item.filename().string());
      if (!is_folder(item) || name.starts_with('.') || !entry_exists(item / "SKILL.md")) continue;
      if (snapshot_mode &&
          std::none_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == name; })) {
        continue;
      }
      if (!entry_exists(store / name)) TRY(copy_skill_dir_atomic(item, store / name, name));
      if (!snapshot_mode) facet->set_in(entry(name), true);
    }
  }
  TRY(clear_skills(db_));
  std::vector<std::string> names;
  for (const auto& [name, apps] : wanted) names.push_back(name);
  register_lock_repos(db_, lock_map, names);
  std::size_t count = 0;
  for (const auto& [name, apps] : wanted) {
    const LockOrigin origin = lookup_lock_skill(lock_map, name);
    auto [display, description] = read_skill_md_metadata(store / name / "SKILL.md", name);
    InstalledSkill record{origin.id,    display,     description,   name,
                          origin.owner, origin.name, origin.branch, origin.readme_url,
                          apps,         unix_now(),  std::nullopt,  0};
    if (auto hash = compute_content_hash(store / name)) record.content_hash = *hash;
    TRY(save_skill(db_, record));
    ++count;
  }
  // The snapshot is read only while the migration is pending, and then again into the same rows.
  (void)set_setting(db_, "skills_ssot_migration_snapshot", "");
  log::info("Skills 迁移完成，共 {} 个", count);
  return count;
}

void SkillService::run_startup_migration() {
  const auto pending = get_setting(db_, "skills_ssot_migration_pending");
  if (!pending) {
    log::warn("✗ Failed to read skills migration flag: {}", pending.error());
    return;
  }
  if (*pending != "1" && *pending != "true") return;
  if (auto existing = get_all_installed_skills(db_); existing && !existing->empty()) {
    log::info("Detected skills_ssot_migration_pending but skills table not empty; skipping auto import.");
    // A flag left standing brings the next start here again, to the same decision.
    (void)set_setting(db_, "skills_ssot_migration_pending", "false");
    return;
  }
  auto migrated = migrate_from_snapshot();
  const std::lock_guard guard(result_mutex_);
  if (!migrated) {
    log::warn("✗ Failed to auto import legacy skills to SSOT: {}", migrated.error());
    migration_result_ = SkillsMigrationResult{0, migrated.error().text()};
    return;
  }
  log::info("✓ Auto imported {} skill(s) into SSOT", *migrated);
  if (*migrated > 0) migration_result_ = SkillsMigrationResult{*migrated, std::nullopt};
  // A flag left standing finds the rows there at the next start, which then skips the import.
  (void)set_setting(db_, "skills_ssot_migration_pending", "false");
}

std::optional<SkillsMigrationResult> SkillService::take_migration_result() {
  const std::lock_guard guard(result_mutex_);
  auto result = std::move(migration_result_);
  migration_result_.reset();
  return result;
}

}  // namespace quilvane
