/*
 * Moves the skill store to its other location, rebuilds rows from a snapshot kept in the settings,
 * and checks names, repository coordinates and content hashes. To make a move fail, two tests set
 * a file fault hook that gets the target path and returns an error for the chosen ones. They clear
 * the hook before they check the results, so that it does not reach later work.
 */
#include <gmock/gmock.h>

#include "base/left_undone.h"
#include "settings/settings_store.h"
#include "skill_test_home.h"
#include "skills/skill_refs.h"
#include "store/library_store.h"
#include "store/settings_store.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

namespace fs = std::filesystem;

using SkillMigration = SkillTest;

TEST_F(SkillMigration, MovingTheStoreMovesEverySkillAndRepointsTheTools) {
  must(service_->install_from_zip(
      no_plan_,
      write_zip("two.zip", {{"a/SKILL.md", "---\nname: a\n---\n"}, {"b/SKILL.md", "---\nname: b\n---\n"}}),
      AppType::Codex, undone));
  // store() gives the new place once the move is done, so the old one has to be noted first.
  const Path old_store = store();
  const auto result = must(service_->migrate_storage(no_plan_, SkillStorageLocation::Unified, undone));
  EXPECT_EQ(result.migrated_count, 2u);
  EXPECT_EQ(result.skipped_count, 0u);
  EXPECT_TRUE(result.errors.empty());
  EXPECT_EQ(store(), home_ / ".agents" / "skills");
  for (const char* name : {"a", "b"}) {
    EXPECT_FALSE(fs::exists(old_store / name));
    EXPECT_TRUE(fs::exists(store() / name / "SKILL.md"));
    // The old folder is gone, so a link left as it was would lead nowhere.
    EXPECT_EQ(fs::read_symlink(tool_dir(AppType::Codex) / name), store() / name);
  }
  // Moving to the place where the store already is has to be harmless.
  EXPECT_TRUE(
      must(service_->migrate_storage(no_plan_, SkillStorageLocation::Unified, undone)).errors.empty());
}

