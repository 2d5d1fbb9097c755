// One lock an app, held by whatever changes its current provider or rewrites its live files.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/async_mutex.h"

namespace quilvane {

/// The locks are not re-entrant: a holder must not call anything that takes the same app's lock.
class AppSwitchLocks {
 public:
  using Guard = AsyncMutex::Guard;

  Task<Guard> acquire(std::string_view app_id) { return lock_of(app_id).lock(); }
  [[nodiscard]] Guard acquire_blocking(std::string_view app_id) { return lock_of(app_id).lock_blocking(); }

 private:
  AsyncMutex& lock_of(std::string_view app_id) {
    const std::lock_guard lock(mutex_);
    return locks_[std::string(app_id)];
  }

  std::mutex mutex_;
  std::map<std::string, AsyncMutex> locks_;
};

}  // namespace quilvane
