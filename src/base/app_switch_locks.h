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
  /// Whether a takeover, restore or switch of the app is under way; an app never locked is free.
  bool is_held(std::string_view app_id) {
    const std::lock_guard lock(mutex_);
    const auto found = locks_.find(app_id);
    return found != locks_.end() && found->second.is_held();
  }

 private:
  AsyncMutex& lock_of(std::string_view app_id) {
    const std::lock_guard lock(mutex_);
    return locks_[std::string(app_id)];
  }

  std::mutex mutex_;
  std::map<std::string, AsyncMutex, std::less<>> locks_;
};

}  // namespace quilvane
