#include "base/async_shared_mutex.h"

#include <vector>

namespace quilvane {

Task<AsyncSharedMutex::SharedGuard> AsyncSharedMutex::lock_shared() {
  co_await await_callback([this](auto done) { acquire(false, [done] { post_io(done); }); });
  co_return SharedGuard(this);
}

Task<AsyncSharedMutex::Guard> AsyncSharedMutex::lock() {
  co_await await_callback([this](auto done) { acquire(true, [done] { post_io(done); }); });
  co_return Guard(this);
}

void AsyncSharedMutex::acquire(bool exclusive, Job granted) {
  {
    const std::lock_guard lock(mutex_);
    const bool free = exclusive ? !writer_ && readers_ == 0 : !writer_;
    if (!free || !waiters_.empty()) {
      waiters_.push_back(Waiter{exclusive, std::move(granted)});
      return;
    }
    if (exclusive) {
      writer_ = true;
    } else {
      ++readers_;
    }
  }
  granted();
}

void AsyncSharedMutex::unlock(bool exclusive) {
  std::vector<Job> next;
  {
    const std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    // The front of the queue goes first: one writer, or every reader up to the next writer.
    while (!waiters_.empty()) {
      Waiter& front = waiters_.front();
      if (front.exclusive) {
        if (writer_ || readers_ > 0) break;
        writer_ = true;
      } else {
        if (writer_) break;
        ++readers_;
      }
      const bool was_exclusive = front.exclusive;
      next.push_back(std::move(front.granted));
      waiters_.pop_front();
      if (was_exclusive) break;
    }
  }
  for (Job& job : next) job();
}

}  // namespace quilvane
