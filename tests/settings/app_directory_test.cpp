/*
 * Checks how the program finds its home and configuration folders, and when a stored override
 * replaces the default. Tests that touch the disk create a TempHome first, and the lookups then
 * resolve beneath it. Overrides pass through the file at store_path, written by the function under
 * test or by hand where odd content is needed. Environment variables and the working directory
 * belong to the whole process, so the tests that change them put them back.
 */
#include "settings/app_directory.h"

#include <cstdlib>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/json_files.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

/// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is read while the members are initialised, before the body overwrites the
  // variable.
  ScopedEnv(const char* name, const std::string& value) : name_(name), old_(get_env(name)) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was absent is removed again, since an empty string would leave it set.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals passed here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

Path store_path(const TempHome& home) { return home / ".config/com.quilvane.desktop/app_paths.json"; }

TEST(AppDirectory, TheTestHomeIsTrimmedAndBlankMeansUnset) {
  const TempHome home;
  {
    const ScopedEnv padded("QUILVANE_TEST_HOME", "  " + home.path().string() + "\t");
    EXPECT_EQ(get_home_dir(), home.path());
  }
  // Three spaces trim to nothing, so the lookup moves on to HOME.
  const ScopedEnv blank("QUILVANE_TEST_HOME", "   ");
  const ScopedEnv user("HOME", "/home/someone");
  EXPECT_EQ(get_home_dir(), "/home/someone");
}

TEST(AppDirectory, ATestRunNeverFallsBackToTheRealHome) {
  const TempHome home;
  const TempHome real_user;
  // A database under HOME could draw the lookup there; the test home must win both without one and
  // with one.
  real_user.write(".quilvane/quilvane.db", "a user's database");
  const ScopedEnv test_home("QUILVANE_TEST_HOME", home.path());
  const ScopedEnv user("HOME", real_user.path());
  EXPECT_EQ(get_app_config_dir(), home / ".quilvane");
  EXPECT_EQ(config_json_path(), home / ".quilvane/config.json");
  home.write(".quilvane/quilvane.db", "");
  EXPECT_EQ(get_app_config_dir(), home / ".quilvane");
}

TEST(AppDirectory, AStoredOverrideCountsWhileItsFolderExists) {
  const TempHome home;
  std::filesystem::create_directories(home / "elsewhere");
  must(write_app_config_dir_override("  " + (home / "elsewhere").string() + " "));
  EXPECT_EQ(must(read_json_file(store_path(home))),
            json(fmt::format(R"({{"app_config_dir_override":"{}"}})", (home / "elsewhere").string())));
  EXPECT_EQ(get_app_config_dir(), home / "elsewhere");

  // The store still names the folder; its absence from the disk is enough to make the override
  // count as unset.
  std::filesystem::remove(home / "elsewhere");
  EXPECT_EQ(read_app_config_dir_override(), std::nullopt);
  EXPECT_EQ(get_app_config_dir(), home / ".quilvane");

  // A blank override clears the setting: the key goes and an empty object stays in the file.
  must(write_app_config_dir_override(" \t"));
  EXPECT_EQ(must(read_json_file(store_path(home))), json("{}"));
}

TEST(AppDirectory, AFileOrAPlaceBelowOneIsRefusedAsTheFolderAndAMissingFolderIsMade) {
  const TempHome home;
  home.write("notes.txt", "mine");
  // The second path lies below a regular file, so no folder can be made there.
  for (const Path& refused : {home / "notes.txt", home / "notes.txt/below"}) {
    const auto written = write_app_config_dir_override(refused.string());
    ASSERT_FALSE(written) << refused;
    EXPECT_THAT(written.error().text(), testing::HasSubstr("was not saved")) << refused;
    EXPECT_FALSE(path_exists(store_path(home))) << refused;
  }
  EXPECT_EQ(home.read("notes.txt"), "mine");
  must(write_app_config_dir_override((home / "made/here").string()));
  EXPECT_TRUE(is_folder(home / "made/here"));
  EXPECT_EQ(get_app_config_dir(), home / "made/here");
}

TEST(AppDirectory, AStoredOverrideMayStartWithATilde) {
  const TempHome home;
  std::filesystem::create_directories(home / "dirs");
  // With no separator after the tilde, `~dirs` is an ordinary relative name, found from the
  // working directory set below.
  std::filesystem::create_directories(home / "~dirs");
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  // The first item is raw JSON, which lets a number or null stand in for the string. `"~\\dirs"`
  // decodes to `~\dirs`, so a backslash after the tilde works like a slash.
  const std::pair<std::string, std::optional<Path>> cases[] = {
      {R"("~")", home.path()},       {R"("~/dirs")", home / "dirs"},   {R"("~\\dirs")", home / "dirs"},
      {R"("~dirs")", Path("~dirs")}, {R"("~/missing")", std::nullopt}, {"42", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [stored, expected] : cases) {
    home.write(store_path(home).lexically_relative(home.path()),
               fmt::format(R"({{"app_config_dir_override":{}}})", stored));
    EXPECT_EQ(read_app_config_dir_override(), expected) << stored;
  }
  // The loop uses EXPECT, which carries on after a failure, so the working directory is restored
  // even then.
  std::filesystem::current_path(cwd);

  // An unreadable store counts as no override when read, but makes a write return an error.
  home.write(store_path(home).lexically_relative(home.path()), "not json");
  EXPECT_EQ(read_app_config_dir_override(), std::nullopt);
  EXPECT_THAT(error_of(write_app_config_dir_override("x")), testing::StartsWith("创建 Store 失败: "));
}

TEST(AppDirectory, TheFirstPinnedDirectoryStays) {
  const TempHome home;
  // The unpinned default has to be checked first, since no step here takes a pin back.
  EXPECT_EQ(get_default_app_config_dir(), home / ".quilvane");
  pin_default_app_config_dir("/pinned/first");
  pin_default_app_config_dir("/pinned/second");
  EXPECT_EQ(get_default_app_config_dir(), "/pinned/first");
}

TEST(PathWithin, ComparesTheTextAfterNormalising) {
  // `/home/u/ab` begins with the text `/home/u/a` yet is not within it, so a match must end at a
  // separator. `/home/u/.claude/../.codex` becomes `/home/u/.codex` before comparing and so falls
  // outside.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/home/u/.claude/skills/a/SKILL.md", "/home/u/.claude", true},
      {"/home/u/.claude/./skills/../skills/a", "/home/u/.claude/", true},
      {"/home/u/.claude", "/home/u/.claude", true},
      {"/home/u/ab", "/home/u/a", false},
      {"/home/u/.Claude/skills", "/home/u/.claude", false},
      {"/home/u/.claude/../.codex", "/home/u/.claude", false},
      {"/anything", "/", true},
  };
  for (const auto& [path, directory, within] : cases) {
    EXPECT_EQ(is_path_within(path, directory), within) << path << " in " << directory;
  }
  EXPECT_EQ(normalize_path_for_compare("a/b/../c/"), "a/c");
}

}  // namespace
}  // namespace quilvane::test
