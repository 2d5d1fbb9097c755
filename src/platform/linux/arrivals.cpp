/*
 * Watches a folder by inotify while one of its files is replaced, and judges from the queued
 * events whether another program wrote there. `hold` opens recently changed files, `quiet` tells
 * before the rename whether anything else arrived, and `before_ours` tells after it what had taken
 * the name. The last two drain the same queue, so an event seen by one is gone for the other.
 * Without a watch, `quiet` compares change times instead.
 */
#include "platform/linux/arrivals.h"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>

#include "base/log.h"
#include "platform/linux/replacing.h"

namespace quilvane::replacing {
namespace {

/// No more files than this are held at once: a folder a tool writes holds a handful, and the latest count.
constexpr std::size_t kHeldAtMost = 64;

// Single writes are not watched: a file counts when it is made, closed after writing or renamed
// in.
constexpr std::uint32_t kArrived = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO;

/// How recently a file changed for another program to be writing it now: a write renamed over the file was
/// made moments before.
constexpr time_t kRecentSeconds = 10;

/// The names in the folder of regular files changed in the last moments.
std::vector<std::string> recent_files(int folder) {
  std::vector<std::string> names;
  // `closedir` closes the descriptor it was given, so the listing takes a duplicate and the
  // caller's stays open.
  const int listed = dup(folder);
  if (listed < 0) return names;
  DIR* entries = fdopendir(listed);
  if (!entries) {
    close(listed);
    return names;
  }
  // A duplicate shares its position with the original, so without this a second listing would
  // start where the first ended.
  rewinddir(entries);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  while (const dirent* entry = readdir(entries)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat status{};
    if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
      continue;
    // Compared in whole seconds: with now at 1000, a file changed at 990 is listed and one changed
    // at 989 is not.
    if (status.st_ctim.tv_sec + kRecentSeconds < now.tv_sec) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(entries);
  return names;
}

}  // namespace

Arrivals::Arrivals(const Path& target)
    : folder_(target.parent_path()),
      name_(target.filename().native()),
      watch_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      folder_descriptor_(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  // The finer clock can run ahead of the stamp of a change made just after it, which would then
  // look older than the round.
  clock_gettime(CLOCK_REALTIME_COARSE, &began_);
  if (!watch_ || !folder_descriptor_ ||
      inotify_add_watch(watch_.get(), folder_.c_str(), kArrived | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
    const std::error_code error = last_os_error();
    // An empty watch is what the other methods test to learn that events are not to be had.
    watch_ = FileDescriptor();
    static std::atomic<bool> told = false;
    if (folder_descriptor_ && !told.exchange(true))
      log::warn("无法监视文件夹 {} (inotify: {})：替换文件时改以各文件的变更时间判断其他程序是否正在写入",
                folder_, error.message());
  }
}

// When `seen` answers false, the events left in the buffer are dropped, while those still queued
// wait for the next call.
template <typename Seen>
void Arrivals::drain(Seen seen) {
  if (!watch_) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = read(watch_.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // `len` counts the null bytes that pad the name: the step takes them all, the name stops at
      // the first.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string name =
          event->len > 0 ? std::string(event->name, strnlen(event->name, event->len)) : "";
      if (!seen(event->mask, event->cookie, name)) return;
    }
  }
}

void Arrivals::hold(const Path& ours) {
  if (!watch_) return;
  const std::string own = ours.filename().native();
  for (const std::string& name : recent_files(folder_descriptor_.get())) {
    if (name == name_ || name == own || held_.contains(name) || held_.size() >= kHeldAtMost) continue;
    // The entry may have become a link or a pipe since it was listed, hence the flags and the
    // second check. The descriptor stays with the file itself, so its content can be read after
    // the name is gone.
    FileDescriptor file(::openat(folder_descriptor_.get(), name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status{};
    if (file && fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode)) held_[name] = std::move(file);
  }
}

bool Arrivals::quiet(const Path& ours) {
  const std::string own = ours.filename().native();
  // Where the folder cannot be watched, a file of another program's changed since the round began is seen
  // by its change time.
  if (!watch_) {
    if (!folder_descriptor_) return true;
    for (const std::string& name : recent_files(folder_descriptor_.get())) {
      struct stat status{};
      if (name == own || fstatat(folder_descriptor_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      const timespec& changed = status.st_ctim;
      // A change in the same tick as the start counts as since. `began_` never moves, so one
      // changed file keeps the answer false for as long as `recent_files` lists it.
      if (changed.tv_sec > began_.tv_sec ||
          (changed.tv_sec == began_.tv_sec && changed.tv_nsec >= began_.tv_nsec))
        return false;
    }
    return true;
  }
  bool quiet = true;
  drain([&](std::uint32_t mask, std::uint32_t, const std::string& name) {
    if ((mask & IN_Q_OVERFLOW) != 0 || name != own) quiet = false;
    return quiet;
  });
  return quiet;
}

Arrivals::Overtaken Arrivals::before_ours(const Path& ours) {
  const std::string own = ours.filename().native();
  std::unordered_map<std::uint32_t, std::string> moved_from;
  Overtaken overtaken;
  drain([&](std::uint32_t mask, std::uint32_t cookie, const std::string& name) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
      // Too much at once to tell: taken as overtaken by what cannot be read.
      overtaken = {true, std::nullopt};
      return false;
    }
    if ((mask & IN_MOVED_FROM) != 0) moved_from[cookie] = name;
    if (name != name_ || (mask & (IN_MOVED_TO | IN_CREATE)) == 0) return true;
    const auto from = moved_from.find(cookie);
    // Our own rename ends the search: what took the name later replaced ours and was not overtaken
    // by it.
    if ((mask & IN_MOVED_TO) != 0 && from != moved_from.end() && from->second == own) return false;
    // Set anew for each arrival, so the content told is that of the last one before ours.
    overtaken = {true, std::nullopt};
    if ((mask & IN_MOVED_TO) == 0 || from == moved_from.end()) return true;
    // Say `x.tmp` is renamed over the target: its moved-from event stores the name under the
    // cookie, the moved-to event with the same cookie finds it, and the file held as `x.tmp` is
    // read.
    if (const auto found = held_.find(from->second); found != held_.end()) {
      if (auto content = read_held(found->second.get(), folder_ / from->second, kLargeToolFileLimit))
        overtaken.content = std::move(*content);
    }
    return true;
  });
  return overtaken;
}

Result<std::string> read_held(int descriptor, const Path& named, std::size_t max_bytes) {
  std::string content;
  char buffer[32768];
  for (off_t at = 0;;) {
    const ssize_t count = pread(descriptor, buffer, sizeof buffer, at);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(AppError::io(named, last_os_error()));
    if (count == 0) return content;
    // Exactly `max_bytes` is still accepted. The size in the error is what was read so far, not
    // the whole file's.
    if (content.size() + static_cast<std::size_t>(count) > max_bytes)
      return fail(too_large_error(named, content.size() + static_cast<std::size_t>(count)));
    content.append(buffer, static_cast<std::size_t>(count));
    at += count;
  }
}

}  // namespace quilvane::replacing
