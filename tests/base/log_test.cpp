#include "base/log.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

/// How the child ended: its exit status, or -1 when it was still running after ten seconds (and is killed).
int ended_within_seconds(pid_t child) {
  int status = 0;
  for (int waited = 0; waited < 1000; ++waited) {
    if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return -1;
}

/// The messages of a log's lines, without the moment, level and source before each.
std::vector<std::string> messages_in(const std::string& text) {
  std::vector<std::string> messages;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (const std::size_t at = line.find("] "); at != std::string::npos)
      messages.push_back(line.substr(at + 2));
  return messages;
}

// A process forked while another thread logs (the kill tests' children do) has no writer of its own: the
// child starts one, which writes the child's lines (its warning on the disk before the call returns) and not
// the parent's that were on their way, which the parent's writer writes, each once and in order.
TEST(Log, AChildForkedWhileAnotherThreadLogsWritesItsOwnLinesAndNotTheParents) {
  const TempHome home;
  must(log::open_file(home.path(), {.max_file_size = 256 << 20, .kept_files = 1}));
  std::atomic<int> busy_lines = 0;
  std::jthread busy([&](const std::stop_token& stop) {
    for (int line = 0; !stop.stop_requested(); ++line) {
      log::info("busy {}", line);
      busy_lines = line + 1;
      if (line % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  constexpr int kChildren = 20;
  for (int child = 0; child < kChildren; ++child) {
    const std::string folder = fmt::format("child{}", child);
    home.write(folder + "/quilvane.log", "");
    const pid_t pid = fork();
    if (pid == 0) {
      // Its own file, so that what its writer writes is seen apart from the parent's.
      if (!log::open_file(home / folder)) _exit(3);
      log::info("child {} line", child);
      log::warn("child {} warning", child);
      _exit(0);
    }
    ASSERT_EQ(ended_within_seconds(pid), 0) << "child " << child;
    const std::vector<std::string> lines = messages_in(home.read(folder + "/quilvane.log"));
    ASSERT_EQ(lines.size(), 2u) << "child " << child;
    EXPECT_EQ(lines[0], fmt::format("child {} line", child));
    EXPECT_EQ(lines[1], fmt::format("child {} warning", child));
  }
  busy.request_stop();
  busy.join();
  log::flush();
  int next = 0;
  for (const std::string& line : messages_in(home.read("quilvane.log")))
    if (line.starts_with("busy ")) ASSERT_EQ(line, fmt::format("busy {}", next++));
  EXPECT_EQ(next, busy_lines.load());
}

}  // namespace
}  // namespace quilvane::test
