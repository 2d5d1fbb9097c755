/*
 * Runs the skill service against a temporary home and checks the folders, links, database rows and
 * backups it leaves behind. Tests usually begin by installing the pdf skill from a ZIP built on
 * the spot, then toggle, reconcile, uninstall or restore it. They share the service, database and
 * home of the base fixture, so a test that goes through several rounds has to clean up between
 * them. The recurring rule is that a folder the user made is never lost, even when a managed skill
 * of the same name wants its place.
 */
#include "base/left_undone.h"
#include "model/app_type.h"
#include "settings/settings_store.h"
#include "skill_test_home.h"
#include "store/library_store.h"
#include "store/settings_store.h"
#include "tools/skills_facet.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

namespace fs = std::filesystem;

// Planting comes before checking: plant_user_folders() fills fingerprints_, and
// expect_user_folders_kept() compares against it. A tool that was not planted would be looked up
// under an empty fingerprint.
class SkillSync : public SkillTest {
 protected:
  // The archive holds a single skill, so the first of the installed ones is the one wanted; at(0)
  // throws if the service reports none.
  InstalledSkill install_pdf(AppType app = AppType::Claude) {
    return must(service_->install_from_zip(no_plan_, write_zip("pdf.zip", pdf_skill()), app, undone)).at(0);
  }
  /// The user's own folder named like the managed skill, different in each tool.
  void plant_user_folders() {
    for (const SkillsFacet* facet : all_skills_facets()) {
      // The place comes from the service and is then made relative, because home_.write() is given
      // paths below the home.
      const Path folder = tool_dir(facet->app()) / "pdf";
      home_.write(folder.lexically_relative(home_.path()) / "SKILL.md",
                  fmt::format("---\nname: my own pdf for {}\n---\n", app_id(facet->app())));
      home_.write(folder.lexically_relative(home_.path()) / "notes" / "mine.txt", "keep me");
      // Taken only once both files are written, so that it stands for the finished folder.
      fingerprints_[facet->app()] = must(skill_dir_fingerprint(no_plan_, folder));
    }
  }
  /// Each planted folder still stands as it was, or a backup holds it exactly.
  void expect_user_folders_kept() {
    // One listing serves the whole loop, as nothing in the loop makes or removes a backup.
    const auto backups = must(service_->list_backups(no_plan_));
    for (const SkillsFacet* facet : all_skills_facets()) {
      SCOPED_TRACE(app_id(facet->app()));
      const Path folder = tool_dir(facet->app()) / "pdf";
      const std::string& wanted = fingerprints_[facet->app()];
      // The link test is needed because is_directory() follows links: an entry linked to the
      // stored skill would otherwise pass for a real folder.
      if (!fs::is_symlink(folder) && fs::is_directory(folder) &&
          must(skill_dir_fingerprint(no_plan_, folder)) == wanted) {
        continue;
      }
      const bool backed_up = std::any_of(backups.begin(), backups.end(), [&](const SkillBackupEntry& backup) {
        // Both the origin and the contents must match, so one tool's backup cannot stand in for
        // another's. The copied folder lies in "skill" below the backup's path. A backup that
        // cannot be fingerprinted counts as no match and does not end the test.
        return backup.source_path == folder.string() &&
               skill_dir_fingerprint(no_plan_, Path(backup.backup_path) / "skill").value_or("") == wanted;
      });
      EXPECT_TRUE(backed_up) << "the user's folder is lost";
    }
  }

  std::map<AppType, std::string> fingerprints_;
};

