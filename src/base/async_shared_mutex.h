// A fair read-write lock for tasks: many readers or one writer, served in order of arrival.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "base/async.h"

namespace quilvane {

/// A writer that waits keeps later readers waiting too, so writers are not starved. Not re-entrant. It must
/// outlive its guards.
class AsyncSharedMutex {
  struct UnlockShared {
    void operator()(AsyncSharedMutex* mutex) const { mutex->unlock(false); }
  };
  struct UnlockExclusive {
    void operator()(AsyncSharedMutex* mutex) const { mutex->unlock(true); }
  };

 public:
  using SharedGuard = std::unique_ptr<AsyncSharedMutex, UnlockShared>;
  using Guard = std::unique_ptr<AsyncSharedMutex, UnlockExclusive>;

  Task<SharedGuard> lock_shared();
  Task<Guard> lock();

 private:
  struct Waiter {
    bool exclusive;
    Job granted;
  };

  void acquire(bool exclusive, Job granted);
  void unlock(bool exclusive);

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace quilvane
