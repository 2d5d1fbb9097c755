/*
 * Tests the crash hook by really crashing: a forked child installs the hook and fails, while the
 * parent waits for it, compares the signal that ended it and reads the log it left. The log path
 * is a global that each such test sets before forking, so the child inherits it. The last test
 * installs the hook in the test process itself to look at the signal stacks of its threads.
 */
#include "platform/crash_hook.h"

#include <csignal>
#include <fstream>
#include <thread>

#include <pthread.h>
#include <sys/wait.h>

#include "base/async.h"
#include "base/text.h"
#include "platform/files.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

// Global because the hook takes a plain function pointer, which cannot carry a captured path.
Path crash_log;

// A sanitizer puts its own handlers in first; as the previous hook it ends the process with an exit code.
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerEndsTheProcess = true;
#else
constexpr bool kSanitizerEndsTheProcess = false;
#endif

/// Runs `crash` in a child process with the hook installed, and gives the signal that ended the child (-2
/// when a sanitizer ended it).
int crash_in_child(void (*crash)()) {
  const pid_t child = fork();
  if (child == 0) {
    // Keeps the crash output of the child out of the test's own output.
    std::freopen("/dev/null", "w", stderr);
    install_crash_hook(+[] { return crash_log; });
    crash();
    // Reached only if `crash` returns. _exit skips the exit handlers and static destructors copied
    // from the parent, and the parent then gets -1, which matches no expected signal.
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (kSanitizerEndsTheProcess && !clean_exit) return -2;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

// The placeholder makes a missing log show up as a readable mismatch.
std::string crash_log_text() { return read_file(crash_log).value_or("<missing>"); }

TEST(CrashHook, ReportsAnUncaughtExceptionOnAWorkerThread) {
  const TempHome home;
  crash_log = home / ".quilvane/crash.log";
  // An exception that leaves a thread's function calls std::terminate, which aborts, hence
  // SIGABRT.
  EXPECT_THAT(crash_in_child([] { std::thread([] { throw std::runtime_error("boom"); }).join(); }),
              testing::AnyOf(SIGABRT, -2));

  const std::string report = crash_log_text();
  EXPECT_THAT(report, testing::StartsWith("\n" + std::string(80, '=') + "\n[CRASH REPORT] "));
  EXPECT_THAT(report, testing::EndsWith("\n\n" + std::string(80, '=') + "\n"));
  EXPECT_THAT(report, testing::ContainsRegex("\\[CRASH REPORT\\] [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                             "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\n"));
  EXPECT_THAT(report, testing::HasSubstr("\n----------------------------------------\nSystem Information\n"));
  EXPECT_THAT(report, testing::HasSubstr("App Version: 3.20.3\n"));
  EXPECT_THAT(report, testing::ContainsRegex("Thread: unnamed \\(ID: ThreadId\\([0-9]+\\)\\)\n"));
  EXPECT_THAT(report, testing::HasSubstr("Error Details\n----------------------------------------\n"
                                         "Message: boom\n\nLocation: File: "));
  EXPECT_THAT(report, testing::HasSubstr("\n         Line: "));
  EXPECT_THAT(report, testing::ContainsRegex("Stack Trace \\(Backtrace\\)\n-+\n +0: .+\n"));
  // The abort that ends a terminate is part of the same crash, not a second one.
  EXPECT_EQ(report.find("[CRASH REPORT]"), report.rfind("[CRASH REPORT]"));
}

TEST(CrashHook, ReportsFatalSignalsOnTheThreadThatGotThem) {
  const TempHome home;
  crash_log = home / "crash.log";
  // raise delivers the signal to the calling thread, so the report must name the main thread here
  // and the named worker below.
  EXPECT_THAT(crash_in_child([] { std::raise(SIGSEGV); }), testing::AnyOf(SIGSEGV, -2));
  EXPECT_THAT(crash_log_text(), testing::HasSubstr("Message: fatal signal SEGV (Segmentation fault)"));
  EXPECT_THAT(crash_log_text(), testing::HasSubstr("Thread: main (ID: "));

  EXPECT_THAT(crash_in_child([] {
                std::thread([] {
                  pthread_setname_np(pthread_self(), "proxy-worker");
                  std::raise(SIGFPE);
                }).join();
              }),
              testing::AnyOf(SIGFPE, -2));
  const std::string both = crash_log_text();
  EXPECT_THAT(both, testing::HasSubstr("Thread: proxy-worker (ID: "));
  // The second crash is appended to the first. Two markers cut the text into three pieces: before
  // the first, between them and after the second.
  EXPECT_EQ(split(both, "[CRASH REPORT]").size(), 3);
}

TEST(CrashHook, RotatesAFullLogBeforeWriting) {
  const TempHome home;
  crash_log = home / "crash.log";
  const std::string full(6 * 1024 * 1024, 'x');
  home.write("crash.log", full);
  home.write("crash.log.1", "older");
  // The crash must first shift the files up by one, crash.log.1 to .2 and then crash.log to .1. In
  // the other order the full log would overwrite "older".
  EXPECT_THAT(crash_in_child([] { std::abort(); }), testing::AnyOf(SIGABRT, -2));
  EXPECT_EQ(home.read("crash.log.2"), "older");
  EXPECT_EQ(home.read("crash.log.1"), full);
  EXPECT_THAT(crash_log_text(), testing::StartsWith("\n" + std::string(80, '=')));
  EXPECT_THAT(crash_log_text(), testing::HasSubstr("Message: fatal signal ABRT (Aborted)"));

  home.write("crash.log.1", "");
  std::filesystem::remove(home / "crash.log.2");
  home.write("crash.log", full);
  std::filesystem::remove(home / "crash.log.1");
  // Called directly in this process, with only the full log present: it moves to .1, no .2
  // appears, and no new crash.log is created until something is written.
  rotate_crash_log_if_full(crash_log);
  EXPECT_EQ(home.read("crash.log.1"), full);
  EXPECT_FALSE(home.has("crash.log.2"));
  EXPECT_FALSE(home.has("crash.log"));
  EXPECT_EQ(rotated_crash_log_path("/a/crash.log", 2), "/a/crash.log.2");
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

// A handler for a stack overflow cannot run on the exhausted stack, and an alternate signal stack
// belongs to one thread only, so each thread must set up its own.
TEST(CrashHook, EveryPreparedThreadHasASignalStackOfItsOwn) {
  install_crash_hook(+[] { return Path("crash.log"); });
  const auto stack_of_this_thread = [] {
    stack_t stack{};
    // With a null first argument, sigaltstack only reports the current setting and changes
    // nothing.
    sigaltstack(nullptr, &stack);
    return stack;
  };
  const stack_t main_stack = stack_of_this_thread();
  stack_t other{};
  std::thread([&] {
    prepare_thread();
    other = stack_of_this_thread();
  }).join();
  // The test does not call prepare_thread here, so the thread behind run_blocking must already
  // have been prepared.
  const stack_t worker = block_on(run_blocking(stack_of_this_thread));
  for (const stack_t& stack : {main_stack, other, worker}) {
    // SS_DISABLE would mean that the thread has no alternate stack at all.
    EXPECT_FALSE(stack.ss_flags & SS_DISABLE);
    EXPECT_GE(stack.ss_size, kCrashStackSize);
  }
  // `other` and `worker` are not compared with each other: the first thread has already ended, so
  // its memory may have been reused.
  EXPECT_NE(other.ss_sp, main_stack.ss_sp);
  EXPECT_NE(worker.ss_sp, main_stack.ss_sp);
}

}  // namespace
}  // namespace quilvane::test