// One round for each way of syncing. The results of the toggles are dropped on purpose: whether a
// tool accepts the skill over a foreign folder is not the point here, only what becomes of that
// folder.
TEST_F(SkillSync, AUsersOwnFolderSurvivesEverySyncToggleUpdateAndUninstallInEveryTool) {
  for (const SkillSyncMethod method :
       {SkillSyncMethod::Auto, SkillSyncMethod::Copy, SkillSyncMethod::Symlink}) {
    SCOPED_TRACE(enum_name(method));
    // The settings are read, changed in one field and written back whole, so that the others keep
    // their values.
    AppSettings settings = settings_store().get_app_settings();
    settings.skill_sync_method = method;
    must(settings_store().update_settings(no_plan_, settings));
    plant_user_folders();
    // Installing for Claude meets Claude's own pdf first.
    const InstalledSkill skill = install_pdf();
    expect_user_folders_kept();
    for (const SkillsFacet* facet : all_skills_facets()) {
      (void)service_->set_skill_app_enabled(no_plan_, skill.id, facet->app(), true, undone);
      expect_user_folders_kept();
    }
    // Each tool is reconciled twice, once before its flag is turned off and once after, since the
    // two runs can treat the entry named pdf differently.
    for (const SkillsFacet* facet : all_skills_facets()) {
      must(service_->sync_app_skills(no_plan_, facet->app(), undone));
      (void)service_->set_skill_app_enabled(no_plan_, skill.id, facet->app(), false, undone);
      must(service_->sync_app_skills(no_plan_, facet->app(), undone));
    }
    expect_user_folders_kept();
    must(service_->uninstall_skill_everywhere(no_plan_, skill.id, undone));
    expect_user_folders_kept();
    // Pi's foreign folder was never touched; every other is restorable byte for byte.
    EXPECT_EQ(must(skill_dir_fingerprint(no_plan_, tool_dir(AppType::Pi) / "pdf")),
              fingerprints_[AppType::Pi]);
    // The next round plants its folders afresh. The result is ignored, as an entry may be gone
    // already.
    for (const SkillsFacet* facet : all_skills_facets())
      (void)remove_tree_or_link(tool_dir(facet->app()) / "pdf");
    // The old backups must go too. Every round plants the same contents at the same paths, so a
    // backup left from this one would hide a folder lost in the next.
    for (const SkillBackupEntry& backup : must(service_->list_backups(no_plan_)))
      must(service_->delete_backup(backup.backup_id));
  }
}

// The user's folder stands in Codex's directory before the skill is turned on there, so the toggle
// has to move it out of the way. Its hash is taken first, as the measure for what the restore
// brings back.
TEST_F(SkillSync, ABackupOfAUsersFolderRestoresItByteForByte) {
  home_.write(".codex/skills/pdf/SKILL.md", "---\nname: mine\n---\nmy words\n");
  home_.write(".codex/skills/pdf/run.sh", "#!/bin/sh\n");
  const std::string mine = must(compute_content_hash(no_plan_, tool_dir(AppType::Codex) / "pdf"));
  const InstalledSkill skill = install_pdf();
  must(service_->set_skill_app_enabled(no_plan_, skill.id, AppType::Codex, true, undone));
  must(service_->uninstall_skill_everywhere(no_plan_, skill.id, undone));
  const auto backups = must(service_->list_backups(no_plan_));
  // Found by its origin and not by its position, because uninstalling makes a backup of the skill
  // as well.
  const auto theirs = std::find_if(backups.begin(), backups.end(), [&](const SkillBackupEntry& backup) {
    return backup.source_path == (tool_dir(AppType::Codex) / "pdf").string();
  });
  ASSERT_NE(theirs, backups.end());
  const InstalledSkill restored =
      must(service_->restore_backup(no_plan_, theirs->backup_id, AppType::Codex, undone));
  // The hash in the returned record and the one computed anew from the disk are checked
  // separately: a right record would not prove that the files are right.
  EXPECT_EQ(restored.content_hash, mine);
  EXPECT_EQ(must(compute_content_hash(no_plan_, tool_dir(AppType::Codex) / "pdf")), mine);
}

