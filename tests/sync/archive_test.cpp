#include <ctime>

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "sync/skills_archive.h"
#include "sync_fixture.h"

namespace quilvane::test {
namespace {

struct Entry {
  std::string name;
  std::time_t mtime;
  mode_t mode;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries_of(const std::string& bytes) {
  std::vector<Entry> out;
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  archive_read_open_memory(reader, bytes.data(), bytes.size());
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    out.push_back({archive_entry_pathname(entry), archive_entry_mtime(entry), archive_entry_perm(entry)});
  }
  archive_read_free(reader);
  return out;
}

std::vector<std::string> names_of(const std::string& bytes) {
  std::vector<std::string> names;
  for (const Entry& entry : entries_of(bytes)) names.push_back(entry.name);
  return names;
}

/// An archive of the given names, each holding `content`.
std::string archive_with(const std::vector<std::string>& names, std::string_view content = "x") {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* context, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(context)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const std::string& name : names) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_write_header(writer, entry);
    archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

class SkillsArchiveTest : public SyncTest {
 protected:
  Path skills() const { return home_ / "skills"; }
  Path unpack(const std::string& bytes, const Path& target) {
    const Path file = home_.write("in.zip", bytes);
    must(unpack_skills_zip(file, target));
    return target;
  }
};

TEST_F(SkillsArchiveTest, WalksInNameOrderWithFixedTimesAndKeepsLinksAndModes) {
  home_.write("skills/b/SKILL.md", "b");
  home_.write("skills/a/SKILL.md", "a");
  home_.write("skills/a/run.sh", "#!/bin/sh\n");
  ::chmod((skills() / "a/run.sh").c_str(), 0755);
  home_.write("skills/.git/HEAD", "x");
  home_.write("outside/secret.md", "no");
  std::filesystem::create_symlink(home_ / "outside", skills() / "c-out");
  // A link to a file of the tree keeps its own name beside its target's.
  std::filesystem::create_symlink(skills() / "a/SKILL.md", skills() / "b/alias.md");
  // A link to a folder of the tree is that folder, walked once.
  std::filesystem::create_directory_symlink(skills() / "b", skills() / "d-again");

  const SkillsArchive archive = must(write_skills_zip(skills()));
  EXPECT_THAT(names_of(archive.bytes),
              testing::ElementsAre("a/", "a/SKILL.md", "a/run.sh", "b/", "b/SKILL.md", "b/alias.md"));
  std::tm epoch{};
  epoch.tm_year = 80;
  epoch.tm_mday = 1;
  epoch.tm_isdst = -1;
  for (const Entry& entry : entries_of(archive.bytes))
    EXPECT_EQ(entry.mtime, std::mktime(&epoch)) << entry.name;
  EXPECT_EQ(must(write_skills_zip(skills())).bytes, archive.bytes)
      << "an unchanged folder gives the same bytes";

  const Path out = unpack(archive.bytes, home_ / "out");
  EXPECT_EQ(home_.read("out/b/alias.md"), "a");
  EXPECT_EQ(home_.read("out/a/SKILL.md"), "a");
  struct stat status{};
  ::stat((out / "a/run.sh").c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0755u) << "a script stays executable";
  EXPECT_FALSE(path_exists(out / "c-out"));

  EXPECT_TRUE(entries_of(must(write_skills_zip(home_ / "none")).bytes).empty());
}

TEST_F(SkillsArchiveTest, UnpackingSkipsUnsafeNamesAndKeepsTheLimits) {
  const Path out = unpack(archive_with({"../x", "/abs", "ok/../../y", "a/./b.md"}), home_ / "out");
  EXPECT_TRUE(home_.has("out/a/b.md"));
  EXPECT_FALSE(home_.has("x"));
  EXPECT_FALSE(home_.has("y"));
  EXPECT_EQ(list_folder(out)->size(), 1u);

  std::vector<std::string> many;
  for (int i = 0; i < 10'001; ++i) many.push_back(fmt::format("f{}", i));
  const Path file = home_.write("many.zip", archive_with(many));
  EXPECT_EQ(
      error_of(unpack_skills_zip(file, home_ / "many")),
      "skills.zip 条目数过多（10001），上限 10000 (skills.zip has too many entries (10001), limit is 10000)");
  EXPECT_TRUE(!path_exists(home_ / "many") || list_folder(home_ / "many")->empty());
  many.pop_back();
  must(unpack_skills_zip(home_.write("enough.zip", archive_with(many)), home_ / "enough"));
  EXPECT_TRUE(home_.has("enough/f9999"));

  const Path big =
      home_.write("big.zip", archive_with({"big"}, std::string(kMaxSkillsZipUnpackedBytes + 1, '\0')));
  EXPECT_THAT(error_of(unpack_skills_zip(big, home_ / "big")),
              testing::HasSubstr("skills.zip 解压后体积超过上限（512 MB）"));
}

TEST_F(SkillsArchiveTest, TheWriterRefusesWhatNoReaderWouldTake) {
  for (int i = 0; i < 10'001; ++i) home_.write(fmt::format("skills/f{}", i), "");
  EXPECT_THAT(error_of(write_skills_zip(skills())), testing::HasSubstr("limit is 10000"));
}

}  // namespace
}  // namespace quilvane::test
