#include "base/log.h"

#include <sys/stat.h>

#include "base/text.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

TEST(Log, WritesLinesAtOrAboveTheLevelAndRotatesBySize) {
  const TempHome home;
  // A log folder found open to others is closed to them.
  chmod(home.path().c_str(), 0755);
  must(log::open_file(home.path(), {.max_file_size = 4096, .kept_files = 2}));
  struct stat folder{};
  stat(home.path().c_str(), &folder);
  EXPECT_EQ(folder.st_mode & 0777, 0700);
  log::set_max_level(log::Level::Warn);
  log::info("hidden");
  log::warn("shown {}", 1);
  EXPECT_THAT(home.read("quilvane.log"),
              testing::MatchesRegex("\\[[0-9-]+\\]\\[[0-9:]+\\]\\[WARN\\]\\[.*log_test\\] shown 1\n"));
  struct stat status{};
  stat((home / "quilvane.log").c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0600);

  log::set_max_level(log::Level::Off);
  log::error("never");
  EXPECT_THAT(home.read("quilvane.log"), testing::Not(testing::HasSubstr("never")));

  log::set_max_level(log::Level::Trace);
  for (int line = 0; line < 200; ++line) log::trace("line {} {}", line, std::string(60, 'x'));
  EXPECT_TRUE(home.has("quilvane.1.log"));
  EXPECT_TRUE(home.has("quilvane.2.log"));
  EXPECT_FALSE(home.has("quilvane.3.log"));
  EXPECT_LE(home.read("quilvane.log").size(), 4096u);
  EXPECT_THAT(home.read("quilvane.log"), testing::HasSubstr("line 199 "));
  log::set_max_level(log::Level::Info);
}

}  // namespace
}  // namespace quilvane::test
