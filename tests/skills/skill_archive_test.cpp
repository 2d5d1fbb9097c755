/*
 * Builds zip files in the test, installs them and looks at what reached the store, the tools'
 * folders, the database and the temporary folder. Most tests go through install_from_zip of the
 * service; a few call extract_archive or read_zip_directory themselves, to set a small budget,
 * choose the repository mode or measure time. The first test runs install, uninstall and repair
 * steps in forked children that end in the middle of their writes, then lets the parent settle
 * what they left.
 */
#include "skills/skill_archive.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/left_undone.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "skill_test_home.h"
#include "store/library_store.h"
#include "store/settings_store.h"
#include "support/growth.h"
#include "support/odd_files.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

namespace fs = std::filesystem;

/// Every file below the folder, relative to it.
std::vector<std::string> files_below(const Path& folder) {
  std::vector<std::string> found;
  // Folders are listed as well as files, so the list for a store with one skill begins with "pdf"
  // itself.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    found.push_back(entry.path().lexically_relative(folder).string());
  }
  // The iterator promises no order, and the callers compare with a fixed list.
  std::sort(found.begin(), found.end());
  return found;
}

using ZipInstall = SkillTest;

// For each operation kill_at goes up by one until a child finishes its work, so the end of the
// loop is found by running and the number of writes need not be known here.
TEST_F(ZipInstall, AnInstallOrUninstallKilledAtAnyStepLeavesNoRowOnWithoutItsEntryAfterTheStart) {
  const Path zip = write_zip("pdf.zip", pdf_skill());
  // Every row's flags agree with the tools' folders, once the start has settled what a kill left.
  const auto agree = [&](std::string_view what) {
    service_->finish_interrupted_toggle(no_plan_);
    service_->finish_interrupted_uninstall(no_plan_);
    for (const InstalledSkill& row : must(service_->list_installed_skills())) {
      for (const AppType app : {AppType::Claude, AppType::Codex}) {
        // Checked both ways: a flag that is on needs a SKILL.md behind the tool's entry, and a
        // flag that is off needs none. fs::exists follows links, so a link whose store folder is
        // gone counts as absent.
        EXPECT_EQ(row.apps.get(app), fs::exists(tool_dir(app) / row.directory / "SKILL.md"))
            << what << ": " << row.id << " for " << app_id(app);
      }
    }
  };
  const std::vector<std::pair<std::string, std::function<bool()>>> steps = {
      {"install",
       [&] { return service_->install_from_zip(no_plan_, zip, AppType::Codex, undone).has_value(); }},
      {"uninstall",
       [&] { return service_->uninstall_skill_everywhere(no_plan_, "local:pdf", undone).has_value(); }},
      {"reconcile", [&] { return service_->sync_app_skills(no_plan_, AppType::Codex, undone).has_value(); }},
      // The start finishing a restore from a backup, which turned the skill on for two tools.
      {"repair", [&] {
         service_->finish_interrupted_toggle(no_plan_);
         return true;
       }}};
  for (const auto& [what, step] : steps) {
    for (int kill_at = 0;; ++kill_at) {
      // The round before may have ended with the skill in or out, so the starting state is made
      // anew: install begins without the row, the other three begin with it.
      if (what == "install" && must(get_skill_by_id(*db_, "local:pdf"))) {
        must(service_->uninstall_skill_everywhere(no_plan_, "local:pdf", undone));
      }
      if (what != "install" && !must(get_skill_by_id(*db_, "local:pdf"))) {
        must(service_->install_from_zip(no_plan_, zip, AppType::Codex, undone));
      }
      if (what == "repair") {
        // Builds a toggle that stopped half way: both flags are on in the row, both entries are
        // gone from the tools' folders, and the setting still names the two tools.
        SkillApps apps;
        for (const AppType app : {AppType::Claude, AppType::Codex}) {
          skills_facet(app).set_in(apps, true);
          must(remove_tree_or_link(tool_dir(app) / "pdf"));
        }
        must(update_skill_app_flags(*db_, "local:pdf", apps));
        must(set_setting(*db_, "skill_toggle_in_progress", "claude,codex"));
      }
      const pid_t child = fork();
      if (child == 0) {
        int steps_taken = 0;
        // Set in the child only, so the parent's own writes go on undisturbed. The count starts at
        // 0: with kill_at 2 the child ends at the third write step. _exit runs no destructors or
        // exit handlers, so nothing is tidied up on the way out, much as with a real kill.
        set_write_step_hook([&](WriteStep, const Path&) {
          if (steps_taken++ == kill_at) _exit(9);
        });
        // Three exit codes reach the parent: 0 when the operation finished, 4 when it reported an
        // error, 9 when the hook ended it.
        _exit(step() ? 0 : 4);
      }
      int status = 0;
      waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_NE(WEXITSTATUS(status), 4) << what << ", killed at step " << kill_at;
      agree(fmt::format("{}, killed at step {}", what, kill_at));
      // The child got through before its kill_at-th step came, so no later value could stop it
      // either.
      if (WEXITSTATUS(status) == 0) break;
      // Keeps an operation that never finishes from looping for ever.
      ASSERT_LT(kill_at, 60) << what;
    }
  }
}

