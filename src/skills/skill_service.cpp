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
#include "skills/skill_archive.h"
#include "skills/skill_download.h"
#include "skills/skill_files.h"
#include "skills/skill_refs.h"
#include "store/library_store.h"
#include "store/settings_store.h"

namespace quilvane {

namespace {

std::string_view variant(AppType app) { return tool_traits(app).variant_name; }

AppError coded(Told kind, std::string_view code, std::vector<std::pair<std::string, std::string>> context,
               std::string_view suggestion) {
  return coded_failure(kind, code, context, suggestion);
}

/// The last component of a `/`- or `\`-separated path; the whole text when there is none.
std::string_view last_component(std::string_view directory) {
  std::string_view trimmed = directory;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
  const std::size_t at = trimmed.find_last_of("/\\");
  std::string_view last = at == std::string_view::npos ? trimmed : trimmed.substr(at + 1);
  if (last.empty() || last == "." || last == "..") return directory;
  return last;
}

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

Result<Path> SkillService::storage_dir() {
  return storage_dir_for(settings_store().get_skill_storage_location());
}

Result<Path> SkillService::app_skills_dir(AppType app) { return skills_facet(app).skills_dir(); }

Result<Path> SkillService::distinct_app_dir(const Path& store, AppType app) {
  const Path folder = TRY(app_skills_dir(app));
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
  if (!validate_skill_directory(directory)) return false;
  const auto folder = app_skills_dir(app);
  return folder && is_folder(*folder / std::string(directory));
}

Result<std::vector<InstalledSkill>> SkillService::rows() {
  std::vector<InstalledSkill> list;
  for (auto& [id, skill] : TRY(get_all_installed_skills(db_))) list.push_back(skill);
  return list;
}

// ---- Pi's guarded entries

Result<PiTargetState> SkillService::inspect_pi_target(const Path& store_skill, const Path& target,
                                                      std::string_view directory) {
  if (!entry_exists(target)) return PiTargetState{};
  if (is_link(target)) {
    Path link = TRY(read_link(target));
    if (link.is_relative()) link = target.parent_path() / link;
    std::error_code a;
    std::error_code b;
    const Path resolved = std::filesystem::canonical(link, a);
    const Path store = std::filesystem::canonical(store_skill, b);
    if (!a && !b && resolved == store) return PiTargetState{PiTargetState::Kind::LinkedToStore, link, {}};
  } else if (is_folder(target)) {
    const auto mine = skill_dir_fingerprint(target);
    const auto store = skill_dir_fingerprint(store_skill);
    if (mine && store && *mine == *store) return PiTargetState{PiTargetState::Kind::SameContent, {}, *mine};
  }
  return fail_told(Told::SkillDiffersInTool, {directory},
                   "Pi 中已存在同名但内容不同的 Skill，拒绝覆盖或删除: {}", directory);
}

Result<> SkillService::replace_pi_target_if_unchanged(const Path& store_skill, const Path& target,
                                                      std::string_view directory,
                                                      const PiTargetState& expected) {
  if (!is_folder(store_skill))
    return fail_told(Told::SkillSourceMissing, {directory}, "Skill 不存在于 SSOT: {}", directory);
  if (expected.kind == PiTargetState::Kind::SameContent && !is_link(target) && is_folder(target)) {
    const auto now = skill_dir_fingerprint(target);
    if (now && *now == expected.fingerprint) return copy_skill_dir_atomic(store_skill, target, directory);
  }
  if (expected.kind == PiTargetState::Kind::LinkedToStore && is_link(target)) {
    auto link = read_link(target);
    if (link) {
      Path joined = link->is_relative() ? target.parent_path() / *link : *link;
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

Result<> SkillService::protect_real_folder(const InstalledSkill& skill, const Path& target,
                                           const Path& store_skill,
                                           const std::optional<std::string>& owned_fingerprint) {
  if (!entry_exists(target) || is_link(target)) return {};
  if (!is_folder(target)) {
    return fail_told(Told::FileInTheWay, {path_text(target)},
                     "A file stands where the skill's folder would go, and is left alone: {}",
                     path_text(target));
  }
  std::optional<std::string> owned = owned_fingerprint;
  if (!owned && is_folder(store_skill)) owned = skill_dir_fingerprint(store_skill).value_or("");
  const auto mine = skill_dir_fingerprint(target);
  if (mine && owned && *mine == *owned) return {};
  const Path backup = TRY(backup_folder(skill, target));
  log::info("Skill {} 的同名目录 {} 与 SSOT 不同，已先备份到 {}", skill.directory, path_text(target),
            path_text(backup));
  return {};
}

Result<> SkillService::sync_skill_to_app(const InstalledSkill& skill, AppType app,
                                         const std::optional<std::string>& owned_fingerprint) {
  return sync_skill_unlocked(skill, app, owned_fingerprint);
}

Result<> SkillService::sync_skill_unlocked(const InstalledSkill& skill, AppType app,
                                           const std::optional<std::string>& owned_fingerprint) {
  const SkillsFacet& facet = skills_facet(app);
  if (!facet.receives_entries()) return {};
  const std::string directory = TRY(validate_skill_directory(skill.directory));
  const Path store = TRY(storage_dir());
  const Path store_skill = store / directory;
  if (!is_folder(store_skill))
    return fail_told(Told::SkillSourceMissing, {directory}, "Skill 不存在于 SSOT: {}", directory);
  if (!is_file(store_skill / "SKILL.md")) {
    return fail_told(Told::SkillSourceMissing, {directory},
                     "Skill 源目录缺少 SKILL.md，拒绝同步以避免覆盖目标目录: {}", path_text(store_skill));
  }
  const Path folder = TRY(distinct_app_dir(store, app));
  TRY(create_folders(folder));
  const Path target = folder / directory;
  if (facet.guarded_entries() && entry_exists(target)) TRY(inspect_pi_target(store_skill, target, directory));
  if (!facet.guarded_entries()) TRY(protect_real_folder(skill, target, store_skill, owned_fingerprint));

  const auto copy = [&]() -> Result<> {
    TRY(copy_skill_dir_atomic(store_skill, target, directory));
    log::debug("Skill {} 已通过复制同步到 {}", directory, variant(app));
    return {};
  };
  switch (settings_store().get_skill_sync_method()) {
    case SkillSyncMethod::Copy: return copy();
    case SkillSyncMethod::Symlink:
      TRY(remove_tree_or_link(target));
      TRY(create_dir_symlink(store_skill, target));
      log::debug("Skill {} 已通过 symlink 同步到 {}", directory, variant(app));
      return {};
    case SkillSyncMethod::Auto: break;
  }
  // A real folder in a tool is never turned into a link.
  if (entry_exists(target) && !is_link(target)) return copy();
  if (is_link(target)) TRY(remove_tree_or_link(target));
  if (auto linked = create_dir_symlink(store_skill, target); !linked) {
    log::warn("Symlink 创建失败，将回退到文件复制: {} -> {}. 错误: {}", path_text(store_skill),
              path_text(target), linked.error());
    return copy();
  }
  log::debug("Skill {} 已通过 symlink 同步到 {}", directory, variant(app));
  return {};
}

Result<> SkillService::remove_skill_from_app(const InstalledSkill& skill, AppType app,
                                             const std::optional<Path>& kept) {
  const SkillsFacet& facet = skills_facet(app);
  if (!facet.receives_entries()) return {};
  const std::string directory = TRY(validate_skill_directory(skill.directory));
  const Path store = TRY(storage_dir());
  const Path folder = TRY(distinct_app_dir(store, app));
  const Path target = folder / directory;
  if (kept && paths_overlap(target, *kept)) {
    log::debug("Skill {} 的 {} 路径与保留的 Pi 副本相同，跳过删除", directory, app_id(app));
    return {};
  }
  if (!entry_exists(target)) return {};
  if (facet.guarded_entries()) {
    TRY(inspect_pi_target(store / directory, target, directory));
  } else {
    TRY(protect_real_folder(skill, target, store / directory, std::nullopt));
  }
  TRY(remove_tree_or_link(target));
  log::debug("Skill {} 已从 {} 删除", directory, app_id(app));
  return {};
}

Result<> SkillService::sync_app_skills(AppType app) {
  const SkillsFacet& facet = skills_facet(app);
  if (!facet.receives_entries() || facet.guarded_entries()) return {};
  // An entry may be replaced on the way: a kill in the middle is finished by the next start. A note that
  // names this tool among others (the start finishing a restore) stays as it is, for the tools after it.
  const std::optional<std::string> earlier = TRY(get_setting(db_, kToggleNote));
  const std::vector<std::string_view> named =
      earlier ? split(*earlier, ",") : std::vector<std::string_view>();
  const bool noted_already = std::ranges::find(named, app_id(app)) != named.end();
  if (!noted_already) TRY(set_setting(db_, kToggleNote, app_id(app)));
  Rollback forget_note([&] {
    if (noted_already) return;
    if (auto cleared = delete_setting(db_, kToggleNote); !cleared) {
      log::warn("删除 Skill 开关记录失败: {}", cleared.error());
      name_left_undone(warning(Told::SkillNoteLeft, {}, cleared.error()));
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
      if (name.starts_with('.')) continue;
      const auto row =
          std::find_if(all.begin(), all.end(), [&](const InstalledSkill& s) { return s.directory == name; });
      if (row != all.end()) {
        // A tool without a flag cannot say a skill is off for it: its entries stay.
        if (facet.flag() == SkillFlag::Stored && !facet.enabled_in(row->apps))
          TRY(remove_skill_from_app(*row, app));
        continue;
      }
      if (!is_link(entry)) continue;
      auto link = read_link(entry);
      if (!link) continue;
      bool into_store = link->is_absolute() && path_starts_with(*link, store);
      if (!into_store) {
        const Path joined = link->is_relative() ? entry.parent_path() / *link : *link;
        std::error_code a;
        std::error_code b;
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
    if (!facet.enabled_in(skill.apps)) continue;
    if (auto synced = sync_skill_unlocked(skill, app, std::nullopt); !synced) {
      log::warn("同步 skill {} 到 {} 失败，跳过该条: {}", skill.directory, variant(app), synced.error());
      failures.push_back(fmt::format("{}: {}", skill.directory, synced.error()));
    }
  }
  if (failures.empty()) return {};
  return fail_told(Told::SkillSyncFailed, {app_id(app)}, "同步 Skill 到 {} 失败: {}", variant(app),
                   fmt::join(failures, "; "));
}

Result<> SkillService::sync_app_skills_locked(AppType app) {
  // Reconciling may back up a user's folder, which writes; the lock is still only held briefly.
  std::unique_lock lock(state_lock_);
  return sync_app_skills(app);
}

Result<> SkillService::set_skill_app_enabled(std::string_view id, AppType app, bool enabled) {
  std::unique_lock lock(state_lock_);
  const auto row = TRY(get_skill_by_id(db_, id));
  if (!row) return fail_told(Told::SkillNotFound, {id}, "Skill not found: {}", id);
  SkillApps apps = row->apps;
  const SkillsFacet& facet = skills_facet(app);
  facet.set_in(apps, enabled);
  const bool noted = facet.flag() == SkillFlag::Stored;
  if (noted) TRY(set_setting(db_, kToggleNote, app_id(app)));
  const Result<> done = [&]() -> Result<> {
    if (enabled) {
      TRY(sync_skill_unlocked(*row, app, std::nullopt));
    } else {
      TRY(remove_skill_from_app(*row, app));
    }
    if (noted) TRY(update_skill_app_flags(db_, id, apps));
    return {};
  }();
  if (noted) {
    if (auto cleared = delete_setting(db_, kToggleNote); !cleared) {
      log::warn("删除 Skill 开关记录失败: {}", cleared.error());
      name_left_undone(warning(Told::SkillNoteLeft, {}, cleared.error()));
    }
  }
  TRY(done);
  log::info("Skill {} 的 {} 状态已更新为 {}", id, variant(app), enabled);
  return {};
}

void SkillService::finish_interrupted_toggle() {
  const auto note = get_setting(db_, kToggleNote);
  if (!note || !*note) return;
  std::unique_lock lock(state_lock_);
  // One tool, or several joined by commas (a restore from a backup turns the skill on for each).
  for (const std::string_view name : split(**note, ",")) {
    const auto app = parse_app_type(name);
    if (!app) {
      log::error("Skill 开关记录无法读取: {}", **note);
    } else if (auto synced = sync_app_skills(*app); !synced) {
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
    fetches.push_back(std::async(std::launch::async, [repo, stop] { return fetch_repo_skills(repo, stop); }));
  }
  std::vector<DiscoverableSkill> all;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto skills = fetches[i].get();
    if (!skills) {
      log::warn("获取仓库 {}/{} 技能失败: {}", kept[i].owner, kept[i].name, skills.error());
      if (failed) failed->push_back(fmt::format("{}/{}", kept[i].owner, kept[i].name));
      continue;
    }
    for (auto& skill : *skills) all.push_back(std::move(skill));
  }
  std::vector<DiscoverableSkill> unique;
  std::vector<std::string> seen;
  for (auto& skill : all) {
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
    const std::string_view leaf = last_component(skill.directory);
    const bool is_installed = std::any_of(installed.begin(), installed.end(),
                                          [&](const InstalledSkill& row) { return row.directory == leaf; });
    items.push_back({skill.key, skill.name, skill.description, skill.directory, skill.readme_url,
                     is_installed, skill.repo_owner, skill.repo_name, skill.repo_branch});
  }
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
      if (facet->flag() == SkillFlag::FromFolder)
        facet->set_in(skill.apps, skill_exists_in_app(skill.directory, facet->app()));
    }
  }
  return list;
}

// ---- Installing

Result<> SkillService::guard_pi_target(const Path& source, std::string_view install_name, AppType app) {
  const Path store = TRY(storage_dir());
  const Path folder = TRY(distinct_app_dir(store, app));
  if (!skills_facet(app).guarded_entries()) return {};
  const Path target = folder / std::string(install_name);
  if (entry_exists(target)) TRY(inspect_pi_target(source, target, install_name));
  return {};
}

Result<> SkillService::save_and_sync_skill(const InstalledSkill& skill, AppType app) {
  const Path store = TRY(storage_dir());
  TRY(guard_pi_target(store / skill.directory, skill.directory, app));
  // The row says on before the tool's entry is there: a kill in between is finished by the next start.
  TRY(set_setting(db_, kToggleNote, app_id(app)));
  Rollback forget_note([&] {
    if (auto cleared = delete_setting(db_, kToggleNote); !cleared) {
      log::warn("删除 Skill 开关记录失败: {}", cleared.error());
      name_left_undone(warning(Told::SkillNoteLeft, {}, cleared.error()));
    }
  });
  TRY(save_skill(db_, skill));
  if (auto synced = sync_skill_unlocked(skill, app, std::nullopt); !synced) {
    if (auto removed = delete_skill_row(db_, skill.id); !removed) {
      log::error("Failed to roll back Skill {} after sync error: {}", skill.id, removed.error());
    }
    return synced;
  }
  return {};
}

Result<std::optional<InstalledSkill>> SkillService::check_directory_conflict(const DiscoverableSkill& skill,
                                                                             std::string_view install_name,
                                                                             AppType app) {
  for (InstalledSkill row : TRY(rows())) {
    if (!equals_ignore_case(row.directory, install_name)) continue;
    if (row.repo_owner == skill.repo_owner && row.repo_name == skill.repo_name) {
      skills_facet(app).set_in(row.apps, true);
      TRY(save_skill(db_, row));
      TRY(sync_skill_unlocked(row, app, std::nullopt));
      log::info("Skill {} 已存在，更新 {} 启用状态", row.name, app_id(app));
      return row;
    }
    return fail(coded(Told::SkillDirectoryConflict, "SKILL_DIRECTORY_CONFLICT",
                      {{"directory", std::string(install_name)},
                       {"existing_repo", fmt::format("{}/{}", row.repo_owner.value_or("unknown"),
                                                     row.repo_name.value_or("unknown"))},
                       {"new_repo", fmt::format("{}/{}", skill.repo_owner, skill.repo_name)}},
                      "uninstallFirst"));
  }
  return std::nullopt;
}

namespace {

std::optional<Path> find_skill_dir_by_name(const Path& folder, std::string_view leaf, int depth) {
  if (depth >= 4) return std::nullopt;
  auto entries = list_folder(folder);
  if (!entries) return std::nullopt;
  for (const Path& entry : *entries) {
    if (!is_folder(entry)) continue;
    const std::string name = entry.filename().string();
    if (name.starts_with('.')) continue;
    if (equals_ignore_case(name, leaf) && path_exists(entry / "SKILL.md")) return entry;
    if (auto found = find_skill_dir_by_name(entry, leaf, depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Path> locate_skill_dir(const Path& root, std::string_view directory) {
  const auto relative = sanitize_skill_rel_path(directory);
  if (!relative) return std::nullopt;
  const std::string leaf = relative->filename().string();
  if (is_folder(root / *relative) && is_file(root / *relative / "SKILL.md")) return root / *relative;
  if (auto found = find_skill_dir_by_name(root, leaf, 0)) {
    log::info("Skill directory '{}' not found at direct path, using fallback: {}", leaf, path_text(*found));
    return found;
  }
  if (is_file(root / "SKILL.md")) {
    log::info("Skill directory '{}' not found, but SKILL.md exists at root, using repo root", leaf);
    return root;
  }
  return std::nullopt;
}

Result<InstalledSkill> SkillService::install_from_repo(const DiscoverableSkill& skill, AppType app) {
  const Path store = TRY(storage_dir());
  const auto invalid = [&] {
    return fail(coded(Told::SkillInvalidDirectory, "INVALID_SKILL_DIRECTORY",
                      {{"directory", skill.directory}}, "checkZipContent"));
  };
  const auto relative = sanitize_skill_rel_path(skill.directory);
  if (!relative) return invalid();
  const auto install_name = sanitize_skill_directory_name(relative->filename().string());
  if (!install_name) return invalid();
  {
    std::unique_lock lock(state_lock_);
    if (auto existing = TRY(check_directory_conflict(skill, *install_name, app))) return *existing;
  }
  const Path destination = store / *install_name;
  std::optional<DownloadedRepo> downloaded;
  std::optional<Path> source;
  std::optional<std::string> found_doc;
  std::string branch = skill.repo_branch;
  if (!entry_exists(destination)) {
    downloaded.emplace(
        TRY(download_repo({skill.repo_owner, skill.repo_name, skill.repo_branch, true}, stop_.get_token())));
    branch = downloaded->branch;
    const Path root = downloaded->folder.path();
    const auto found = locate_skill_dir(root, skill.directory);
    if (!found)
      return fail(coded(Told::SkillFolderNotInRepo, "SKILL_DIR_NOT_FOUND",
                        {{"path", path_text(root / *relative)}}, "checkRepoUrl"));
    std::error_code error;
    Path resolved_root = std::filesystem::canonical(root, error);
    if (error) resolved_root = root;
    const Path resolved = std::filesystem::canonical(*found, error);
    if (error)
      return fail(coded(Told::SkillFolderNotInRepo, "SKILL_DIR_NOT_FOUND", {{"path", path_text(*found)}},
                        "checkRepoUrl"));
    if (!path_starts_with(resolved, resolved_root) || !is_folder(resolved)) return invalid();
    std::vector<std::string> parts;
    for (const Path& part : resolved.lexically_relative(resolved_root)) {
      if (part != ".") parts.push_back(part.string());
    }
    parts.push_back("SKILL.md");
    found_doc = join(parts, "/");
    source = *found;
    if (branch != skill.repo_branch) {
      log::info("Skill {}/{} 分支自动回退: {} -> {}", skill.repo_owner, skill.repo_name, skill.repo_branch,
                branch);
    }
  }
  const std::string doc = skill_doc_path(found_doc, skill.readme_url, skill.directory);
  std::unique_lock lock(state_lock_);
  if (auto existing = TRY(check_directory_conflict(skill, *install_name, app))) return *existing;
  if (!entry_exists(destination)) {
    if (!source)
      return fail_told(Told::SkillChangedMeanwhile, {skill.directory},
                       "Skill directory changed during install; please retry");
    TRY(guard_pi_target(*source, *install_name, app));
    // Built beside the store's folder and renamed into place: a store folder is taken as the whole skill.
    TRY(copy_skill_dir_atomic(*source, destination, *install_name));
  }
  InstalledSkill record;
  record.id = skill.key;
  record.name = skill.name;
  if (!skill.description.empty()) record.description = skill.description;
  record.directory = *install_name;
  record.repo_owner = skill.repo_owner;
  record.repo_name = skill.repo_name;
  record.repo_branch = branch;
  record.readme_url = build_skill_docs_url(skill.repo_owner, skill.repo_name, branch, doc);
  skills_facet(app).set_in(record.apps, true);
  record.installed_at = unix_now();
  record.content_hash = hash_or_warn(compute_content_hash(destination), *install_name);
  TRY(save_and_sync_skill(record, app));
  log::info("Skill {} 安装成功，已启用 {}", record.name, app_id(app));
  return record;
}

Result<> SkillService::install_discovered_skill_for_app(AppType app, std::string_view directory) {
  const std::vector<DiscoverableSkill> discovered = discover_available(TRY(repos()));
  const auto found = std::find_if(discovered.begin(), discovered.end(), [&](const DiscoverableSkill& skill) {
    return equals_ignore_case(last_component(skill.directory), directory) ||
           equals_ignore_case(skill.directory, directory);
  });
  if (found == discovered.end()) {
    return fail(coded(Told::SkillNotInRepo, "SKILL_NOT_FOUND", {{"directory", std::string(directory)}},
                      "checkRepoUrl"));
  }
  TRY(install_from_repo(*found, app));
  return {};
}

Result<std::vector<InstalledSkill>> SkillService::install_from_zip(const Path& zip, AppType app) {
  // The archive is read whole, so one larger than an archive may be is refused before it is read.
  std::error_code size_error;
  if (const auto size = std::filesystem::file_size(zip, size_error);
      !size_error && size > ArchiveLimits{}.archive_bytes) {
    return fail(coded(Told::SkillArchiveTooLarge, "ARCHIVE_TOO_LARGE",
                      {{"limit_mb", std::to_string(ArchiveLimits{}.archive_bytes >> 20)}},
                      "checkZipContent"));
  }
  // Only a regular file, opened without waiting: a pipe or a device at the path holds nothing up.
  auto bytes = read_file(zip, ArchiveLimits{}.archive_bytes);
  if (!bytes)
    return fail(told_as_cause(
        AppError::message(fmt::format("Failed to open ZIP file: {}: {}", path_text(zip), bytes.error())),
        bytes.error()));
  const auto directory = read_zip_directory(*bytes);
  if (!directory)
    return fail(told_as_cause(
        AppError::message(fmt::format("Failed to read ZIP file: {}: {}", path_text(zip), directory.error())),
        directory.error()));
  TempFolder temporary = TRY(TempFolder::create(".tmp"));
  TRY(extract_archive(*bytes, temporary.path(), ArchiveMode::Upload));
  std::vector<Path> found;
  find_skill_dirs(temporary.path(), found);
  if (found.empty())
    return fail(coded(Told::SkillZipWithoutSkill, "NO_SKILLS_IN_ZIP", {}, "checkZipContent"));

  std::unique_lock lock(state_lock_);
  const Path store = TRY(storage_dir());
  const std::vector<InstalledSkill> installed = TRY(rows());
  std::vector<std::string> taken;
  for (const InstalledSkill& row : installed) taken.push_back(row.directory);
  const std::optional<std::string> stem = zip.has_stem() && is_valid_utf8(zip.stem().string())
                                              ? std::optional<std::string>(zip.stem().string())
                                              : std::nullopt;
  std::vector<InstalledSkill> result;
  for (const Path& folder : found) {
    std::optional<SkillMetadata> metadata;
    if (path_exists(folder / "SKILL.md")) {
      if (auto read = read_front_matter(folder / "SKILL.md")) metadata = *read;
    }
    const std::string folder_name = to_valid_utf8(folder.filename().string());
    std::vector<std::optional<std::string>> candidates;
    const bool anonymous = folder == temporary.path() || folder_name.empty() || folder_name.starts_with('.');
    if (!anonymous) candidates.push_back(folder_name);
    candidates.push_back(metadata ? metadata->name : std::nullopt);
    candidates.push_back(stem);
    std::optional<std::string> install_name;
    for (const auto& candidate : candidates) {
      if (!candidate) continue;
      if (auto clean = sanitize_skill_directory_name(*candidate); clean && *clean == trim(*candidate)) {
        install_name = clean;
        break;
      }
    }
    if (!install_name) {
      return fail(coded(Told::SkillInvalidDirectory, "INVALID_SKILL_DIRECTORY", {{"zip", path_text(zip)}},
                        "checkZipContent"));
    }
    // An installed skill, or one this archive has already given, keeps its name: nothing is replaced.
    const auto conflict = std::find_if(taken.begin(), taken.end(), [&](const std::string& name) {
      return equals_ignore_case(name, *install_name);
    });
    if (conflict != taken.end()) {
      const auto owner = std::find_if(installed.begin(), installed.end(),
                                      [&](const InstalledSkill& row) { return row.directory == *conflict; });
      log::warn("Skill directory '{}' already exists (from {}), skipping", *install_name,
                owner != installed.end() ? owner->id : "this archive");
      continue;
    }
    taken.push_back(*install_name);
    TRY(guard_pi_target(folder, *install_name, app));
    InstalledSkill record;
    record.id = "local:" + *install_name;
    record.name = metadata && metadata->name ? *metadata->name : *install_name;
    if (metadata) record.description = metadata->description;
    record.directory = *install_name;
    skills_facet(app).set_in(record.apps, true);
    record.installed_at = unix_now();
    const Path destination = store / *install_name;
    if (entry_exists(destination)) {
      // A folder in the store without a row (another installer's skill, under the shared store) is backed up
      // before the upload takes its place.
      if (is_folder(destination) && !is_link(destination)) TRY(backup_folder(record, destination));
      TRY(remove_tree_or_link(destination));
    }
    TRY(copy_skill_dir_atomic(folder, destination, *install_name));
    if (auto hash = compute_content_hash(destination)) record.content_hash = *hash;
    TRY(save_and_sync_skill(record, app));
    log::info("Skill {} installed from ZIP, enabled for {}", record.name, app_id(app));
    result.push_back(std::move(record));
  }
  return result;
}

Result<SkillsShSearchResult> SkillService::search_directory(std::string_view query, std::uint64_t limit,
                                                            std::uint64_t offset) {
  return search_skills_directory(query, limit, offset);
}

}  // namespace quilvane
