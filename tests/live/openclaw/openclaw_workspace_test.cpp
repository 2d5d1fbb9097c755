/*
 * Drives the workspace file and daily memory functions against a temporary home, so the real
 * `.openclaw/workspace` paths are exercised on disk. Files are planted or altered behind the
 * functions' back through `home`, and results are checked both by what a call returns and by what
 * the disk holds afterwards. Writes carry the revision the caller last saw, with "missing"
 * standing for a file that was not there. Failures are compared through their English field, or
 * through their `Told` value when a file changed in between.
 */
#include "live/openclaw/openclaw_workspace.h"

#include <filesystem>

#include <gmock/gmock.h>

#include "base/told.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

using testing::ElementsAre;
using testing::Field;
using testing::HasSubstr;

// Success maps to nullopt, so comparing with a `Told` value also fails the test when a write that
// should have been refused goes through.
std::optional<Told> told_of(const Result<>& result) { return result ? std::nullopt : result.error().told(); }

/// A failure's English words, which the commands give in the words they are known by.
template <class T>
std::string english_of(const Result<T>& result) {
  // Both fallbacks are texts no expected message equals, so an unexpected success or a failure
  // without an "en" field shows up as a readable mismatch.
  return result ? "<no failure>" : std::string(result.error().field("en").value_or("<no English words>"));
}

constexpr std::string_view kAllowed =
    "AGENTS.md, SOUL.md, USER.md, IDENTITY.md, TOOLS.md, MEMORY.md, HEARTBEAT.md, BOOTSTRAP.md, BOOT.md";

TEST(OpenClawWorkspace, OnlyTheNineFilesAreReachable) {
  TempHome home;
  // The match is exact: a change of case, a directory part, a trailing space or an empty name is
  // refused, and the message repeats the name as given. Reading and writing must refuse alike,
  // since either could otherwise reach a path outside the nine names.
  for (const std::string name :
       {"soul.md", "SOUL.MD", "NOTES.md", "../SOUL.md", "workspace/SOUL.md", "", "SOUL.md "}) {
    EXPECT_EQ(english_of(read_workspace_file(no_plan, name)),
              fmt::format("Invalid workspace filename: {}. Allowed: {}", name, kAllowed));
    EXPECT_EQ(english_of(write_workspace_file(no_plan, name, "missing", "x")),
              fmt::format("Invalid workspace filename: {}. Allowed: {}", name, kAllowed));
  }
  // An allowed file that is absent is a successful read with `exists` false, not an error.
  EXPECT_FALSE(must(read_workspace_file(no_plan, "SOUL.md")).exists);
  // Neither the refused writes nor the reads so far may create the directory; it first appears
  // with the write below.
  EXPECT_FALSE(home.has(".openclaw"));

  must(write_workspace_file(no_plan, "TOOLS.md", "missing", "tools"));
  EXPECT_EQ(home.read(".openclaw/workspace/TOOLS.md"), "tools");
  // The revision from this read is what the later write presents. The file is changed in between,
  // so that revision is stale, and the write must fail and leave the agent's line in place.
  const EditedFile tools = must(read_workspace_file(no_plan, "TOOLS.md"));
  EXPECT_EQ(tools.content, "tools");
  home.write(".openclaw/workspace/TOOLS.md", "tools\nthe agent's\n");
  EXPECT_EQ(told_of(write_workspace_file(no_plan, "TOOLS.md", tools.revision, "mine")),
            Told::FileChangedOutside);
  EXPECT_EQ(home.read(".openclaw/workspace/TOOLS.md"), "tools\nthe agent's\n");
  // The byte 0xff cannot occur in UTF-8, so the read fails and names the file instead of returning
  // damaged text.
  home.write(".openclaw/workspace/USER.md", "\xff");
  EXPECT_THAT(english_of(read_workspace_file(no_plan, "USER.md")),
              HasSubstr("Failed to read workspace file USER.md: "));

  EXPECT_EQ(must(prepare_workspace_directory(no_plan, "memory")), home / ".openclaw/workspace/memory");
  EXPECT_TRUE(home.has(".openclaw/workspace/memory"));
  // The name is compared with its case: "Memory" is not taken for the subdirectory and yields the
  // workspace root instead of an error.
  EXPECT_EQ(must(prepare_workspace_directory(no_plan, "Memory")), home / ".openclaw/workspace");
}

