// Skills the tools hold already, and those an older schema kept: found, adopted into the store with the
// repositories their lock file names, and migrated once at start.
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

// Reads the lock file under the home folder into a map keyed by skill directory. An unreadable,
// absent or unparsable file gives an empty map, not an error: the import or migration then goes
// on, and its skills are recorded as local.
std::map<std::string, LockRepoCoords> read_agents_lock_file(Files& files) {
  const Path path = get_home_dir() / ".agents" / ".skill-lock.json";
  auto text = files.read_text_file_if_exists(path);
  if (!text) {
    log::warn("读取 agents lock 文件失败 ({}): {}", path_text(path), text.error());
    return {};
  }
  // Here the read succeeded but there was no file, which is an ordinary state and so logged at
  // debug level, not as a warning.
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

// Where a skill came from, as its row records it. Without a lock entry the id alone is set and the
// optional fields stay empty.
struct LockOrigin {
  std::string id;
  std::optional<std::string> owner, name, branch, readme_url;
};

// With owner "acme", repository "tools" and directory "pdf" the id is "acme/tools:pdf"; with no
// lock entry it is "local:pdf". A missing branch becomes "HEAD" in the docs URL alone, while the
// returned branch stays empty. A missing skill path becomes "pdf/SKILL.md".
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

// Adds the repositories behind the given directories to the store. Lock entries for other
// directories are passed over, and so is a repository already stored under the same owner and
// name, whatever its branch. Failures are logged and not returned, so they never stop the import
// that called this.
void register_lock_repos(Database& db, const std::map<std::string, LockRepoCoords>& lock,
                         const std::vector<std::string>& directories) {
  if (lock.empty()) return;
  // A list that cannot be read counts as empty.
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
    // The coordinates come from a file written outside this program, so they are checked before
    // they are stored.
    if (!validate_git_ref(repo.owner, repo.name, repo.branch)) {
      log::warn("跳过 agents lock 中坐标非法的仓库: {}/{}@{}", repo.owner, repo.name, repo.branch);
      continue;
    }
    if (auto saved = save_skill_repo(db, repo); !saved) {
      log::warn("保存 skill 仓库 {}/{} 失败: {}", repo.owner, repo.name, saved.error());
      continue;
    }
    log::info("从 agents lock 文件发现并添加仓库: {}/{} ({})", repo.owner, repo.name, repo.branch);
    // Two skills from one repository then save it once: the second finds it in the list.
    known.push_back(repo);
  }
}

}  // namespace

// Skills the tools hold already.

Result<std::vector<UnmanagedSkill>> SkillService::scan_unmanaged(Files& files) {
  // Scans share the lock with one another but not with an import or migration, which hold it
  // exclusively, so the rows and the folders are not read halfway through either.
  std::shared_lock lock(state_lock_);
  std::vector<std::string> managed;
  for (const InstalledSkill& row : TRY(rows())) managed.push_back(row.directory);
  // The order matters: the first root that holds a name supplies its display name, description and
  // path, and later roots add just their label. Tools come first, then the shared agents folder,
  // then the store.
  std::vector<std::pair<std::string, Path>> roots;
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (auto folder = facet->skills_dir()) roots.emplace_back(std::string(app_id(facet->app())), *folder);
  }
  if (const Path agents = get_home_dir() / ".agents" / "skills"; entry_exists(agents))
    roots.emplace_back("agents", agents);
  // The store is scanned too, so a folder that lies there without a row is reported like one found
  // in a tool.
  if (auto store = storage_dir()) roots.emplace_back("quilvane", *store);
  std::vector<UnmanagedSkill> found;
  for (const auto& [label, root] : roots) {
    // A root that cannot be listed is skipped, and the others are still scanned.
    auto entries = list_folder(root);
    if (!entries) continue;
    for (const Path& entry : *entries) {
      if (!is_folder(entry)) continue;
      const std::string name = to_valid_utf8(entry.filename().string());
      // Names are compared as valid UTF-8 text, the form in which they are also returned.
      if (name.starts_with('.') || std::find(managed.begin(), managed.end(), name) != managed.end()) continue;
      if (!files.path_exists(entry / "SKILL.md")) continue;
      const auto known = std::find_if(found.begin(), found.end(),
                                      [&](const UnmanagedSkill& s) { return s.directory == name; });
      if (known != found.end()) {
        // Keeps a label from being listed twice when two roots share it.
        if (std::find(known->found_in.begin(), known->found_in.end(), label) == known->found_in.end()) {
          known->found_in.push_back(label);
        }
        continue;
      }
      auto [display, description] = read_skill_md_metadata(files, entry / "SKILL.md", name);
      found.push_back({name, display, description, {label}, path_text(entry)});
    }
  }
  return found;
}

