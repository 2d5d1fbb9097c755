#include <algorithm>
#include <utility>

#include "base/left_undone.h"
#include "base/text.h"
#include "base/told.h"
#include "commands/command_groups.h"
#include "skills/skill_service.h"

namespace quilvane {
namespace {

// File and network work runs on a worker, so that the window stays responsive while a large archive unpacks.

Result<std::vector<SkillRepo>> get_skill_repos(SkillService& service) { return service.repos(); }
Result<bool> add_skill_repo(SkillService& service, SkillRepo repo) {
  TRY(service.add_repo(repo));
  return true;
}
Result<bool> remove_skill_repo(SkillService& service, std::string owner, std::string name) {
  TRY(service.remove_repo(owner, name));
  return true;
}
Result<std::vector<SkillListing>> get_skills(SkillService& service) { return service.list_skills(); }
Result<std::vector<SkillListing>> get_skills_for_app(SkillService& service, std::string app) {
  TRY(parse_app_type(app));
  return service.list_skills();
}
// A list that is empty because no repository could be fetched is a failure, not "nothing found": the window
// says which repositories failed and offers to try again. Some failing still gives what the others offer.
Result<std::vector<DiscoverableSkill>> discover_available_skills(SkillService& service) {
  const std::vector<SkillRepo> repos = TRY(service.repos());
  std::vector<std::string> failed;
  std::vector<DiscoverableSkill> found = service.discover_available(repos, &failed);
  const auto enabled = std::ranges::count_if(repos, [](const SkillRepo& repo) { return repo.enabled; });
  if (enabled > 0 && std::cmp_equal(failed.size(), enabled)) {
    const std::string names = join(failed, ", ");
    return fail_told(
        Told::SkillReposUnreachable, {names},
        "获取技能仓库失败: {} (Could not fetch the skill repositories {}; the log has each reason)", names,
        names);
  }
  return found;
}
Result<std::vector<InstalledSkill>> get_installed_skills(SkillService& service) {
  return service.list_installed_skills();
}
Result<bool> install_skill(SkillService& service, Files& files, LeftUndone& undone, std::string directory) {
  TRY(service.install_discovered_skill_for_app(files, default_skills_app(), directory, undone));
  return true;
}
Result<bool> install_skill_for_app(SkillService& service, Files& files, LeftUndone& undone, std::string app,
                                   std::string directory) {
  TRY(service.install_discovered_skill_for_app(files, TRY(parse_app_type(app)), directory, undone));
  return true;
}
Result<InstalledSkill> install_skill_unified(SkillService& service, Files& files, LeftUndone& undone,
                                             DiscoverableSkill skill, std::string current_app) {
  return service.install_from_repo(files, skill, TRY(parse_app_type(current_app)), undone);
}
Result<std::vector<InstalledSkill>> install_skills_from_zip(SkillService& service, Files& files,
                                                            LeftUndone& undone, std::string file_path,
                                                            std::string current_app) {
  const AppType app = TRY(parse_app_type(current_app));
  return service.install_from_zip(files, Path(file_path), app, undone);
}
Result<bool> toggle_skill_app(SkillService& service, Files& files, LeftUndone& undone, std::string id,
                              std::string app, bool enabled) {
  TRY(service.set_skill_app_enabled(files, id, TRY(parse_app_type(app)), enabled, undone));
  return true;
}
/// An uninstall's answer, with what it went on without.
Result<SkillUninstallResult> with_left_undone(Result<SkillUninstallResult> result, LeftUndone& undone) {
  if (result) add_left_undone(result->warnings, undone);
  return result;
}
Result<SkillUninstallResult> uninstall_skill(SkillService& service, Files& files, LeftUndone& undone,
                                             std::string directory) {
  return with_left_undone(service.uninstall_by_directory(files, directory, undone), undone);
}
Result<SkillUninstallResult> uninstall_skill_for_app(SkillService& service, Files& files, LeftUndone& undone,
                                                     std::string app, std::string directory) {
  TRY(parse_app_type(app));
  return with_left_undone(service.uninstall_by_directory(files, directory, undone), undone);
}
Result<SkillUninstallResult> uninstall_skill_unified(SkillService& service, Files& files, LeftUndone& undone,
                                                     std::string id) {
  return with_left_undone(service.uninstall_skill_everywhere(files, id, undone), undone);
}
Result<std::vector<UnmanagedSkill>> scan_unmanaged_skills(SkillService& service, Files& files) {
  return service.scan_unmanaged(files);
}
Result<std::vector<InstalledSkill>> import_skills_from_apps(SkillService& service, Files& files,
                                                            std::vector<ImportSkillSelection> imports) {
  return service.import_from_apps(files, imports);
}
Result<std::vector<SkillBackupEntry>> get_skill_backups(SkillService& service, Files& files) {
  return service.list_backups(files);
}
Result<bool> delete_skill_backup(SkillService& service, std::string backup_id) {
  TRY(service.delete_backup(backup_id));
  return true;
}
Result<InstalledSkill> restore_skill_backup(SkillService& service, Files& files, LeftUndone& undone,
                                            std::string backup_id, std::string current_app) {
  return service.restore_backup(files, backup_id, TRY(parse_app_type(current_app)), undone);
}
Result<SkillsShSearchResult> search_skills_sh(SkillService& service, std::string query, std::uint64_t limit,
                                              std::uint64_t offset) {
  return service.search_directory(query, limit, offset);
}
Result<StorageMigrationResult> migrate_skill_storage(SkillService& service, Files& files, LeftUndone& undone,
                                                     SkillStorageLocation target) {
  return service.migrate_storage(files, target, undone);
}
Result<std::vector<SkillUpdateInfo>> check_skill_updates(SkillService& service, Files& files) {
  return service.check_updates(files);
}
Result<InstalledSkill> update_skill(SkillService& service, Files& files, LeftUndone& undone, std::string id) {
  return service.update_skill(files, id, undone);
}
std::optional<SkillsMigrationResult> get_skills_migration_result(SkillService& service) {
  return service.take_migration_result();
}

/// The path of the ZIP file the user picks, or nothing when they cancel.
Task<std::optional<std::string>> pick_zip_file(AppHandle& handle, std::optional<std::string> title) {
  co_return co_await await_callback<std::optional<std::string>>([&](auto done) {
    handle.shell.choose_file({.kind = Shell::FileDialog::Kind::Open,
                              .filter_name = "ZIP",
                              .extensions = {"zip", "ZIP"},
                              .title = std::move(title)},
                             [done](std::optional<std::string> path) {
                               post_io([done, path = std::move(path)]() mutable { done(std::move(path)); });
                             });
  });
}

}  // namespace

void register_skill_commands(CommandTable& table) {
  table.sync("get_skill_repos", &get_skill_repos);
  table.sync("add_skill_repo", &add_skill_repo, "repo");
  table.sync("remove_skill_repo", &remove_skill_repo, "owner", "name");
  table.async("get_skills", &get_skills);
  table.async("get_skills_for_app", &get_skills_for_app, "app");
  table.async("discover_available_skills", &discover_available_skills);
  table.async("get_installed_skills", &get_installed_skills);
  table.async("install_skill", &install_skill, "directory");
  table.async("install_skill_for_app", &install_skill_for_app, "app", "directory");
  table.async("install_skill_unified", &install_skill_unified, "skill", "currentApp");
  table.async("install_skills_from_zip", &install_skills_from_zip, "filePath", "currentApp");
  table.async("toggle_skill_app", &toggle_skill_app, "id", "app", "enabled");
  table.async("uninstall_skill", &uninstall_skill, "directory");
  table.async("uninstall_skill_for_app", &uninstall_skill_for_app, "app", "directory");
  table.async("uninstall_skill_unified", &uninstall_skill_unified, "id");
  table.async("scan_unmanaged_skills", &scan_unmanaged_skills);
  table.async("import_skills_from_apps", &import_skills_from_apps, "imports");
  table.async("get_skill_backups", &get_skill_backups);
  table.async("delete_skill_backup", &delete_skill_backup, "backupId");
  table.async("restore_skill_backup", &restore_skill_backup, "backupId", "currentApp");
  table.async("search_skills_sh", &search_skills_sh, "query", "limit", "offset");
  table.async("migrate_skill_storage", &migrate_skill_storage, "target");
  table.async("check_skill_updates", &check_skill_updates);
  table.async("update_skill", &update_skill, "id");
  table.async("get_skills_migration_result", &get_skills_migration_result);
  table.async("pick_zip_file", &pick_zip_file, "title");
}

}  // namespace quilvane
