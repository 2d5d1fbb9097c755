// Installing a skill: from a repository's download, one the repositories list for a tool, or from a ZIP.
#include <algorithm>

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
#include "settings/settings_store.h"
#include "skills/skill_archive.h"
#include "skills/skill_download.h"
#include "skills/skill_files.h"
#include "skills/skill_refs.h"
#include "skills/skill_service.h"
#include "store/library_store.h"
#include "store/settings_store.h"

namespace quilvane {

// Decides by lookup alone whether the skill may take its place in the tool's folder, and changes
// nothing itself. The store and tool folders are resolved before the facet is asked, so an error
// from either stops the work for a tool without guarded entries too. A name with no entry yet
// passes; an existing one is left to inspect_pi_target, whose failure goes back to the caller.
Result<> SkillService::guard_pi_target(Files& files, const Path& source, std::string_view install_name,
                                       AppType app) {
  const Path store = TRY(storage_dir());
  const Path folder = TRY(distinct_app_dir(store, app));
  if (!skills_facet(app).guarded_entries()) return {};
  const Path target = folder / std::string(install_name);
  if (entry_exists(target)) TRY(inspect_pi_target(files, source, target, install_name));
  return {};
}

// Runs in a fixed order: guard, note, row, tool's entry. The guard comes first so that a refusal
// leaves neither note nor row behind. Both installers call it with the state lock held and the
// skill's folder already in the store, since that folder is the guard's source.
Result<> SkillService::save_and_sync_skill(Files& files, const InstalledSkill& skill, AppType app,
                                           LeftUndone& undone) {
  const Path store = TRY(storage_dir());
  TRY(guard_pi_target(files, store / skill.directory, skill.directory, app));
  // The row says on before the tool's entry is there: a kill in between is finished by the next start.
  TRY(set_setting(db_, kToggleNote, app_id(app)));
  // Set up after the note is written and not dismissed on any path, so the note goes on success as
  // well as on failure. A note that can't be deleted doesn't fail the install; it is logged and
  // added to undone.
  Rollback forget_note([&] {
    if (auto cleared = delete_setting(db_, kToggleNote); !cleared) {
      log::warn("删除 Skill 开关记录失败: {}", cleared.error());
      undone.name(warning(Told::SkillNoteLeft, {}, cleared.error()));
    }
  });
  TRY(save_skill(db_, skill));
  if (auto synced = sync_skill_unlocked(files, skill, app, std::nullopt, undone); !synced) {
    // The row was saved ahead of the sync, so a failed sync has to take it out again, or the skill
    // would be listed as installed. If the removal fails too, that is logged and the caller still
    // gets the sync error, which is the cause.
    if (auto removed = delete_skill_row(db_, skill.id); !removed) {
      log::error("Failed to roll back Skill {} after sync error: {}", skill.id, removed.error());
    }
    return synced;
  }
  return {};
}

// Has three outcomes: nothing when the name is free, the updated row when the same repository's
// skill is already installed, and a failure when the name belongs to something else. In the second
// case the tool has been switched on and synced here, so the caller returns the row and installs
// nothing. The caller must hold the state lock.
Result<std::optional<InstalledSkill>> SkillService::check_directory_conflict(Files& files,
                                                                             const DiscoverableSkill& skill,
                                                                             std::string_view install_name,
                                                                             AppType app,
                                                                             LeftUndone& undone) {
  for (InstalledSkill row : TRY(rows())) {
    // Case is ignored, so "PDF" meets an installed "pdf"; on a file system that ignores case both
    // would be one folder.
    if (!equals_ignore_case(row.directory, install_name)) continue;
    // A row without a repository, such as one from a ZIP, equals no owner or name here. It falls
    // through to the failure below and is shown as "unknown/unknown". The branch isn't compared,
    // so the same skill from another branch counts as installed.
    if (row.repo_owner == skill.repo_owner && row.repo_name == skill.repo_name) {
      skills_facet(app).set_in(row.apps, true);
      TRY(save_skill(db_, row));
      TRY(sync_skill_unlocked(files, row, app, std::nullopt, undone));
      log::info("Skill {} 已存在，更新 {} 启用状态", row.name, app_id(app));
      return row;
    }
    return fail(coded_failure(Told::SkillDirectoryConflict, "SKILL_DIRECTORY_CONFLICT",
                              {{"directory", std::string(install_name)},
                               {"existing_repo", fmt::format("{}/{}", row.repo_owner.value_or("unknown"),
                                                             row.repo_name.value_or("unknown"))},
                               {"new_repo", fmt::format("{}/{}", skill.repo_owner, skill.repo_name)}},
                              "uninstallFirst"));
  }
  return std::nullopt;
}

namespace {

// Walks depth first and gives the first match in listing order, which need not be the shallowest.
// The root is listed at depth 0, so a/b/c/leaf is still found while a/b/c/d/leaf is not. A folder
// that can't be listed counts as having no match.
std::optional<Path> find_skill_dir_by_name(const Path& folder, std::string_view leaf, int depth) {
  if (depth >= 4) return std::nullopt;
  auto entries = list_folder(folder);
  if (!entries) return std::nullopt;
  for (const Path& entry : *entries) {
    if (!is_folder(entry)) continue;
    const std::string name = entry.filename().string();
    if (name.starts_with('.')) continue;
    // A folder with the right name but no SKILL.md isn't taken, though it is still searched below.
    if (equals_ignore_case(name, leaf) && path_exists(entry / "SKILL.md")) return entry;
    if (auto found = find_skill_dir_by_name(entry, leaf, depth + 1)) return found;
  }
  return std::nullopt;
}

}  // namespace

// Tries the exact path, then the last name anywhere within reach, then the root itself. For
// "skills/pdf" that is root/skills/pdf, then a folder named "pdf", then the root if it holds a
// SKILL.md. The result may pass through links, so the caller resolves it and checks that it stays
// inside the root.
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

// Takes the state lock twice and lets it go during the download, so that a slow network doesn't
// hold up other skill work. What the first locked check found may be out of date by then, which is
// why the conflict and the store folder are both checked again.
Result<InstalledSkill> SkillService::install_from_repo(Files& files, const DiscoverableSkill& skill,
                                                       AppType app, LeftUndone& undone) {
  const Path store = TRY(storage_dir());
  const auto invalid = [&] {
    return fail(coded_failure(Told::SkillInvalidDirectory, "INVALID_SKILL_DIRECTORY",
                              {{"directory", skill.directory}}, "checkZipContent"));
  };
  const auto relative = sanitize_skill_rel_path(skill.directory);
  if (!relative) return invalid();
  // The last component alone names the store folder: "skills/pdf" is installed as "pdf".
  const auto install_name = sanitize_skill_directory_name(relative->filename().string());
  if (!install_name) return invalid();
  {
    // This early check spares a download when the skill is already there or its name is taken.
    std::unique_lock lock(state_lock_);
    if (auto existing = TRY(check_directory_conflict(files, skill, *install_name, app, undone)))
      return *existing;
  }
  const Path destination = store / *install_name;
  // Kept outside the block below because source points into the downloaded folder, which must
  // still exist when the copy is made.
  std::optional<DownloadedRepo> downloaded;
  std::optional<Path> source;
  std::optional<std::string> found_doc;
  std::string branch = skill.repo_branch;
  // A folder already in the store is adopted as it stands, without a download. Source and
  // found_doc then stay empty and the branch remains the one asked for.
  if (!entry_exists(destination)) {
    downloaded.emplace(
        TRY(download_repo({skill.repo_owner, skill.repo_name, skill.repo_branch, true}, stop_.get_token())));
    branch = downloaded->branch;
    const Path root = downloaded->folder.path();
    const auto found = locate_skill_dir(root, skill.directory);
    if (!found)
      return fail(coded_failure(Told::SkillFolderNotInRepo, "SKILL_DIR_NOT_FOUND",
                                {{"path", path_text(root / *relative)}}, "checkRepoUrl"));
    std::error_code error;
    // The root is resolved as well as the skill folder: if the temporary folder is itself reached
    // through a link, a resolved path wouldn't start with the unresolved root.
    Path resolved_root = std::filesystem::canonical(root, error);
    if (error) resolved_root = root;
    const Path resolved = std::filesystem::canonical(*found, error);
    if (error)
      return fail(coded_failure(Told::SkillFolderNotInRepo, "SKILL_DIR_NOT_FOUND",
                                {{"path", path_text(*found)}}, "checkRepoUrl"));
    // A link in the repository that leads outside it resolves to a path beyond the root and is
    // refused here.
    if (!path_starts_with(resolved, resolved_root) || !is_folder(resolved)) return invalid();
    std::vector<std::string> parts;
    // When the skill is the root itself the relative path is ".", which is dropped to give
    // "SKILL.md"; root/skills/pdf gives "skills/pdf/SKILL.md".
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
  if (auto existing = TRY(check_directory_conflict(files, skill, *install_name, app, undone)))
    return *existing;
  if (!entry_exists(destination)) {
    // The folder was in the store before the download was skipped and has gone since, so there is
    // nothing to copy from.
    if (!source)
      return fail_told(Told::SkillChangedMeanwhile, {skill.directory},
                       "Skill directory changed during install; please retry");
    // Asked before the copy so that a refusal leaves the store untouched. save_and_sync_skill asks
    // again with the store folder as the source.
    TRY(guard_pi_target(files, *source, *install_name, app));
    // Built beside the store's folder and renamed into place: a store folder is taken as the whole skill.
    TRY(copy_skill_dir_atomic(files, *source, destination, *install_name));
  }
  InstalledSkill record;
  record.id = skill.key;
  record.name = skill.name;
  if (!skill.description.empty()) record.description = skill.description;
  record.directory = *install_name;
  record.repo_owner = skill.repo_owner;
  record.repo_name = skill.repo_name;
  record.repo_branch = branch;
  // Uses the branch the download really came from, which can differ from the listed one.
  record.readme_url = build_skill_docs_url(skill.repo_owner, skill.repo_name, branch, doc);
  skills_facet(app).set_in(record.apps, true);
  record.installed_at = unix_now();
  // A failed hash leaves the field empty and doesn't stop the install.
  record.content_hash = hash_or_warn(compute_content_hash(files, destination), *install_name);
  TRY(save_and_sync_skill(files, record, app, undone));
  log::info("Skill {} 安装成功，已启用 {}", record.name, app_id(app));
  return record;
}

Result<> SkillService::install_discovered_skill_for_app(Files& files, AppType app, std::string_view directory,
                                                        LeftUndone& undone) {
  const std::vector<DiscoverableSkill> discovered = discover_available(TRY(repos()));
  // Accepts the bare folder name or the full directory. If "a/pdf" and "b/pdf" are both offered,
  // "pdf" takes whichever is listed first.
  const auto found = std::find_if(discovered.begin(), discovered.end(), [&](const DiscoverableSkill& skill) {
    return equals_ignore_case(last_component(skill.directory), directory) ||
           equals_ignore_case(skill.directory, directory);
  });
  if (found == discovered.end()) {
    return fail(coded_failure(Told::SkillNotInRepo, "SKILL_NOT_FOUND",
                              {{"directory", std::string(directory)}}, "checkRepoUrl"));
  }
  TRY(install_from_repo(files, *found, app, undone));
  return {};
}

namespace {

/// The archive unpacked into a temporary folder. It is read whole, so one larger than an archive may be is
/// refused before it is read.
Result<TempFolder> unpack_zip(const Path& zip) {
  // A failed size query isn't reported here; the read below meets the file itself and gives the
  // error with its path.
  std::error_code size_error;
  if (const auto size = std::filesystem::file_size(zip, size_error);
      !size_error && size > ArchiveLimits{}.archive_bytes) {
    // The shift turns bytes into whole mebibytes: 209715200 would be shown as 200.
    return fail(coded_failure(Told::SkillArchiveTooLarge, "ARCHIVE_TOO_LARGE",
                              {{"limit_mb", std::to_string(ArchiveLimits{}.archive_bytes >> 20)}},
                              "checkZipContent"));
  }
  // Only a regular file, opened without waiting: a pipe or a device at the path holds nothing up.
  auto bytes = read_file(zip, ArchiveLimits{}.archive_bytes);
  if (!bytes)
    return fail(told_as_cause(
        AppError::message(fmt::format("Failed to open ZIP file: {}: {}", path_text(zip), bytes.error())),
        bytes.error()));
  // Parsed ahead of extraction so that a damaged archive is reported with its path and before a
  // temporary folder is made.
  const auto directory = read_zip_directory(*bytes);
  if (!directory)
    return fail(told_as_cause(
        AppError::message(fmt::format("Failed to read ZIP file: {}: {}", path_text(zip), directory.error())),
        directory.error()));
  TempFolder temporary = TRY(TempFolder::create(".tmp"));
  TRY(extract_archive(*bytes, temporary.path(), ArchiveMode::Upload));
  return temporary;
}

/// The name a skill of the archive is installed under: its folder's, unless that is the archive's top or
/// hidden, else the name its SKILL.md gives, else the archive's; the first that is a directory name as it
/// stands.
std::optional<std::string> zip_install_name(const Path& folder, const Path& top,
                                            const std::optional<SkillMetadata>& metadata,
                                            const std::optional<std::string>& stem) {
  const std::string folder_name = to_valid_utf8(folder.filename().string());
  std::vector<std::optional<std::string>> candidates;
  // The top is the temporary folder, whose name says nothing about the skill.
  const bool anonymous = folder == top || folder_name.empty() || folder_name.starts_with('.');
  if (!anonymous) candidates.push_back(folder_name);
  candidates.push_back(metadata ? metadata->name : std::nullopt);
  candidates.push_back(stem);
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    // A candidate that would need more than trimming is passed over, not repaired: " pdf " gives
    // "pdf", while "a/b" yields to the next one.
    if (auto clean = sanitize_skill_directory_name(*candidate); clean && *clean == trim(*candidate))
      return clean;
  }
  return std::nullopt;
}

}  // namespace

// Unpacks before taking the lock, then finishes each skill before starting the next. A failure
// ends the run and returns no list, but skills completed before it stay installed.
Result<std::vector<InstalledSkill>> SkillService::install_from_zip(Files& files, const Path& zip, AppType app,
                                                                   LeftUndone& undone) {
  const TempFolder temporary = TRY(unpack_zip(zip));
  std::vector<Path> found;
  find_skill_dirs(temporary.path(), found);
  if (found.empty())
    return fail(coded_failure(Told::SkillZipWithoutSkill, "NO_SKILLS_IN_ZIP", {}, "checkZipContent"));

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
    if (files.path_exists(folder / "SKILL.md")) {
      // Unreadable front matter isn't an error; the name then comes from the folder or the
      // archive.
      if (auto read = read_front_matter(files, folder / "SKILL.md")) metadata = *read;
    }
    const std::optional<std::string> install_name =
        zip_install_name(folder, temporary.path(), metadata, stem);
    if (!install_name) {
      return fail(coded_failure(Told::SkillInvalidDirectory, "INVALID_SKILL_DIRECTORY",
                                {{"zip", path_text(zip)}}, "checkZipContent"));
    }
    // An installed skill, or one this archive has already given, keeps its name: nothing is replaced.
    const auto conflict = std::find_if(taken.begin(), taken.end(), [&](const std::string& name) {
      return equals_ignore_case(name, *install_name);
    });
    if (conflict != taken.end()) {
      // An exact comparison is enough, as the conflicting name was copied from a row. No owner
      // means that this archive gave the name earlier.
      const auto owner = std::find_if(installed.begin(), installed.end(),
                                      [&](const InstalledSkill& row) { return row.directory == *conflict; });
      log::warn("Skill directory '{}' already exists (from {}), skipping", *install_name,
                owner != installed.end() ? owner->id : "this archive");
      // Skipped skills are missing from the result, so an archive whose names are all taken
      // succeeds with an empty list.
      continue;
    }
    taken.push_back(*install_name);
    TRY(guard_pi_target(files, folder, *install_name, app));
    InstalledSkill record;
    // The repository fields stay unset, so a later repository install under this name is reported
    // as a conflict.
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
      if (is_folder(destination) && !is_link(destination))
        TRY(backup_folder(files, record, destination, undone));
      // Reached only once a needed backup has succeeded. A link or a plain file is removed without
      // one.
      TRY(remove_tree_or_link(destination));
    }
    TRY(copy_skill_dir_atomic(files, folder, destination, *install_name));
    if (auto hash = compute_content_hash(files, destination)) record.content_hash = *hash;
    TRY(save_and_sync_skill(files, record, app, undone));
    log::info("Skill {} installed from ZIP, enabled for {}", record.name, app_id(app));
    result.push_back(std::move(record));
  }
  return result;
}

}  // namespace quilvane