TEST_F(ZipInstall, InstallsTheSkillIntoTheStoreAndLinksItForTheToolWritingNothingOutside) {
  auto entries = pdf_skill();
  // Both names climb out of the unpacking folder: the first at once, the second by going into pdf
  // and then up twice, which ends beside that folder.
  entries.push_back({"../evil", "outside"});
  entries.push_back({"pdf/../../evil2", "outside"});
  const Path zip = write_zip("pdf.zip", entries);

  const auto installed = must(service_->install_from_zip(no_plan_, zip, AppType::Claude, undone));
  ASSERT_EQ(installed.size(), 1u);
  const InstalledSkill& skill = installed[0];
  EXPECT_EQ(skill.id, "local:pdf");
  EXPECT_EQ(skill.name, "pdf");
  EXPECT_EQ(skill.description, "Reads PDF files");
  EXPECT_TRUE(skill.apps.get(AppType::Claude));
  EXPECT_FALSE(skill.apps.get(AppType::Codex));
  // The hash in the answer, the one in the row and one computed afresh from the store have to be
  // the same.
  EXPECT_EQ(skill.content_hash, must(compute_content_hash(no_plan_, store() / "pdf")));
  EXPECT_EQ(must(get_skill_by_id(*db_, "local:pdf"))->content_hash, skill.content_hash);

  const Path entry = tool_dir(AppType::Claude) / "pdf";
  ASSERT_TRUE(fs::is_symlink(entry));
  // The tool gets a link to the store's folder and no copy of its own.
  EXPECT_EQ(fs::read_symlink(entry), store() / "pdf");
  EXPECT_EQ(home_.read(".claude/skills/pdf/SKILL.md").substr(0, 3), "---");
  // The script keeps its execute bit.
  struct stat info{};
  ASSERT_EQ(stat((store() / "pdf" / "tool.sh").c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);

  EXPECT_FALSE(fs::exists(home_ / "downloads" / "evil"));
  EXPECT_FALSE(fs::exists(home_ / "evil"));
  EXPECT_FALSE(fs::exists(home_ / "evil2"));
  EXPECT_FALSE(fs::exists(home_ / "tmp" / "evil"));
  EXPECT_EQ(files_below(store()), (std::vector<std::string>{"pdf", "pdf/SKILL.md", "pdf/tool.sh"}));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ZipInstall, RefusesHostileArchivesAndLeavesNothingBehind) {
  std::vector<ZipEntry> many;
  // With the SKILL.md added below, the archive has 10'002 entries.
  for (int i = 0; i < 10'001; ++i) many.push_back({fmt::format("x/{}.txt", i), "."});
  many.push_back({"x/SKILL.md", "---\nname: x\n---\n"});

  // The archive is made with a harmless letter, and Q becomes a NUL in the finished bytes. A zip
  // holds each name twice, in the local header and in the central directory, so the loop goes on
  // after the first hit. The Q is at index 5 of "pdf/aQb", and the length does not change, so the
  // offsets in the archive stay right.
  std::string nul = make_zip({{"pdf/SKILL.md", "---\nname: pdf\n---\n"}, {"pdf/aQb", "x"}});
  for (std::size_t at = nul.find("pdf/aQb"); at != std::string::npos; at = nul.find("pdf/aQb", at + 1)) {
    nul[at + 5] = '\0';
  }
  const Path nul_zip = home_ / "downloads" / "nul.zip";
  fs::create_directories(nul_zip.parent_path());
  must(own_files::write_file_atomically(nul_zip, nul));

  // 120 bytes whose ZIP64 locator names a record 8 bytes before 2^64: its end wraps round to the start.
  std::string zip64(78, 'P');
  // Appends the low byte first, the order in which zip stores numbers: put(1, 2) adds 01 00.
  const auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) zip64 += static_cast<char>(value >> (8 * i) & 0xFF);
  };
  // The locator takes 20 bytes and the end record below 22, which with the 78 filler bytes gives
  // 120. A ZIP64 end record has at least 56 bytes, and 2^64 - 8 + 56 wraps to 48, which is less
  // than 120: comparing only that sum with the file size would let the record pass.
  put(0x07064b50, 4), put(0, 4), put(~std::uint64_t{0} - 7, 8), put(1, 4);
  // The end record claims one entry and a directory of 46 bytes. An offset of all ones is the zip
  // format's sign that the real value is in the ZIP64 record, which sends the reader to the
  // locator.
  put(0x06054b50, 4), put(0, 2), put(0, 2), put(1, 2), put(1, 2), put(46, 4), put(0xFFFFFFFF, 4), put(0, 2);
  ASSERT_EQ(zip64.size(), 120u);
  const Path zip64_zip = home_ / "downloads" / "zip64.zip";
  must(own_files::write_file_atomically(zip64_zip, zip64));

  const struct {
    Path zip;
    std::string error;
  } cases[] = {
      {zip64_zip, "ZIP"},
      {write_zip("many.zip", many), "ARCHIVE_TOO_MANY_ENTRIES"},
      {nul_zip, "NUL"},
      {write_zip("empty.zip", {}), "EMPTY_ARCHIVE"},
      {write_zip("none.zip", {{"readme.txt", "no skill"}}), "NO_SKILLS_IN_ZIP"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.zip.filename().string());
    EXPECT_THAT(error_of(service_->install_from_zip(no_plan_, each.zip, AppType::Claude, undone)),
                testing::HasSubstr(each.error));
    EXPECT_TRUE(must(get_all_installed_skills(*db_)).empty());
    // fs::is_empty throws for a missing folder, so the store itself has to be there still.
    EXPECT_TRUE(fs::is_empty(store()));
    // Refusal has to come before the tool's folder is even created.
    EXPECT_FALSE(fs::exists(tool_dir(AppType::Claude)));
    EXPECT_TRUE(temp_is_empty());
  }
}

