#include "base/log.h"

#include <thread>
#include <vector>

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
  log::flush();
  EXPECT_TRUE(home.has("quilvane.1.log"));
  EXPECT_TRUE(home.has("quilvane.2.log"));
  EXPECT_FALSE(home.has("quilvane.3.log"));
  EXPECT_LE(home.read("quilvane.log").size(), 4096u);
  EXPECT_THAT(home.read("quilvane.log"), testing::HasSubstr("line 199 "));
  log::set_max_level(log::Level::Info);
}

// Lines are written by the log's own thread: none is lost or put out of its thread's order, and a warning is
// on the disk when its call returns, behind the lines logged before it.
TEST(Log, KeepsEveryThreadsLinesInTheirOrder) {
  const TempHome home;
  must(log::open_file(home.path(), {.max_file_size = 64 << 20, .kept_files = 1}));
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < kThreads; ++thread)
      threads.emplace_back([thread] {
        for (int line = 0; line < kLines; ++line) log::info("thread {} line {}", thread, line);
      });
  }
  log::info("before the warning");
  log::warn("the warning");
  const std::string text = home.read("quilvane.log");
  EXPECT_THAT(text, testing::HasSubstr("before the warning\n"));
  EXPECT_THAT(text, testing::EndsWith("the warning\n"));
  for (int thread = 0; thread < kThreads; ++thread) {
    std::size_t at = 0;
    for (int line = 0; line < kLines; ++line) {
      at = text.find(fmt::format("thread {} line {}\n", thread, line), at);
      ASSERT_NE(at, std::string::npos) << thread << " " << line;
    }
  }
}

}  // namespace
}  // namespace quilvane::test
