#include "platform/temporary_files.h"

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

namespace fs = std::filesystem;

/// The id of a process that has ended.
std::string ended_process() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return std::to_string(child);
}

/// The name of a temporary of `kind` as a process that is gone made it.
std::string made_by(const std::string& pid, TemporaryKind kind, std::string_view base,
                    std::string_view unique) {
  std::string name = temporary_name(kind, base, unique);
  if (const auto at = name.find(std::to_string(getpid())); at != std::string::npos)
    name.replace(at, std::to_string(getpid()).size(), pid);
  return name;
}

// Each kind the program makes, in folders at any depth: what a process that is gone left goes, what a running
// one is writing and what only looks like one stay.
TEST(TemporaryFiles, TheStartRemovesWhatAKillLeftOfEveryKindAndNothingElse) {
  TempHome home;
  const std::string gone = ended_process();
  const Path root = home.path() / ".quilvane";
  const std::vector<std::pair<Path, bool>> entries = {
      {root / "backups" / "hermes" / made_by(gone, TemporaryKind::ReplacedFile, "config_1.yaml", "17.3"),
       false},
      {root / "backups" / "openclaw" / made_by(gone, TemporaryKind::ReplacedFile, "openclaw_1.json5", "1.0"),
       false},
      {root / "backups" / (made_by(gone, TemporaryKind::DatabaseCopy, "", "ab12") + "-journal"), false},
      {root / "backups" / made_by(gone, TemporaryKind::DatabaseCopy, "", "ab12"), false},
      {root / (made_by(gone, TemporaryKind::StagingDatabase, "", "cd34") + "-wal"), false},
      {root / "skills" / made_by(gone, TemporaryKind::FolderCopy, "pdf", "Xy12Zz") / "SKILL.md", false},
      // A running process's, and the user's own names.
      {root / "backups" / "hermes" / temporary_name(TemporaryKind::ReplacedFile, "config_2.yaml", "1.2"),
       true},
      {root / "skills" / temporary_name(TemporaryKind::FolderCopy, "pdf", "Ab12Cd") / "SKILL.md", true},
      {root / "backups" / "hermes" / "notes.tmp.1.2", true},
      {root / "backups" / "hermes" / "config.yaml.tmp", true},
      {root / "skills" / ".pdf.tmp-x-1", true},
      {root / "quilvane.db-journal", true},
  };
  for (const auto& [path, stays] : entries) home.write(fs::relative(path, home.path()), "k");
  // Only the folder itself, when asked so.
  EXPECT_EQ(remove_left_temporaries(root, false), 1u);
  EXPECT_FALSE(fs::exists(entries[4].first));
  EXPECT_EQ(remove_left_temporaries(root, true), 5u);
  for (const auto& [path, stays] : entries) EXPECT_EQ(fs::exists(path), stays) << path;
  EXPECT_FALSE(fs::exists(entries[5].first.parent_path()));
}

// What carries a temporary's name goes only as what the program makes under it: a replaced file's, a
// database copy's and a staging database's a regular file, a folder copy a folder. A folder of the user's in
// a replaced file's place, which an exchange in the write's window can move to the temporary's name, stays
// with what it holds, and so does a link.
TEST(TemporaryFiles, TheStartRemovesAnEntryOfATemporarysNameOnlyWhereItIsWhatTheProgramMakesThere) {
  TempHome home;
  const std::string gone = ended_process();
  const Path root = home.path() / ".claude";
  const Path folder = root / made_by(gone, TemporaryKind::ReplacedFile, "settings.json", "17.3");
  home.write(fs::relative(folder / "mine.txt", home.path()), "the user's");
  const Path link = root / made_by(gone, TemporaryKind::ReplacedFile, "config.json", "17.4");
  fs::create_symlink(folder / "mine.txt", link);
  const Path file_for_a_folder = root / made_by(gone, TemporaryKind::FolderCopy, "pdf", "Xy12Zz");
  home.write(fs::relative(file_for_a_folder, home.path()), "k");
  const Path staging_folder = root / made_by(gone, TemporaryKind::StagingDatabase, "", "cd34");
  fs::create_directories(staging_folder);
  const Path made = root / made_by(gone, TemporaryKind::ReplacedFile, "settings.json", "17.5");
  home.write(fs::relative(made, home.path()), "ours");
  EXPECT_EQ(remove_left_temporaries(root, true), 1u);
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(home.read(fs::relative(folder / "mine.txt", home.path())), "the user's");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(file_for_a_folder));
  EXPECT_TRUE(fs::is_directory(staging_folder));
}