// A path the user names that is not a regular file is refused at once: nothing waits on a pipe or reads
// /dev/zero without end.
TEST_F(ZipInstall, APathThatIsNoRegularFileIsRefusedAtOnce) {
  for (const OddFile kind : kOddFiles) {
    SCOPED_TRACE(odd_file_name(kind));
    const Path odd = home_ / "downloads" / "skills.zip";
    plant_odd_file(odd, kind);
    // Made inside the loop, so each kind of file gets a deadline of its own.
    const Deadline deadline(30);
    EXPECT_THAT(error_of(service_->install_from_zip(no_plan_, odd, AppType::Claude, undone)),
                testing::HasSubstr("Failed to open ZIP file"));
    EXPECT_TRUE(must(get_all_installed_skills(*db_)).empty());
    EXPECT_TRUE(temp_is_empty());
  }
  const Deadline deadline(30);
  EXPECT_THAT(error_of(service_->install_from_zip(no_plan_, "/dev/zero", AppType::Claude, undone)),
              testing::HasSubstr("Failed to open ZIP file"));
}

TEST_F(ZipInstall, ABombIsStoppedByTheUnpackedLimitWhateverItsRatio) {
  // The same procedure under a small budget: 2 MiB of zeros that pack into a few kilobytes.
  const std::string zip =
      make_zip({{"pdf/SKILL.md", "---\nname: pdf\n---\n"}, {"pdf/zeros", std::string(2 << 20, '\0')}});
  // The packed file is far smaller than the budget below, so only the unpacked size can go over
  // it.
  ASSERT_LT(zip.size(), 64u << 10);
  const TempFolder out = must(TempFolder::create());
  // 1 << 20 is 1 MiB, half of what the zeros unpack to; the error gives it as "limit_mb":"1".
  const auto unpacked = extract_archive(zip, out.path(), ArchiveMode::Upload, {.unpacked_bytes = 1 << 20});
  EXPECT_THAT(error_of(unpacked), testing::HasSubstr("ARCHIVE_TOO_LARGE"));
  EXPECT_THAT(error_of(unpacked), testing::HasSubstr(R"("limit_mb":"1")"));
  // Exactly at the limit passes.
  const std::string fits = make_zip({{"a", std::string(1 << 20, '\0')}});
  // A folder of its own, because the refused unpacking may have left something in the first.
  const TempFolder again = must(TempFolder::create());
  EXPECT_TRUE(extract_archive(fits, again.path(), ArchiveMode::Upload, {.unpacked_bytes = 1 << 20}));
}

