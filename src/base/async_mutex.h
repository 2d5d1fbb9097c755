// A fair lock that both tasks and blocking code can take, and that may be held across a network call.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "base/async.h"

namespace quilvane {

/// Waiters are served in order of arrival. Not re-entrant. It must outlive its guards.
class AsyncMutex {
  struct Unlock {
    void operator()(AsyncMutex* mutex) const { mutex->unlock(); }
  };

 public:
  /// Holds the lock until it is destroyed or reset; may move between threads.
  using Guard = std::unique_ptr<AsyncMutex, Unlock>;

  Task<Guard> lock();
  /// For any thread but the I/O thread.
  [[nodiscard]] Guard lock_blocking();
  /// Whether somebody holds the lock at this moment; never waits.
  bool is_held();

 private:
  /// Runs `granted` once the lock is the caller's: at once, or on the thread that releases it.
  void acquire(Job granted);
  void unlock();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Job> waiters_;
};

}  // namespace quilvane
