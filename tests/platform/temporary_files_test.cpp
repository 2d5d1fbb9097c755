#include "platform/temporary_files.h"

#include <filesystem>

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

}  // namespace
}  // namespace quilvane::test