TEST_F(SkillMigration, AFailedSettingSaveMovesEverySkillBack) {
  must(service_->install_from_zip(no_plan_, write_zip("a.zip", {{"a/SKILL.md", "---\nname: a\n---\n"}}),
                                  AppType::Claude, undone));
  const Path old_store = store();
  const Path settings_file = settings_store().path();
  // Only writing the settings file fails. Other targets get an empty error code, which means no
  // error, so the folders themselves can be moved and have to be moved back.
  set_file_fault_hook([&](const Path& target) {
    return target == settings_file ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
  });
  EXPECT_FALSE(service_->migrate_storage(no_plan_, SkillStorageLocation::Unified, undone));
  set_file_fault_hook(nullptr);
  // With the setting unsaved, the store is still looked for in the old place, so the skills have
  // to be there.
  EXPECT_EQ(store(), old_store);
  EXPECT_TRUE(fs::exists(old_store / "a" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(home_ / ".agents" / "skills" / "a"));
  // fs::exists follows a link, so this needs both the tool's entry and the folder behind it.
  EXPECT_TRUE(fs::exists(tool_dir(AppType::Claude) / "a" / "SKILL.md"));
}

TEST_F(SkillMigration, AToolWhoseEntryCouldNotBePointedAtTheNewStoreIsNamedInTheAnswer) {
  must(service_->install_from_zip(no_plan_, write_zip("a.zip", {{"a/SKILL.md", "---\nname: a\n---\n"}}),
                                  AppType::Claude, undone));
  const Path claude = tool_dir(AppType::Claude);
  // Compares the direct parent only: the entry "a" in Claude's folder is refused, a path below "a"
  // is not.
  set_file_fault_hook([&](const Path& target) {
    return target.parent_path() == claude ? std::make_error_code(std::errc::operation_not_permitted)
                                          : std::error_code();
  });
  const auto result = must(service_->migrate_storage(no_plan_, SkillStorageLocation::Unified, undone));
  set_file_fault_hook(nullptr);
  // The skill counts as moved, because its folder is in the new store. The tool's entry that could
  // not be changed is reported in errors and does not undo the move.
  EXPECT_EQ(result.migrated_count, 1u);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_THAT(result.errors[0], testing::HasSubstr("a: "));
  EXPECT_THAT(result.errors[0], testing::HasSubstr("Claude"));
}

TEST_F(SkillMigration, TheStartUpMigrationRebuildsRowsFromTheSnapshotOnce) {
  home_.write(".codex/skills/pdf/SKILL.md", "---\nname: PDF\ndescription: d\n---\n");
  home_.write(".claude/skills/other/SKILL.md", "---\nname: other\n---\n");
  must(set_setting(*db_, "skills_ssot_migration_pending", "true"));
  // Four entries for two rows: pdf is named for two tools and becomes one row with both flags,
  // "gone" has no folder anywhere, and "../x" is refused as a name.
  must(set_setting(*db_, "skills_ssot_migration_snapshot",
                   R"([{"directory":"pdf","app_type":"codex"},{"directory":"pdf","app_type":"claude"},)"
                   R"({"directory":"gone","app_type":"gemini"},{"directory":"../x","app_type":"claude"}])"));
  service_->run_startup_migration(no_plan_);
  const auto rows = must(get_all_installed_skills(*db_));
  ASSERT_EQ(rows.size(), 2u);
  const InstalledSkill& pdf = *rows.find("local:pdf");
  EXPECT_EQ(pdf.name, "PDF");
  EXPECT_TRUE(pdf.apps.get(AppType::Codex));
  EXPECT_TRUE(pdf.apps.get(AppType::Claude));
  EXPECT_TRUE(pdf.content_hash);
  EXPECT_TRUE(fs::exists(store() / "pdf" / "SKILL.md"));
  // This folder is in Claude's skills but not in the snapshot, and the snapshot decides what is
  // taken over.
  EXPECT_FALSE(fs::exists(store() / "other"));
  // There is no SKILL.md to read a name from, so the folder name serves as the name.
  EXPECT_EQ(rows.find("local:gone")->name, "gone");
  // The flag is turned to "false", so the next start does not rebuild the rows again.
  EXPECT_EQ(must(get_setting(*db_, "skills_ssot_migration_pending")), "false");

  const auto result = service_->take_migration_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(write_json(to_json(*result)), R"({"count":2})");
  // Taking the result empties it; a second caller gets nothing.
  EXPECT_FALSE(service_->take_migration_result());
}

TEST(SkillRefs, RepositoryCoordinatesAreCheckedBeforeTheyReachAnAddress) {
  // One character more than the 39 that GitHub allows in an owner's name.
  const std::string forty(40, 'a');
  // The row "a..b" shows two things: dots inside a repository name pass where ".." alone does not,
  // and an empty branch is allowed. The refused branches are forms that git does not accept in a
  // ref name, such as an empty path part, a part that begins with a dot, the ending ".lock", "@{",
  // a blank or a colon.
  const struct {
    const char* owner;
    const char* name;
    const char* branch;
    bool ok;
  } cases[] = {
      {"a-1", "skills", "main", true}, {"a_b", "skills", "main", false}, {forty.c_str(), "x", "", false},
      {"o", "..", "", false},          {"o", "a..b", "", true},          {"o", "n", "HeAd", true},
      {"o", "n", "feature/x", true},   {"o", "n", "a//b", false},        {"o", "n", "/a", false},
      {"o", "n", "a/", false},         {"o", "n", "x.lock", false},      {"o", "n", "a/.b", false},
      {"o", "n", "a@{b", false},       {"o", "n", "a b", false},         {"o", "n", "a:b", false},
      {"o", "n", "release-1.0", true}, {"o", "n", "zweig-ü", true},      {"o w", "n", "", false},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(validate_git_ref(each.owner, each.name, each.branch).has_value(), each.ok)
        << each.owner << "/" << each.name << "@" << each.branch;
  }
  EXPECT_THAT(error_of(validate_git_ref("o", "n", "a b")), testing::HasSubstr(R"("branch":"a b")"));
  // With no branch given, the answer does not mention one at all.
  EXPECT_THAT(error_of(validate_git_ref("o w", "n", "")), testing::Not(testing::HasSubstr("branch")));
}

TEST(SkillNames, OnlyASinglePlainFolderNameIsASkillName) {
  for (const char* ok : {"my-skill", "My Skill_2.0"}) EXPECT_TRUE(validate_skill_directory(ok)) << ok;
  // Blanks are refused at either end but allowed inside. "a\\b" and "C:x" would be ordinary file
  // names on Linux, yet are refused because Windows reads them as paths.
  for (const char* bad : {"", "  ", " a", "a ", ".", "..", ".hidden", "../x", "a/b", "a\\b", "C:x"}) {
    EXPECT_THAT(error_of(validate_skill_directory(bad)), testing::HasSubstr("possible path traversal"))
        << bad;
  }
}

TEST_F(SkillMigration, ContentHashIgnoresHiddenEntriesAndCopiesWalkALinkCycleOnce) {
  home_.write("a/SKILL.md", "x");
  home_.write("a/sub/f.txt", "y");
  home_.write("a/.git/HEAD", "ref");
  // The same files as in "a", written in the other order and without .git, so the hash may depend
  // neither on the order of creation nor on hidden entries.
  home_.write("b/sub/f.txt", "y");
  home_.write("b/SKILL.md", "x");
  EXPECT_EQ(must(compute_content_hash(no_plan_, home_ / "a")),
            must(compute_content_hash(no_plan_, home_ / "b")));
  // Only a name changes and no content, so the hash has to cover the relative paths as well.
  fs::rename(home_ / "b" / "sub" / "f.txt", home_ / "b" / "sub" / "g.txt");
  EXPECT_NE(must(compute_content_hash(no_plan_, home_ / "a")),
            must(compute_content_hash(no_plan_, home_ / "b")));

  // The link leads from a/sub/up back to "a", so following it blindly would go down sub/up/sub/up
  // without end.
  fs::create_directory_symlink(home_ / "a", home_ / "a" / "sub" / "up");
  must(copy_skill_folder(home_ / "a", home_ / "copy"));
  EXPECT_TRUE(fs::exists(home_ / "copy" / "sub" / "f.txt"));
  EXPECT_FALSE(fs::exists(home_ / "copy" / "sub" / "up" / "sub" / "up"));
  // Hashing meets the same cycle and has to come to an end with a value.
  EXPECT_TRUE(compute_content_hash(no_plan_, home_ / "a"));
}

}  // namespace
}  // namespace quilvane::test
