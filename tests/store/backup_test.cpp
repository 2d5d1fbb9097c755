/*
 * Exercises the database's backups on real files: making them, listing, pruning to a set number,
 * renaming, deleting, and a snapshot held in memory. Each test starts with an open database, and
 * those that need another retention count close it, replace the hook and open it again.
 */
#include "store/backup.h"

#include "platform/files.h"
#include "store_fixture.h"

namespace quilvane::test {
namespace {

class BackupTest : public StoreTest {
 protected:
  void SetUp() override { open(); }
  // Sorted, so that a comparison does not depend on the order of the listing.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const DbBackupEntry& entry : must(list_backup_entries(config_dir()))) out.push_back(entry.filename);
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(BackupTest, CopiesAreCheckedNamedAndKeptToANumber) {
  EXPECT_TRUE(names().empty());
  // must() unwraps the result and the star the optional path, which is empty when there was
  // nothing to back up.
  const Path first = *must(run_database_backup(*database_));
  const Path second = *must(run_database_backup(*database_));
  // Two backups within one second of the clock: the second takes "_1".
  const std::string first_name = path_text(first.filename());
  // Dropping three characters takes off ".db". If the second name starts with the same stem, "_1"
  // makes it exactly two longer; if the clock moved on in between, there is nothing to check.
  if (path_text(second.filename()).starts_with(first_name.substr(0, first_name.size() - 3)))
    EXPECT_EQ(path_text(second.filename()).size(), first_name.size() + 2);
  EXPECT_NE(second, first);
  EXPECT_EQ(names().size(), 2u);
  // None of these counts as a backup: an extension in capitals, a hidden temporary file and a text
  // file.
  home_.write(".quilvane/backups/x.DB", "");
  home_.write(".quilvane/backups/.quilvane-backup-ab12cd.tmp", "");
  home_.write(".quilvane/backups/notes.txt", "");
  EXPECT_EQ(names().size(), 2u);

  // With a count of 0 one backup stays: the one just made.
  database_.reset();
  hooks_.backup_retain_count = [] { return 0u; };
  open();
  const Path last = *must(run_database_backup(*database_));
  EXPECT_THAT(names(), testing::ElementsAre(path_text(last.filename())));
  // Pruning passes over what the listing does not show.
  EXPECT_TRUE(home_.has(".quilvane/backups/x.DB"));
  const DbBackupEntry entry = must(list_backup_entries(config_dir()))[0];
  EXPECT_GT(entry.size_bytes, 0u);
  EXPECT_THAT(entry.created_at, testing::EndsWith("+00:00"));
}

// The clock goes back between two backups: the oldest made goes first all the same, not the one whose time
// is earliest.
TEST_F(BackupTest, TheOldestMadeGoesFirstAfterTheClockWentBack) {
  database_.reset();
  hooks_.backup_retain_count = [] { return 2u; };
  open();
  const Path first = *must(run_database_backup(*database_));
  const Path second = *must(run_database_backup(*database_));
  // The second file now looks an hour older than the first. With two to keep, going by file time
  // would drop it when the third is made; the first has to go instead.
  std::filesystem::last_write_time(second, std::filesystem::last_write_time(first) - std::chrono::hours(1));
  const Path third = *must(run_database_backup(*database_));
  std::vector<std::string> kept{path_text(second.filename()), path_text(third.filename())};
  std::ranges::sort(kept);
  EXPECT_EQ(names(), kept);
}

// Without a database file the call succeeds with an empty result, and it must not create the file
// as a side effect.
TEST_F(BackupTest, NoFileNoBackup) {
  database_.reset();
  std::filesystem::remove(database_file());
  sql::Connection connection = must(sql::Connection::open_in_memory());
  EXPECT_FALSE(must(create_backup_file(connection, config_dir(), 10)));
  EXPECT_FALSE(home_.has(".quilvane/quilvane.db"));
}

TEST_F(BackupTest, NamesAreCheckedBeforeAnyFileIsTouched) {
  const std::string made = path_text(must(run_database_backup(*database_))->filename());
  // A way out of the folder, a path below it, a foreign extension, and the extension's letters
  // without a dot.
  for (const char* bad : {"../quilvane.db", "a/b.db", "notes.txt", "db"}) {
    EXPECT_EQ(error_of(delete_backup_file(config_dir(), bad)), "无效输入: Invalid backup filename") << bad;
  }
  EXPECT_EQ(error_of(delete_backup_file(config_dir(), "gone.db")),
            "无效输入: Backup file not found: gone.db");
  // Blanks around the new name are trimmed.
  EXPECT_EQ(must(rename_backup_file(config_dir(), made, "  mine.db  ")), "mine.db");
  EXPECT_EQ(must(rename_backup_file(config_dir(), "mine.db", "mine.db.db")), "mine.db.db");
  // A backup's own present name counts as taken too.
  EXPECT_EQ(error_of(rename_backup_file(config_dir(), "mine.db.db", "mine.db.db")),
            "无效输入: A backup named 'mine.db.db' already exists");
  // One character over the limit of 100.
  EXPECT_EQ(error_of(rename_backup_file(config_dir(), "mine.db.db", std::string(101, 'a'))),
            "无效输入: Name too long (max 100 characters)");
  EXPECT_EQ(error_of(rename_backup_file(config_dir(), "mine.db.db", "../x")),
            "无效输入: Invalid characters in new name");
  EXPECT_EQ(error_of(rename_backup_file(config_dir(), "mine.db.db", "  ")),
            "无效输入: New name cannot be empty");
  // Names that would give a file no command lists or accepts again.
  EXPECT_EQ(error_of(rename_backup_file(config_dir(), "mine.db.db", ".db")),
            "无效输入: New name cannot be empty");
  EXPECT_EQ(error_of(rename_backup_file(config_dir(), "mine.db.db", "a.")),
            "无效输入: Invalid characters in new name");
  // After all the refusals the file still has the last name it was validly given.
  EXPECT_TRUE(home_.has(".quilvane/backups/mine.db.db"));
  must(delete_backup_file(config_dir(), "mine.db.db"));
  EXPECT_TRUE(names().empty());
}

TEST_F(BackupTest, AMemorySnapshotHoldsTheData) {
  {
    auto lock = database_->lock();
    must(lock->execute_batch("INSERT INTO settings VALUES ('k', 'v')"));
  }
  sql::Connection memory = must(snapshot_database_to_memory(*database_));
  // The outer optional tells whether there is a row, the inner one whether its value is NULL.
  EXPECT_EQ(must(memory.query_text("SELECT value FROM settings WHERE key = 'k'")),
            std::optional<std::optional<std::string>>(std::optional<std::string>("v")));
}

}  // namespace
}  // namespace quilvane::test
