#include "store/maintenance.h"

#include <set>

#include "store/backup.h"
#include "store_fixture.h"

namespace quilvane::test {
namespace {

class MaintenanceTest : public StoreTest {
 protected:
  std::size_t backups() {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(backup_folder(config_dir()), error)) {
      count += entry.path().extension() == ".db";
    }
    return count;
  }

  /// One backup, `age` old.
  void one_backup_aged(std::chrono::hours age) {
    std::filesystem::remove_all(backup_folder(config_dir()));
    std::filesystem::create_directories(backup_folder(config_dir()));
    const Path file = backup_folder(config_dir()) / "by_hand.db";
    std::filesystem::copy_file(database_file(), file);
    std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - age);
  }
};

TEST_F(MaintenanceTest, BacksUpOnlyWhenTheNewestBackupIsOlderThanTheInterval) {
  Database& database = open();
  const struct {
    std::chrono::hours age;
    std::uint32_t interval;
    std::size_t backups_after;
  } cases[] = {
      {std::chrono::hours(23), 24, 1},
      {std::chrono::hours(25), 24, 2},
      {std::chrono::hours(25), 0, 1},
      // A backup dated in the future holds the next one back.
      {std::chrono::hours(-30), 24, 1},
  };
  for (const auto& c : cases) {
    one_backup_aged(c.age);
    EXPECT_TRUE(run_periodic_maintenance(database, c.interval)) << c.age.count();
    EXPECT_EQ(backups(), c.backups_after) << c.age.count() << "h, every " << c.interval << "h";
  }
}

TEST_F(MaintenanceTest, AMissingOrEmptyBackupFolderGetsOne) {
  Database& database = open();
  std::filesystem::remove_all(backup_folder(config_dir()));
  ASSERT_TRUE(run_periodic_maintenance(database, 24));
  EXPECT_EQ(backups(), 1u);
}

TEST_F(MaintenanceTest, ABackupFolderThatCannotBeLookedAtIsAnErrorNotAnEnd) {
  Database& database = open();
  const Path folder = backup_folder(config_dir());
  std::filesystem::remove_all(folder);
  // A link to itself: asking whether it exists fails.
  std::filesystem::create_symlink(folder.filename(), folder);
  bool ended = true;
  EXPECT_NO_THROW({
    (void)run_periodic_maintenance(database, 24);
    ended = false;
  });
  EXPECT_FALSE(ended);
  std::filesystem::remove(folder);
}

// The timer checks the age every period; a short interval must be kept to within that period, not to the next
// daily run.
TEST_F(MaintenanceTest, TheAgeCheckKeepsAShortIntervalWithinTheHour) {
  Database& database = open();
  one_backup_aged(std::chrono::hours(0));
  const auto start = std::chrono::system_clock::now();
  std::set<Path> seen{backup_folder(config_dir()) / "by_hand.db"};
  for (auto elapsed = kBackupAgeCheckPeriod; elapsed <= std::chrono::hours(24);
       elapsed += kBackupAgeCheckPeriod) {
    const auto now = start + elapsed;
    ASSERT_TRUE(run_backup_age_check(database, 3, now));
    // A backup made at this tick is dated at this tick.
    for (const auto& entry : std::filesystem::directory_iterator(backup_folder(config_dir()))) {
      if (seen.insert(entry.path()).second) {
        std::filesystem::last_write_time(entry.path(), std::chrono::file_clock::from_sys(now));
      }
    }
  }
  // Every fourth hour: the newest is then more than three hours old.
  EXPECT_EQ(backups(), 1u + 6u);
}

}  // namespace
}  // namespace quilvane::test
