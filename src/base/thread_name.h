// The name a thread goes by (at most 15 bytes, as the system keeps it): the database's writer and the pool's
// workers name themselves, and a worker doing the program's own upkeep goes by `kUpkeepThread` while it does,
// so that a debugger tells it from a command, and so do the kill tests, which leave its steps out.
#pragma once

#include <string_view>

#include <pthread.h>

namespace quilvane {

/// The thread of the database's writer, which commits the proxy's rows.
inline constexpr const char* kWriterThread = "db-writer";
/// The upkeep the timers run beside the commands: the database's maintenance and the import of usage.
inline constexpr const char* kUpkeepThread = "upkeep";

/// Whether the calling thread goes by `name`.
inline bool thread_named(std::string_view name) {
  char now[16] = {};
  return pthread_getname_np(pthread_self(), now, sizeof now) == 0 && std::string_view(now) == name;
}

/// The calling thread goes by `name` until the scope ends, then by the name it had.
class ThreadNamed {
 public:
  explicit ThreadNamed(const char* name) {
    if (pthread_getname_np(pthread_self(), kept_, sizeof kept_) != 0) kept_[0] = '\0';
    pthread_setname_np(pthread_self(), name);
  }
  ~ThreadNamed() { pthread_setname_np(pthread_self(), kept_); }
  ThreadNamed(const ThreadNamed&) = delete;
  ThreadNamed& operator=(const ThreadNamed&) = delete;

 private:
  char kept_[16] = {};
};

}  // namespace quilvane
