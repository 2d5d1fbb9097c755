#include "base/app_switch_locks.h"

#include <atomic>
#include <future>
#include <thread>

#include "support/expect.h"

namespace quilvane::test {
namespace {

using namespace std::chrono_literals;

TEST(AppSwitchLocks, BlockingCodeAndTasksWaitForTheSameAppOnly) {
  AppSwitchLocks locks;
  auto held = locks.acquire_blocking("claude");
  // Any text gets a lock of its own, and other apps are not held up.
  const auto unknown = locks.acquire_blocking("not-an-app");
  block_on(locks.acquire("codex"));

  std::atomic<int> got_it = 0;
  std::thread blocking([&] {
    const auto guard = locks.acquire_blocking("claude");
    ++got_it;
  });
  std::thread task([&] {
    block_on([&]() -> Task<> {
      const auto guard = co_await locks.acquire("claude");
      ++got_it;
    }());
  });
  // Nothing can show that a waiter is still waiting but time.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got_it, 0);
  held.reset();
  blocking.join();
  task.join();
  EXPECT_EQ(got_it, 2);
}

TEST(AppSwitchLocks, AGuardDroppedOnAnErrorPathFreesTheApp) {
  AppSwitchLocks locks;
  const auto failing = [&]() -> Result<> {
    const auto guard = locks.acquire_blocking("pi");
    return fail_message("switch failed");
  };
  EXPECT_FALSE(failing());
  EXPECT_TRUE(std::async(std::launch::async, [&] { return locks.acquire_blocking("pi") != nullptr; }).get());
}

}  // namespace
}  // namespace quilvane::test