// A snapshot's download unpacks in the system's temporary folder, which every process shares: what a process
// that ended before this one started left there goes, whole; a folder of a process still running (another
// one's download under way, unchanged for a while or changed since), and what only carries the name (a file,
// a link, a name of another length), stay.
TEST(TemporaryFiles, TheStartRemovesTheDownloadFoldersAKillLeftAndNothingElse) {
  TempHome home;
  const Path system = home.path() / "tmp";
  const std::string gone = ended_process();
  const auto folder = [&](std::string_view unique, const std::string& pid) {
    return system / made_by(pid, TemporaryKind::DownloadUnpack, "", unique);
  };
  const auto before_this_process = [](const Path& path) {
    const timespec an_hour_ago{::time(nullptr) - 3600, 0};
    const timespec times[2] = {an_hour_ago, an_hour_ago};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  const std::string running = std::to_string(getppid());
  home.write(fs::relative(folder("aB3dE5", gone) / "skills" / "pdf" / "SKILL.md", home.path()), "k");
  before_this_process(folder("aB3dE5", gone));
  home.write(fs::relative(folder("Xy12Zz", gone) / "SKILL.md", home.path()), "changed since");
  home.write(fs::relative(folder("Run0n9", running) / "SKILL.md", home.path()), "under way");
  before_this_process(folder("Run0n9", running));
  home.write(fs::relative(folder("file00", gone), home.path()), "k");
  before_this_process(folder("file00", gone));
  fs::create_symlink(folder("Xy12Zz", gone), folder("link00", gone));
  before_this_process(folder("link00", gone));
  fs::create_directories(folder("longer0", gone));
  before_this_process(folder("longer0", gone));
  EXPECT_EQ(remove_left_download_folders(system), 1u);
  EXPECT_FALSE(fs::exists(folder("aB3dE5", gone)));
  EXPECT_EQ(home.read(fs::relative(folder("Xy12Zz", gone) / "SKILL.md", home.path())), "changed since");
  EXPECT_EQ(home.read(fs::relative(folder("Run0n9", running) / "SKILL.md", home.path())), "under way");
  EXPECT_TRUE(fs::is_regular_file(folder("file00", gone)));
  EXPECT_TRUE(fs::is_symlink(folder("link00", gone)));
  EXPECT_TRUE(fs::is_directory(folder("longer0", gone)));
}

// A kill between a file's setting aside and the new copy's taking its name (as an earlier run made them)
// leaves the name missing: the start puts what was set aside back there, whatever it is, and removes it only
// where the name holds the same, a regular file of this account's. Where a tool wrote the missing name from
// nothing meanwhile, what was set aside holds the user's file: it stays. One of a running process is left
// to it.
TEST(TemporaryFiles, TheStartPutsAFileSetAsideBackWhereItsNameIsMissing) {
  TempHome home;
  const std::string gone = ended_process();
  const Path root = home.path() / ".codex";
  const auto aside = [&](std::string_view base, const std::string& pid) {
    return root / made_by(pid, TemporaryKind::SetAside, base, "17.3");
  };
  // Missing: the user's file goes back.
  home.write(fs::relative(aside("config.toml", gone), home.path()), "the user's");
  // Taken by the same: what was set aside goes. Taken by a tool's write from nothing: it stays.
  home.write(".codex/auth.json", "ours");
  home.write(fs::relative(aside("auth.json", gone), home.path()), "ours");
  home.write(".codex/hooks.json", "{\"the tool's\": 1}");
  home.write(fs::relative(aside("hooks.json", gone), home.path()), "the user's");
  // A folder of the user's goes back, and one whose name is taken stays.
  home.write(fs::relative(aside("prompts", gone) / "mine.md", home.path()), "the user's");
  home.write(".codex/notes", "ours");
  home.write(fs::relative(aside("notes", gone) / "mine.md", home.path()), "the user's");
  // A running process's.
  home.write(fs::relative(aside("AGENTS.md", std::to_string(getpid())), home.path()), "being written");
  EXPECT_EQ(remove_left_temporaries(root, false), 3u);
  EXPECT_EQ(home.read(".codex/config.toml"), "the user's");
  EXPECT_EQ(home.read(".codex/auth.json"), "ours");
  EXPECT_EQ(home.read(fs::relative(aside("hooks.json", gone), home.path())), "the user's");
  EXPECT_EQ(home.read(".codex/prompts/mine.md"), "the user's");
  EXPECT_EQ(home.read(".codex/notes"), "ours");
  EXPECT_EQ(home.read(fs::relative(aside("notes", gone) / "mine.md", home.path())), "the user's");
  EXPECT_FALSE(fs::exists(root / "AGENTS.md"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename());
  EXPECT_THAT(
      left, testing::UnorderedElementsAre("config.toml", "auth.json", "prompts", "notes", "hooks.json",
                                          aside("hooks.json", gone).filename().native(),
                                          aside("notes", gone).filename().native(),
                                          aside("AGENTS.md", std::to_string(getpid())).filename().native()));
}

}  // namespace
}  // namespace quilvane::test
