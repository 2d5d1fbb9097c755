// One lock an app, held by whatever changes its current provider or rewrites its live files.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/async_mutex.h"

namespace quilvane {

/// The locks are not re-entrant: a holder must not call anything that takes the same app's lock, except
/// within `hold_every`.
class AppSwitchLocks {
 public:
  using Guard = AsyncMutex::Guard;

  Task<Guard> acquire(std::string_view app_id) { return lock_of(app_id).lock(); }
  /// Granted at once, holding nothing, on the thread of a `hold_every` that stands.
  [[nodiscard]] Guard acquire_blocking(std::string_view app_id) {
    if (held_by_this_thread()) return Guard();
    return lock_of(app_id).lock_blocking();
  }
  /// Every named lock, taken in the order given, for a stretch of work on this thread that no switch may
  /// meet: data replaced until the tools' files follow it. While it stands, this thread's blocking takes
  /// of any lock are granted at once, so that what it calls takes them as it always does. Taken again on
  /// the same thread, it holds nothing more.
  [[nodiscard]] std::shared_ptr<void> hold_every(std::span<const std::string_view> app_ids) {
    if (held_by_this_thread()) return nullptr;
    struct Hold {
      AppSwitchLocks* locks = nullptr;
      std::vector<Guard> guards;
      ~Hold() {
        {
          const std::lock_guard lock(locks->mutex_);
          locks->holder_.reset();
        }
        // The last taken goes first.
        while (!guards.empty()) guards.pop_back();
      }
    };
    auto hold = std::make_shared<Hold>();
    hold->locks = this;
    for (const std::string_view id : app_ids) hold->guards.push_back(lock_of(id).lock_blocking());
    const std::lock_guard lock(mutex_);
    holder_ = std::this_thread::get_id();
    return hold;
  }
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
  bool held_by_this_thread() {
    const std::lock_guard lock(mutex_);
    return holder_ == std::this_thread::get_id();
  }

  std::mutex mutex_;
  std::map<std::string, AsyncMutex, std::less<>> locks_;
  /// The thread of the `hold_every` that stands.
  std::optional<std::thread::id> holder_;
};

}  // namespace quilvane