TEST(OpenClawWorkspace, DailyMemoryNames) {
  // Only the shape is checked, not the calendar, so month 13 and day 45 pass. Digits of other
  // scripts count as digits too.
  for (const char* name : {"2025-03-14.md", "2025-13-45.md", "٢٠٢٥-٠٣-١٤.md"}) {
    EXPECT_TRUE(is_daily_memory_filename(name)) << name;
  }
  // The whole name has to fit: digit counts, lower-case extension, no directory part, and nothing
  // after ".md", not even a newline.
  for (const char* name : {"2025-3-14.md", "2025-03-4.md", "2025-03-14.MD", "memory/2025-03-14.md",
                           "2025-03-14.md\n", "2025-03-14.md.bak", "notes.md", "../2025-03-14.md"}) {
    EXPECT_FALSE(is_daily_memory_filename(name)) << name;
  }
}

TEST(OpenClawWorkspace, DailyMemoryFilesAreListedReadWrittenAndDeleted) {
  TempHome home;
  // With no memory directory yet, listing and searching give empty results, reading reports a file
  // that does not exist, and deleting succeeds.
  EXPECT_TRUE(must(list_daily_memory_files(no_plan)).empty());
  EXPECT_TRUE(must(search_daily_memory_files(no_plan, "x")).empty());
  EXPECT_FALSE(must(read_daily_memory_file(no_plan, "2025-01-02.md")).exists);
  must(delete_daily_memory_file(no_plan, "2025-01-02.md"));
  EXPECT_EQ(english_of(read_daily_memory_file(no_plan, "notes.md")),
            "Invalid daily memory filename: notes.md. Expected: YYYY-MM-DD.md");

  must(write_daily_memory_file(no_plan, "2025-01-02.md", "missing", "second of january"));
  // "missing" is true only for the first write. Once the file exists the same revision is a
  // conflict, so creating cannot overwrite.
  EXPECT_EQ(told_of(write_daily_memory_file(no_plan, "2025-01-02.md", "missing", "again")),
            Told::FileChangedOutside);
  EXPECT_EQ(home.read(".openclaw/workspace/memory/2025-01-02.md"), "second of january");
  home.write(".openclaw/workspace/memory/2025-01-10.md", std::string(300, 'e') + "\u00e9");
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += "\u00e9";
  home.write(".openclaw/workspace/memory/2024-12-31.md", accents);
  home.write(".openclaw/workspace/memory/notes.md", "apple notes");
  home.write(".openclaw/workspace/memory/2025-02-01.md", "\xff\xfe");
  // A directory and a symlink, both with well-formed daily names. Neither may appear in the
  // listing below, although the link leads to a regular file.
  std::filesystem::create_directories(home / ".openclaw/workspace/memory/2025-05-05.md");
  std::filesystem::create_symlink(home / ".openclaw/workspace/memory/2025-01-02.md",
                                  home / ".openclaw/workspace/memory/2025-06-06.md");

  const auto listed = must(list_daily_memory_files(no_plan));
  std::vector<std::string> names;
  for (const auto& file : listed) names.push_back(file.filename);
  // Names come in descending order, which puts the newest date first and "notes.md" ahead of the
  // digits. The listing takes `.md` names that the read function refuses.
  EXPECT_THAT(names,
              ElementsAre("notes.md", "2025-02-01.md", "2025-01-10.md", "2025-01-02.md", "2024-12-31.md"));
  EXPECT_EQ(listed[0].date, "notes");
  // The file that is not UTF-8 is still listed, with an empty preview, so one bad file does not
  // fail the whole list. Reading it directly does fail.
  EXPECT_EQ(listed[1].preview, "");
  EXPECT_EQ(listed[2].preview, std::string(200, 'e'));
  EXPECT_EQ(listed[4].preview.size(), 400u);
  EXPECT_EQ(listed[3].size_bytes, 17u);
  EXPECT_GT(listed[3].modified_at, 1'700'000'000u);

  EXPECT_THAT(english_of(read_daily_memory_file(no_plan, "2025-02-01.md")),
              HasSubstr("Failed to read daily memory file 2025-02-01.md: "));
  // Position 0 means the message begins with these words; what follows is left open. The target is
  // the directory made above, which must not be removed as if it were a file.
  EXPECT_EQ(english_of(delete_daily_memory_file(no_plan, "2025-05-05.md"))
                .find("Failed to delete daily memory file 2025-05-05.md: "),
            0u);
  must(delete_daily_memory_file(no_plan, "2025-01-10.md"));
  EXPECT_FALSE(home.has(".openclaw/workspace/memory/2025-01-10.md"));
}

TEST(OpenClawWorkspace, SearchFindsTheWordInTheRightFiles) {
  TempHome home;
  home.write(".openclaw/workspace/memory/2025-03-01.md", "Apple pie, APPLE juice and an apple.");
  home.write(".openclaw/workspace/memory/2025-03-02.md", "nothing about fruit here");
  home.write(".openclaw/workspace/memory/2025-04-01.md", "aaaa");
  // Both needle files are 500 characters long, so their snippets must be cut. They differ in how
  // much text precedes the match: 200 characters here, 30 in the next.
  home.write(".openclaw/workspace/memory/2025-04-02.md",
             std::string(200, 'x') + "needle" + std::string(294, 'y'));
  home.write(".openclaw/workspace/memory/2025-04-03.md",
             std::string(30, 'x') + "needle" + std::string(464, 'y'));

  const auto apple = must(search_daily_memory_files(no_plan, "Apple"));
  ASSERT_EQ(apple.size(), 1u);
  EXPECT_EQ(apple[0].filename, "2025-03-01.md");
  EXPECT_EQ(apple[0].match_count, 3u);
  EXPECT_EQ(apple[0].snippet, "Apple pie, APPLE juice and an apple.");
  // Matches do not overlap: "aaaa" holds "aa" at 0 and 2, which gives 2, where overlapping
  // counting would give 3.
  EXPECT_EQ(must(search_daily_memory_files(no_plan, "aa"))[0].match_count, 2u);
  // Letters beyond ASCII are matched without regard to case too.
  home.write(".openclaw/workspace/memory/2025-05-01.md", "Zwei \u00c4PFEL und ein \u00e4pfel");
  const auto apfel = must(search_daily_memory_files(no_plan, "\u00c4pfel"));
  ASSERT_EQ(apfel.size(), 1u);
  EXPECT_EQ(apfel[0].match_count, 2u);

  const auto needles = must(search_daily_memory_files(no_plan, "NEEDLE"));
  ASSERT_EQ(needles.size(), 2u);
  // The snippet runs from 50 characters before the match to 70 past its start: 50 + 6 + 64 = 120
  // here. With the match at 30 the start stops at 0, giving 30 + 6 + 64 = 100 and no leading
  // "...". Dots mark only a side that was cut.
  const std::string late = std::string(50, 'x') + "needle" + std::string(64, 'y');
  EXPECT_EQ(needles[1].snippet, "..." + late + "...");
  EXPECT_EQ(needles[0].snippet, std::string(30, 'x') + "needle" + std::string(64, 'y') + "...");

  // The date matches alone: no count, and the text's start as the snippet.
  const auto march = must(search_daily_memory_files(no_plan, "2025-03"));
  ASSERT_EQ(march.size(), 2u);
  EXPECT_EQ(march[0].filename, "2025-03-02.md");
  EXPECT_EQ(march[0].match_count, 0u);
  EXPECT_EQ(march[0].snippet, "nothing about fruit here");
  // An empty query finds nothing, although as a substring it would match every file.
  EXPECT_TRUE(must(search_daily_memory_files(no_plan, "")).empty());
}

}  // namespace
}  // namespace quilvane::test