TEST_F(ZipInstall, LinksBecomeCopiesOfWhatTheyNameInsideAndNothingOutside) {
  home_.write("secret.txt", "do not take");
  // A link is read from the folder it lies in. For skills/a/data, "../b" means skills/b, which the
  // archive holds, so it is copied. From the same place "out" goes up four folders where the
  // archive has two, "abs" is a full path, "loop" names its own folder, and "missing" names
  // nothing.
  const Path zip = write_zip("links.zip", {{"skills/a/SKILL.md", "---\nname: a\n---\n"},
                                           {"skills/b/data.txt", "shared"},
                                           {"skills/a/data", "", 0644, "../b"},
                                           {"skills/a/out", "", 0644, "../../../../secret.txt"},
                                           {"skills/a/abs", "", 0644, (home_ / "secret.txt").string()},
                                           {"skills/a/loop", "", 0644, "."},
                                           {"skills/a/missing", "", 0644, "nothing-here"}});
  const auto installed = must(service_->install_from_zip(no_plan_, zip, AppType::Codex, undone));
  // skills/b has no SKILL.md and is no skill by itself, although its file arrives as
  // a/data/data.txt.
  ASSERT_EQ(installed.size(), 1u);
  const Path a = store() / "a";
  EXPECT_FALSE(fs::is_symlink(a / "data"));
  EXPECT_EQ(must(read_file(a / "data" / "data.txt")), "shared");
  for (const char* skipped : {"out", "abs", "loop", "missing"})
    EXPECT_FALSE(fs::exists(a / skipped)) << skipped;
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(ZipInstall, SetuidAndSetgidBitsNeverReachTheDisk) {
  // 06755 asks for setuid and setgid on top of 0755. Those two bits have to go, while the owner's
  // execute bit stays.
  const Path zip = write_zip("modes.zip", {{"m/SKILL.md", "---\nname: m\n---\n"}, {"m/run", "x", 06755}});
  must(service_->install_from_zip(no_plan_, zip, AppType::Claude, undone));
  struct stat info{};
  ASSERT_EQ(stat((store() / "m" / "run").c_str(), &info), 0);
  EXPECT_FALSE(info.st_mode & (S_ISUID | S_ISGID));
  EXPECT_TRUE(info.st_mode & S_IXUSR);
}

TEST_F(ZipInstall, AStoreFolderWithoutARowIsBackedUpAndASecondFolderOfTheSameNameIsSkipped) {
  // Another installer's skill in the store, which this program does not manage.
  home_.write(".quilvane/skills/pdf/SKILL.md", "---\nname: theirs\n---\n");
  home_.write(".quilvane/skills/pdf/notes.md", "their notes");
  const Path zip = write_zip("two.zip", {{"one/pdf/SKILL.md", "---\nname: first\n---\n"},
                                         {"two/pdf/SKILL.md", "---\nname: second\n---\n"},
                                         {"two/other/SKILL.md", "---\nname: other\n---\n"}});
  const auto installed = must(service_->install_from_zip(no_plan_, zip, AppType::Claude, undone));
  // Three skills are in the archive, but one/pdf and two/pdf both want the store folder pdf. The
  // first takes it, and the second is passed over without an error.
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed[0].name, "first");
  EXPECT_EQ(installed[1].directory, "other");
  EXPECT_EQ(must(read_file(store() / "pdf" / "SKILL.md")), "---\nname: first\n---\n");

  const auto backups = must(service_->list_backups(no_plan_));
  ASSERT_EQ(backups.size(), 1u);
  // No folder in the archive has a notes.md, so this one can only come from the folder that was in
  // the store before.
  EXPECT_EQ(must(read_file(Path(backups[0].backup_path) / "skill" / "notes.md")), "their notes");
}

TEST_F(ZipInstall, RepositoryArchivesLoseTheirTopFolderAndEveryEntryThatClimbs) {
  const std::string zip = make_zip({{"tools-main/", "", 0755, "", true},
                                    {"tools-main/skills/pdf/SKILL.md", "---\nname: pdf\n---\n"},
                                    {"tools-main/a/../b.txt", "climbs"},
                                    {"elsewhere/x.txt", "outside the top folder"}},
                                   "zip:compression=deflate");
  const TempFolder out = must(TempFolder::create());
  must(extract_archive(zip, out.path(), ArchiveMode::Repository));
  // "tools-main/a/../b.txt" would still land inside as b.txt, yet it is dropped because of its
  // "..", and no folder "a" is left either. "elsewhere/x.txt" goes because it is not below the top
  // folder.
  EXPECT_EQ(files_below(out.path()),
            (std::vector<std::string>{"skills", "skills/pdf", "skills/pdf/SKILL.md"}));
}

TEST(ZipDirectory, ReadingTakesTimeInProportionToTheEntries) {
  const double ratio = growth_ratio(
      500,
      [](std::size_t n) {
        std::vector<ZipEntry> entries;
        for (std::size_t i = 0; i < n; ++i) entries.push_back({fmt::format("skill/{}.txt", i), "."});
        return make_zip(entries, "zip:compression=store");
      },
      [](const std::string& bytes) { EXPECT_TRUE(read_zip_directory(bytes)); });
  // The ratio compares 500 entries with 5000. Linear work gives about 10, quadratic work about
  // 100.
  EXPECT_LT(ratio, kLinearGrowthBound);
  std::printf("zip directory, n entries: n to 10n took %.1fx\n", ratio);
}

}  // namespace
}  // namespace quilvane::test
