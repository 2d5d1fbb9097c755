/*
 * Plants skill folders in a temporary home and checks how the service lists, imports and removes
 * them. It covers folders that no row knows, the list when there are no repositories, and a folder
 * of Pi's that shares its name with an installed skill. Each test compares the service's answer
 * with the folders or the rows it leaves behind.
 */
#include "base/left_undone.h"
#include "skill_test_home.h"
#include "store/library_store.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

namespace fs = std::filesystem;

using SkillLists = SkillTest;

TEST_F(SkillLists, UnmanagedFoldersAreFoundOnceAndImportedWithTheirOriginFromTheLockFile) {
  home_.write(".claude/skills/pdf/SKILL.md", "---\nname: PDF tools\n---\n");
  home_.write(".codex/skills/pdf/SKILL.md", "---\nname: PDF tools\n---\n");
  // Neither of these two may be found: one name begins with a dot, the other folder has no
  // SKILL.md.
  home_.write(".codex/skills/.hidden/SKILL.md", "x");
  home_.write(".codex/skills/nofile/readme.md", "x");
  // No field holds the branch; "dev" is found only in the /tree/dev/ part of sourceUrl.
  home_.write(".agents/.skill-lock.json",
              R"({"skills":{"pdf":{"source":"owner1/repo1","sourceType":"github",)"
              R"("sourceUrl":"https://github.com/owner1/repo1/tree/dev/pdf"}}})");
  const auto found = must(service_->scan_unmanaged(no_plan_));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].directory, "pdf");
  EXPECT_EQ(found[0].name, "PDF tools");
  // One folder name in two tools gives one entry that names both, with the path of the first.
  EXPECT_EQ(found[0].found_in, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(found[0].path, (tool_dir(AppType::Claude) / "pdf").string());

  // "../x" is no plain folder name and "absent" is in no tool. Both are passed over, and pdf is
  // still imported.
  const auto imported = must(service_->import_from_apps(
      no_plan_, {{"pdf", SkillApps{AppType::Codex}}, {"../x", {}}, {"absent", {}}}));
  ASSERT_EQ(imported.size(), 1u);
  // The id begins with the source from the lock file, where a skill from a zip gets "local:".
  EXPECT_EQ(imported[0].id, "owner1/repo1:pdf");
  EXPECT_EQ(imported[0].repo_branch, "dev");
  EXPECT_TRUE(imported[0].apps.get(AppType::Codex));
  EXPECT_TRUE(fs::exists(store() / "pdf" / "SKILL.md"));
  const auto repos = must(load_skill_repos(*db_));
  // The import also adds the repository to the saved list, with the branch read from the address.
  EXPECT_TRUE(std::any_of(repos.begin(), repos.end(), [](const SkillRepo& repo) {
    return repo.owner == "owner1" && repo.name == "repo1" && repo.branch == "dev";
  }));
  // The tools keep their own folders, and the skill is no longer unmanaged.
  EXPECT_FALSE(fs::is_symlink(tool_dir(AppType::Claude) / "pdf"));
  EXPECT_TRUE(must(service_->scan_unmanaged(no_plan_)).empty());
}

TEST_F(SkillLists, WithoutRepositoriesTheListIsTheInstalledSkillsByName) {
  // Whatever repositories the database starts with are deleted, so only installed skills can be
  // listed.
  for (const SkillRepo& repo : must(load_skill_repos(*db_)))
    must(delete_skill_repo_row(*db_, repo.owner, repo.name));
  must(service_->install_from_zip(no_plan_,
                                  write_zip("two.zip", {{"zeta/SKILL.md", "---\nname: Zeta\n---\n"},
                                                        {"alpha/SKILL.md", "---\nname: alpha\n---\n"}}),
                                  AppType::Claude, undone));
  const auto listed = must(service_->list_skills());
  ASSERT_EQ(listed.size(), 2u);
  // The archive has zeta first, and a plain byte comparison of the names would also put "Zeta"
  // before "alpha".
  EXPECT_EQ(listed[0].key, "local:alpha");
  EXPECT_TRUE(listed[0].installed);
  EXPECT_FALSE(listed[0].repo_owner);
  EXPECT_EQ(listed[1].name, "Zeta");
  // A skill from a zip has no repository to fetch a newer copy from.
  EXPECT_THAT(error_of(service_->update_skill(no_plan_, "local:alpha", undone)),
              testing::HasSubstr("Cannot update local skill"));
}

TEST_F(SkillLists, PisOwnFolderOfTheSameNameIsNeverReplacedOrRemoved) {
  home_.write(".pi/agent/skills/pdf/SKILL.md", "---\nname: Pi's own\n---\n");
  const InstalledSkill skill =
      must(service_->install_from_zip(no_plan_, write_zip("pdf.zip", pdf_skill()), AppType::Claude, undone))
          .at(0);
  // The message says that Pi already has a Skill of the same name with different content.
  EXPECT_THAT(error_of(service_->set_skill_app_enabled(no_plan_, skill.id, AppType::Pi, true, undone)),
              testing::HasSubstr("Pi 中已存在同名但内容不同的 Skill"));
  const SkillUninstallResult result = must(service_->uninstall_skill_everywhere(no_plan_, skill.id, undone));
  // The uninstall itself succeeds; these two fields tell the caller that Pi's folder was left and
  // where it is.
  EXPECT_EQ(result.preserved_pi_path, (tool_dir(AppType::Pi) / "pdf").string());
  EXPECT_EQ(result.pi_cleanup_incomplete, true);
  EXPECT_EQ(home_.read(".pi/agent/skills/pdf/SKILL.md"), "---\nname: Pi's own\n---\n");
  // The backup came from the store, not from Pi's folder.
  ASSERT_TRUE(result.backup_path);
  // Pi's folder holds a SKILL.md only, so tool.sh shows which of the two was saved.
  EXPECT_EQ(must(read_file(Path(*result.backup_path) / "skill" / "tool.sh")), "#!/bin/sh\necho pdf\n");
}

}  // namespace
}  // namespace quilvane::test
