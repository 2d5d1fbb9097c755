/*
 * Checks who gets an AsyncSharedMutex, and in what order. Each coroutine records its name once it
 * holds the lock, then parks on a second mutex the test keeps shut. Opening that gate lets the
 * queue drain.
 */
#include "base/async_shared_mutex.h"

#include <latch>
#include <vector>

#include <gtest/gtest.h>

#include "base/async_mutex.h"

namespace quilvane {
namespace {

Task<> hold(AsyncSharedMutex& mutex, bool exclusive, std::vector<std::string>& order, std::string name,
            AsyncMutex& release, std::latch& done) {
  if (exclusive) {
    const auto guard = co_await mutex.lock();
    order.push_back(name);
    // The guard above stays held while this waits, which is what keeps the writer out.
    const auto wait = co_await release.lock();
  } else {
    const auto guard = co_await mutex.lock_shared();
    order.push_back(name);
    const auto wait = co_await release.lock();
  }
  done.count_down();
}

TEST(AsyncSharedMutex, ReadersShareAndAWaitingWriterGoesBeforeLaterReaders) {
  AsyncSharedMutex mutex;
  AsyncMutex release;
  std::vector<std::string> order;
  std::latch done(4);
  auto closed = release.lock_blocking();
  // Two readers hold the lock at once; the writer waits for both, and the last reader waits for the writer.
  spawn(hold(mutex, false, order, "reader 1", release, done));
  spawn(hold(mutex, false, order, "reader 2", release, done));
  spawn(hold(mutex, true, order, "writer", release, done));
  spawn(hold(mutex, false, order, "reader 3", release, done));
  block_on(sleep_for(std::chrono::milliseconds(50)));
  EXPECT_EQ(order, (std::vector<std::string>{"reader 1", "reader 2"}));
  closed.reset();
  // Each name is pushed before its count_down, so the order is complete once this returns.
  done.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"reader 1", "reader 2", "writer", "reader 3"}));
}

}  // namespace
}  // namespace quilvane