// Copies each selected skill into the store and saves a row for it, under the exclusive lock from
// start to end. An invalid name, a folder not found or a missing SKILL.md skips that selection. A
// failed copy or save ends the call with an error, and the rows saved before it stay.
Result<std::vector<InstalledSkill>> SkillService::import_from_apps(
    Files& files, const std::vector<ImportSkillSelection>& selections) {
  std::unique_lock lock(state_lock_);
  const Path store = TRY(storage_dir());
  const auto lock_map = read_agents_lock_file(files);
  std::vector<std::string> directories;
  for (const auto& selection : selections) directories.push_back(selection.directory);
  // This takes the names before they are validated. They serve here as keys into the lock map and
  // are not joined to a path.
  register_lock_repos(db_, lock_map, directories);
  std::vector<std::pair<std::string, Path>> roots;
  for (const SkillsFacet* facet : all_skills_facets()) {
    if (auto folder = facet->skills_dir()) roots.emplace_back(std::string(app_id(facet->app())), *folder);
  }
  if (const Path agents = get_home_dir() / ".agents" / "skills"; entry_exists(agents))
    roots.emplace_back("agents", agents);
  // The store comes last, so a copy in a tool's folder or the agents folder is preferred as the
  // source.
  roots.emplace_back("quilvane", store);
  std::vector<InstalledSkill> imported;
  for (const ImportSkillSelection& selection : selections) {
    // The name comes from the caller and is joined to folder paths below, so it has to pass
    // validation first.
    const auto directory = validate_skill_directory(selection.directory);
    if (!directory) {
      log::warn("跳过导入：{}", directory.error());
      continue;
    }
    std::optional<Path> source;
    for (const auto& [label, root] : roots) {
      if (!is_folder(root / *directory)) continue;
      log::debug("Skill '{}' found in source '{}'", *directory, label);
      // The first root wins. The loop still runs on, so that the log names the other places that
      // hold the skill.
      if (!source) source = root / *directory;
    }
    if (!source) continue;
    if (!files.path_exists(*source / "SKILL.md")) {
      log::warn("Skip importing '{}' because source '{}' has no SKILL.md", *directory, path_text(*source));
      continue;
    }
    const Path target = store / *directory;
    // A folder already in the store is kept and not overwritten by the tool's copy. This also
    // covers a source that is the store itself, where source and target are the same path.
    if (!entry_exists(target)) TRY(copy_skill_dir_atomic(files, *source, target, *directory));
    const LockOrigin origin = lookup_lock_skill(lock_map, *directory);
    // Metadata and hash are read from the store's copy, which may differ from the source when the
    // folder was there before.
    auto [name, description] = read_skill_md_metadata(files, target / "SKILL.md", *directory);
    InstalledSkill record{origin.id,      name,        description,   *directory,
                          origin.owner,   origin.name, origin.branch, origin.readme_url,
                          selection.apps, unix_now(),  std::nullopt,  0};
    // For these tools the flag follows from whether the tool's folder holds the skill, so the
    // caller's selection is overwritten by what is on disk.
    for (const SkillsFacet* facet : all_skills_facets()) {
      if (facet->flag() == SkillFlag::FromFolder)
        facet->set_in(record.apps, skill_exists_in_app(*directory, facet->app()));
    }
    // A hash that cannot be computed does not stop the import; the row is saved without it.
    if (auto hash = compute_content_hash(files, target)) record.content_hash = *hash;
    TRY(save_skill(db_, record));
    imported.push_back(std::move(record));
  }
  log::info("成功导入 {} 个 Skills", imported.size());
  return imported;
}

// The start-up migration of an older schema.

