#include "base/async_mutex.h"

namespace quilvane {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await await_callback([this](auto done) { acquire([done] { post_io(done); }); });
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  async_detail::run_and_wait([this](Job done) { acquire(std::move(done)); });
  return Guard(this);
}

bool AsyncMutex::is_held() {
  const std::lock_guard lock(mutex_);
  return held_;
}

void AsyncMutex::acquire(Job granted) {
  {
    const std::lock_guard lock(mutex_);
    if (std::exchange(held_, true)) {
      waiters_.push_back(std::move(granted));
      return;
    }
  }
  granted();
}

void AsyncMutex::unlock() {
  Job next;
  {
    const std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace quilvane
