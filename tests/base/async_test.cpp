#include "base/async.h"

#include <algorithm>
#include <array>
#include <latch>
#include <thread>

#include "base/app_switch_locks.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

using namespace std::chrono_literals;

Task<Result<std::string>> twice(Result<std::string> input) {
  const std::string text = CO_TRY(co_await run_blocking([&] {
    EXPECT_FALSE(on_io_thread());
    return input;
  }));
  EXPECT_TRUE(on_io_thread());
  co_return text + text;
}

TEST(Async, ValuesAndErrorsCrossThreads) {
  const std::string long_text(100, 'x');
  EXPECT_EQ(must(block_on(twice(long_text))), long_text + long_text);
  EXPECT_EQ(error_of(block_on(twice(fail_message("no")))), "no");
}

Task<int> throws_after_a_hop() {
  co_await run_blocking([] { throw std::bad_alloc(); });
  co_return 1;
}

TEST(Async, AnExceptionReachesItsAwaiterAndEndsNothingElse) {
  EXPECT_THROW(block_on(throws_after_a_hop()), std::bad_alloc);
  // Nobody awaits this one: it is logged and dropped, and the I/O thread goes on.
  spawn([]() -> Task<> {
    co_await sleep_for(1ms);
    throw std::runtime_error("lost");
  }());
  EXPECT_EQ(must(block_on(twice(std::string("ok")))), "okok");
}

TEST(Async, ASleepEndsWhenItIsStopped) {
  std::stop_source source;
  const std::jthread stopper([&] { source.request_stop(); });
  EXPECT_FALSE(block_on(sleep_for(1h, source.get_token())));
  EXPECT_TRUE(block_on(sleep_for(1ms)));
}

/// A task whose frame holds `Size` bytes across its suspension.
template <std::size_t Size>
Task<std::size_t> holds(char fill) {
  std::array<char, Size> kept;
  kept.fill(fill);
  co_await sleep_for(0ms);
  co_return std::count(kept.begin(), kept.end(), fill);
}

TEST(Async, FramesOfEverySizeAreReusedWhateverThreadFreesThem) {
  // Made here, dropped unrun on threads that then end (whose kept frames the leak checker would see), and
  // made again and run: each frame holds what its task put in, from the smallest kept to past the largest.
  for (int round = 0; round < 3; ++round) {
    std::vector<Task<std::size_t>> tasks;
    tasks.push_back(holds<8>('a'));
    tasks.push_back(holds<700>('a'));
    tasks.push_back(holds<3000>('a'));
    tasks.push_back(holds<6000>('a'));
    std::thread([&] { tasks.clear(); }).join();
    EXPECT_EQ(block_on(holds<8>('b')), 8u);
    EXPECT_EQ(block_on(holds<700>('c')), 700u);
    EXPECT_EQ(block_on(holds<3000>('d')), 3000u);
    EXPECT_EQ(block_on(holds<6000>('e')), 6000u);
  }
}

Task<> note_when_locked(AppSwitchLocks& locks, std::vector<int>& order, int number, std::latch& done) {
  {
    const auto guard = co_await locks.acquire("claude");
    order.push_back(number);
  }
  done.count_down();
}

TEST(AppSwitchLocks, OneAppIsServedInOrderWhileAnotherIsFree) {
  AppSwitchLocks locks;
  std::vector<int> order;
  std::latch done(3);
  auto held = locks.acquire_blocking("claude");
  for (const int number : {1, 2, 3}) spawn(note_when_locked(locks, order, number, done));

  block_on(locks.acquire("codex"));
  EXPECT_THAT(order, testing::IsEmpty());
  held.reset();
  done.wait();
  EXPECT_THAT(order, testing::ElementsAre(1, 2, 3));
}

}  // namespace
}  // namespace quilvane::test