Result<std::size_t> SkillService::migrate_from_snapshot(Files& files) {
  // Works in one of two ways. With a usable snapshot, its rows say which skills exist and which
  // tools had them, and the tools' folders supply just the files. Without one, the folders supply
  // both. Either way the skills table is then cleared and rebuilt from the list gathered.
  std::unique_lock lock(state_lock_);
  const Path store = TRY(storage_dir());
  const auto lock_map = read_agents_lock_file(files);
  const auto snapshot = TRY(get_setting(db_, "skills_ssot_migration_snapshot"));
  std::vector<LegacySkillMigrationRow> legacy;
  bool snapshot_mode = false;
  if (snapshot && !is_blank(*snapshot)) {
    auto parsed = from_json_text<std::vector<LegacySkillMigrationRow>>(*snapshot);
    if (!parsed) {
      log::warn("解析 skills 迁移快照失败，将回退到文件系统扫描: {}", parsed.error());
    } else {
      legacy = std::move(*parsed);
      // A snapshot that parses to an empty list also falls back to the folder scan.
      snapshot_mode = !legacy.empty();
    }
  }
  // A vector, not a map, so rows are written in the order the names were first met.
  std::vector<std::pair<std::string, SkillApps>> wanted;
  // Finds the name's flags or adds an empty set. The reference points into the vector and is void
  // after the next addition, so use it at once, as both callers do.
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
    // A row for an unknown tool is dropped. A skill named in such rows alone never enters the
    // list.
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
      // With a snapshot, folders it does not name are left where they are and get no row.
      if (snapshot_mode &&
          std::none_of(wanted.begin(), wanted.end(), [&](const auto& w) { return w.first == name; })) {
        continue;
      }
      // The first tool to hold a name supplies the stored copy. If two tools both have "pdf", the
      // second finds it there and, in a scan, adds just its flag.
      if (!entry_exists(store / name)) TRY(copy_skill_dir_atomic(files, item, store / name, name));
      if (!snapshot_mode) facet->set_in(entry(name), true);
    }
  }
  // Cleared after the copying, so a copy that fails leaves the old rows in place.
  TRY(clear_skills(db_));
  std::vector<std::string> names;
  for (const auto& [name, apps] : wanted) names.push_back(name);
  register_lock_repos(db_, lock_map, names);
  std::size_t count = 0;
  for (const auto& [name, apps] : wanted) {
    const LockOrigin origin = lookup_lock_skill(lock_map, name);
    auto [display, description] = read_skill_md_metadata(files, store / name / "SKILL.md", name);
    InstalledSkill record{origin.id,    display,     description,   name,
                          origin.owner, origin.name, origin.branch, origin.readme_url,
                          apps,         unix_now(),  std::nullopt,  0};
    if (auto hash = compute_content_hash(files, store / name)) record.content_hash = *hash;
    TRY(save_skill(db_, record));
    ++count;
  }
  // The snapshot is read only while the migration is pending, and then again into the same rows.
  (void)set_setting(db_, "skills_ssot_migration_snapshot", "");
  log::info("Skills 迁移完成，共 {} 个", count);
  return count;
}

// Runs the migration when the stored flag is "1" or "true", and keeps the outcome for
// take_migration_result. An absent flag means nothing is pending.
void SkillService::run_startup_migration(Files& files) {
  const auto pending = get_setting(db_, "skills_ssot_migration_pending");
  if (!pending) {
    log::warn("✗ Failed to read skills migration flag: {}", pending.error());
    return;
  }
  if (*pending != "1" && *pending != "true") return;
  // The migration clears the skills table, so rows already there stop it and the flag is lowered
  // instead.
  if (auto existing = get_all_installed_skills(db_); existing && !existing->empty()) {
    log::info("Detected skills_ssot_migration_pending but skills table not empty; skipping auto import.");
    // A flag left standing brings the next start here again, to the same decision.
    (void)set_setting(db_, "skills_ssot_migration_pending", "false");
    return;
  }
  auto migrated = migrate_from_snapshot(files);
  // Taken after the migration has returned, so a caller asking for the result does not wait while
  // folders are copied. The migration takes state_lock_ itself.
  const std::lock_guard guard(result_mutex_);
  if (!migrated) {
    log::warn("✗ Failed to auto import legacy skills to SSOT: {}", migrated.error());
    // The flag is not lowered here, so the next start tries again if the table is still empty.
    migration_result_ = SkillsMigrationResult{0, migrated.error().text()};
    return;
  }
  log::info("✓ Auto imported {} skill(s) into SSOT", *migrated);
  // Importing nothing is a success without a result to report, but the flag is lowered all the
  // same.
  if (*migrated > 0) migration_result_ = SkillsMigrationResult{*migrated, std::nullopt};
  // A flag left standing finds the rows there at the next start, which then skips the import.
  (void)set_setting(db_, "skills_ssot_migration_pending", "false");
}

// Hands over the result once. A moved-from optional still counts as holding a value, so the reset
// is what makes the next call return nothing.
std::optional<SkillsMigrationResult> SkillService::take_migration_result() {
  const std::lock_guard guard(result_mutex_);
  auto result = std::move(migration_result_);
  migration_result_.reset();
  return result;
}

}  // namespace quilvane
