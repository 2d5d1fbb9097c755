// Updates of installed skills: which have a newer copy in their repository, and the swap of one for it.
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

}  // namespace

Result<std::vector<SkillUpdateInfo>> SkillService::check_updates(Files& files) {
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
      auto remote = compute_content_hash(files, *folder);
      if (!remote) {
        log::warn("计算远程哈希失败 {}: {}", skill.id, remote.error());
        continue;
      }
      std::optional<std::string> local;
      if (auto valid = validate_skill_directory(skill.directory); !valid) {
        log::warn("Skill directory 非法，跳过本地目录检查: {}", valid.error());
        local = skill.content_hash;
      } else if (files.path_exists(store / skill.directory)) {
        if (skill.content_hash) {
          local = skill.content_hash;
        } else if (auto computed = compute_content_hash(files, store / skill.directory)) {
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
Result<TempFolder> swap_in_new_copy(Files& files, const Path& store, const Path& source, const Path& target,
                                    std::string_view directory) {
  TempFolder fresh = TRY(TempFolder::create_in(store, temp_copy_prefix(directory)));
  TRY(copy_skill_folder(source, fresh.path()));
  TempFolder old = TRY(TempFolder::create_in(store, temp_copy_prefix(directory)));
  const bool had_old = entry_exists(target);
  if (had_old) TRY(files.rename_file(target, old.path()));
  if (auto swapped = files.rename_file(fresh.path(), target); !swapped) {
    if (had_old && files.rename_file(old.path(), target)) old.release();
    return fail(swapped.error());
  }
  fresh.release();
  return old;
}

/// The row as the new copy at `target` describes it: its hash, name, description and where its docs are.
void refresh_record(Files& files, InstalledSkill& record, const Path& target, const std::string& directory,
                    const std::optional<std::string>& readme_url, const SkillRepo& repo,
                    const std::string& branch) {
  if (auto hash = compute_content_hash(files, target)) {
    record.content_hash = *hash;
  } else {
    record.content_hash.reset();
  }
  auto [new_name, description] = read_skill_md_metadata(files, target / "SKILL.md", directory);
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

Result<InstalledSkill> SkillService::update_skill(Files& files, std::string_view id, LeftUndone& undone) {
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
      guarded.emplace_back(facet->app(),
                           TRY(inspect_pi_target(files, target, folder / directory, directory)));
    }
  }
  // What the tools' real copies of the old version look like: those are the store's own and may be replaced.
  const std::optional<std::string> old_fingerprint =
      is_folder(target) ? std::optional<std::string>(skill_dir_fingerprint(files, target).value_or(""))
                        : std::nullopt;
  // The old version is kept before anything of it changes; without a backup there is no update.
  TRY(create_skill_backup(files, *current, std::nullopt, undone));
  const TempFolder old = TRY(swap_in_new_copy(files, store, source, target, directory));
  InstalledSkill record = *current;
  refresh_record(files, record, target, directory, first->readme_url, repo, downloaded.branch);
  for (const auto& [app, state] : guarded) {
    const Path folder = TRY(app_skills_dir(app));
    TRY(replace_pi_target_if_unchanged(files, target, folder / directory, directory, state));
  }
  if (!TRY(update_skill_metadata(db_, record)))
    return fail_told(Told::SkillChangedMeanwhile, {id}, "Skill changed during update: {}", id);
  auto saved = TRY(get_skill_by_id(db_, id));
  if (!saved) return fail_told(Told::SkillNotFound, {id}, "Skill no longer installed: {}", id);
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (facet->flag() == SkillFlag::FromFolder)
      facet->set_in(saved->apps, skill_exists_in_app(directory, facet->app()));
    if (facet->flag() != SkillFlag::Stored || !facet->enabled_in(saved->apps)) continue;
    if (auto synced = sync_skill_unlocked(files, *saved, facet->app(), old_fingerprint, undone); !synced) {
      log::warn("同步更新后的 skill 到 {} 失败: {}", app_id(facet->app()), synced.error());
    }
  }
  log::info("Skill {} 更新成功", saved->name);
  return *saved;
}

}  // namespace quilvane