// The skill is on for Claude and Gemini when it is removed, but restored for Claude alone. The
// flags afterwards follow the tool named in the restore, not those the skill had before.
TEST_F(SkillSync, UninstallKeepsABackupThatRestoresTheSkillForTheToolItIsRestoredFrom) {
  const InstalledSkill skill = install_pdf();
  must(service_->set_skill_app_enabled(no_plan_, skill.id, AppType::Gemini, true, undone));
  const SkillUninstallResult result = must(service_->uninstall_skill_everywhere(no_plan_, skill.id, undone));
  ASSERT_TRUE(result.backup_path);
  EXPECT_TRUE(fs::exists(Path(*result.backup_path) / "skill" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(Path(*result.backup_path) / "meta.json"));
  // The stored copy, both tools' entries and the row must all be gone, so that what is found after
  // the restore can only have come from the backup.
  EXPECT_FALSE(fs::exists(store() / "pdf"));
  EXPECT_FALSE(fs::exists(tool_dir(AppType::Claude) / "pdf"));
  EXPECT_FALSE(fs::exists(tool_dir(AppType::Gemini) / "pdf"));
  EXPECT_FALSE(must(get_skill_by_id(*db_, skill.id)));

  // A backup's id is the last part of its folder's path.
  const std::string id = Path(*result.backup_path).filename().string();
  const InstalledSkill restored = must(service_->restore_backup(no_plan_, id, AppType::Claude, undone));
  EXPECT_TRUE(restored.apps.get(AppType::Claude));
  EXPECT_FALSE(restored.apps.get(AppType::Gemini));
  EXPECT_EQ(must(get_skill_by_id(*db_, skill.id))->apps, restored.apps);
  EXPECT_EQ(restored.content_hash, skill.content_hash);
  EXPECT_TRUE(fs::exists(tool_dir(AppType::Claude) / "pdf" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(tool_dir(AppType::Gemini) / "pdf"));
  EXPECT_THAT(error_of(service_->restore_backup(no_plan_, id, AppType::Claude, undone)),
              testing::HasSubstr("Skill already exists, please uninstall the current one first"));
  // An id has to be a plain folder name. These are the parent folder, a path with either
  // separator, a blank and a Windows drive prefix.
  for (const char* bad : {"..", "a/b", "a\\b", "  ", "C:"}) {
    EXPECT_THAT(error_of(service_->restore_backup(no_plan_, bad, AppType::Claude, undone)),
                testing::HasSubstr("Invalid backup id"));
  }
}

TEST_F(SkillSync, ToolsWithoutAFlagAndThoseThatTakeNoEntries) {
  const InstalledSkill skill = install_pdf();
  // Claude Desktop has a folder but is given nothing.
  must(service_->set_skill_app_enabled(no_plan_, skill.id, AppType::ClaudeDesktop, true, undone));
  EXPECT_FALSE(fs::exists(tool_dir(AppType::ClaudeDesktop) / "pdf"));
  // OpenClaw has no flag to keep; its entry is not taken for a disabled one by the next reconcile.
  must(service_->set_skill_app_enabled(no_plan_, skill.id, AppType::OpenClaw, true, undone));
  // The entry has to stand before the reconcile, or finding it afterwards would not show that it
  // was kept.
  ASSERT_TRUE(fs::exists(tool_dir(AppType::OpenClaw) / "pdf" / "SKILL.md"));
  must(service_->sync_app_skills(no_plan_, AppType::OpenClaw, undone));
  EXPECT_TRUE(fs::exists(tool_dir(AppType::OpenClaw) / "pdf" / "SKILL.md"));
  // Pi's state is read from its folder, not stored.
  must(service_->set_skill_app_enabled(no_plan_, skill.id, AppType::Pi, true, undone));
  // Asked of the service and not of the database, since a stored row drops the Pi flag.
  EXPECT_TRUE(must(service_->list_installed_skills()).at(0).apps.get(AppType::Pi));
  must(service_->set_skill_app_enabled(no_plan_, skill.id, AppType::Pi, false, undone));
  EXPECT_FALSE(must(service_->list_installed_skills()).at(0).apps.get(AppType::Pi));
}

// Four entries meet one reconcile: a link into the store without a row, a folder of the user's, a
// hidden folder and the managed skill. Only the first may go.
TEST_F(SkillSync, ReconcilingRemovesStaleLinksIntoTheStoreAndKeepsEverythingElse) {
  const InstalledSkill skill = install_pdf(AppType::Codex);
  const Path codex = tool_dir(AppType::Codex);
  // The target exists, so the link is not a broken one. It is stale because no installed skill
  // stands behind it.
  fs::create_directories(store() / "gone");
  fs::create_directory_symlink(store() / "gone", codex / "gone");
  home_.write(".codex/skills/mine/SKILL.md", "mine");
  home_.write(".codex/skills/.hidden/SKILL.md", "hidden");
  must(service_->sync_app_skills(no_plan_, AppType::Codex, undone));
  EXPECT_FALSE(fs::exists(codex / "gone"));
  EXPECT_TRUE(fs::exists(codex / "mine" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(codex / ".hidden" / "SKILL.md"));
  EXPECT_TRUE(fs::is_symlink(codex / "pdf"));
  // The flags are cleared in the row directly, past the service's toggle, so the entry is still
  // there and the reconcile itself has to notice that it is no longer wanted.
  must(update_skill_app_flags(*db_, skill.id, {}));
  must(service_->sync_app_skills(no_plan_, AppType::Codex, undone));
  EXPECT_FALSE(fs::exists(codex / "pdf"));
}

// The note in the settings names the tool whose toggle was under way. When the folder and the row
// disagree, the row wins: an entry is put back if the row says on and removed if it says off. Both
// halves are set up by hand to stand for a process that died in between.
TEST_F(SkillSync, AToggleCutShortBetweenTheFolderAndTheRowIsFinishedAtTheNextStart) {
  const InstalledSkill skill = install_pdf(AppType::Claude);
  const Path claude = tool_dir(AppType::Claude) / "pdf";
  const Path gemini = tool_dir(AppType::Gemini) / "pdf";
  ASSERT_TRUE(fs::exists(claude / "SKILL.md"));
  // Turning it off for Claude Code, killed after the entry went and before the row changed: the row says on.
  must(remove_tree_or_link(claude));
  must(set_setting(*db_, "skill_toggle_in_progress", "claude"));
  service_->finish_interrupted_toggle(no_plan_);
  EXPECT_TRUE(fs::exists(claude / "SKILL.md"));
  // Turning it on for Gemini CLI, killed after the entry was made: the row says off.
  fs::create_directories(gemini.parent_path());
  fs::create_directory_symlink(store() / "pdf", gemini);
  must(set_setting(*db_, "skill_toggle_in_progress", "gemini"));
  service_->finish_interrupted_toggle(no_plan_);
  EXPECT_FALSE(fs::exists(gemini));
  // The note is cleared once the toggle is settled, or every later start would take it up again.
  EXPECT_EQ(must(get_setting(*db_, "skill_toggle_in_progress")), std::nullopt);
  // A toggle that ran whole leaves no note.
  must(service_->set_skill_app_enabled(no_plan_, skill.id, AppType::Gemini, true, undone));
  EXPECT_EQ(must(get_setting(*db_, "skill_toggle_in_progress")), std::nullopt);
  EXPECT_TRUE(fs::exists(gemini / "SKILL.md"));
}

TEST_F(SkillSync, AStoreThatIsAToolsOwnFolderIsRefused) {
  const InstalledSkill skill = install_pdf();
  AppSettings settings = settings_store().get_app_settings();
  // With this folder as its configuration, Claude's skills directory is the store itself. An entry
  // made there would be the stored skill, so the sync has to refuse.
  settings.claude_config_dir = (home_ / ".quilvane").string();
  must(settings_store().update_settings(no_plan_, settings));
  EXPECT_THAT(error_of(service_->sync_skill_to_app(no_plan_, skill, AppType::Claude, undone)),
              testing::HasSubstr("Skill 存储目录不能与 Claude 的 Skills 目录相同"));
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// The user's backup is made first and is therefore the oldest. Pruning by age alone would drop it
// before any other.
TEST_F(SkillSync, PruningKeepsTwentyBackupsOfTheStoreAndEveryOneOfAUsersOwnFolder) {
  home_.write(".codex/skills/pdf/SKILL.md", "---\nname: mine\n---\n");
  const InstalledSkill skill = install_pdf();
  const Path users = must(service_->backup_folder(no_plan_, skill, tool_dir(AppType::Codex) / "pdf", undone));
  // One more than the twenty that are kept: 22 backups are made in all, the oldest of the store
  // goes, and 20 + 1 = 21 remain.
  for (int i = 0; i < 21; ++i) must(service_->backup_folder(no_plan_, skill, store() / "pdf", undone));
  const auto backups = must(service_->list_backups(no_plan_));
  EXPECT_EQ(backups.size(), 21u);
  EXPECT_TRUE(fs::exists(users / "skill" / "SKILL.md"));
}

}  // namespace
}  // namespace quilvane::test
