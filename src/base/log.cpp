#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "base/time.h"

namespace quilvane::log {
namespace {

std::atomic<Level> max_level = Level::Info;

/// A line on its way to the file: written by a thread of the log's own, so that a thread that logs (the
/// proxy's, a line a request) neither formats the line nor waits for the disk.
struct Entry {
  Timestamp at;
  Level level = Level::Info;
  std::string_view source;
  std::string message;
};

struct Output {
  std::mutex mutex;
  std::condition_variable queued;
  std::condition_variable written;
  std::vector<Entry> pending;
  std::uint64_t queued_count = 0;
  std::uint64_t written_count = 0;
  /// Lines up to this count are waited for: written without gathering more.
  std::uint64_t wanted = 0;
  bool writer_started = false;
  bool writer_idle = false;
  /// Held while lines are written, and while the file changes.
  std::mutex file_mutex;
  std::unique_ptr<spdlog::sinks::rotating_file_sink_st> file;
};

/// Never destroyed, since other threads may log while the process ends.
Output& output() {
  static Output* const instance = new Output;
  return *instance;
}

std::string_view level_name(Level level) {
  constexpr std::string_view kNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  return kNames[std::to_underlying(level)];
}

std::string_view target_of(std::string_view source) {
  if (const std::size_t root = source.rfind("src/"); root != std::string_view::npos)
    source.remove_prefix(root + 4);
  return source.substr(0, source.rfind('.'));
}

}  // namespace

void set_max_level(Level level) { max_level.store(level, std::memory_order_relaxed); }

bool enabled(Level level) { return level <= max_level.load(std::memory_order_relaxed); }

Result<> open_file(const Path& folder, Rotation rotation) {
  // The folder is ours: a log tells what the user did, so nobody else may list or read it.
  struct stat status{};
  if (::stat(folder.c_str(), &status) == 0 && status.st_uid == ::geteuid() &&
      (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::chmod(folder.c_str(), status.st_mode & S_IRWXU);
  }
  spdlog::file_event_handlers handlers;
  // Each file is made for the owner only before it is opened, so it is never readable by others, not even
  // for a moment; one that exists already is made so too.
  handlers.before_open = [](const std::string& name) {
    const int created = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (created < 0) return;
    ::fchmod(created, S_IRUSR | S_IWUSR);
    ::close(created);
  };
  try {
    auto file = std::make_unique<spdlog::sinks::rotating_file_sink_st>(
        (folder / "quilvane.log").string(), rotation.max_file_size, rotation.kept_files, false, handlers);
    file->set_pattern("%v");
    flush();
    const std::lock_guard lock(output().file_mutex);
    output().file = std::move(file);
    return {};
  } catch (const spdlog::spdlog_ex& error) {
    return fail_message("{}", error.what());
  }
}

namespace {

/// The line's moment to the second, written once a second: a busy proxy logs lines for every request, and
/// most of them share their second with the line before.
const std::string& moment_text(Timestamp at) {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  if (const std::int64_t this_second = to_unix_seconds(at); this_second != second || text.empty()) {
    text = format_local_time(at, "[%Y-%m-%d][%H:%M:%S]");
    second = this_second;
  }
  return text;
}

}  // namespace

namespace {

void write_line(Output& out, const Entry& entry) {
  const std::string line = fmt::format("{}[{}][{}] {}", moment_text(entry.at), level_name(entry.level),
                                       target_of(entry.source), entry.message);
  if (out.file) {
    try {
      out.file->log({"", spdlog::level::info, line});
      return;
    } catch (const spdlog::spdlog_ex&) {
      // A full disk must not take the program down; the line falls through to standard error.
    }
  }
  if (entry.level <= Level::Warn) std::fprintf(stderr, "%s\n", line.c_str());
}

/// How long the writer gathers the lines that follow the first: a busy proxy logs one a request, which is
/// then one wake-up and one write of the file for many requests rather than for each.
constexpr std::chrono::milliseconds kGathering{20};

/// Writes what has come, in the order it came, as many lines to one flush of the file as wait.
[[noreturn]] void write_lines() {
  Output& out = output();
  std::vector<Entry> batch;
  std::unique_lock lock(out.mutex);
  for (;;) {
    out.writer_idle = true;
    out.queued.wait(lock, [&] { return !out.pending.empty(); });
    out.writer_idle = false;
    out.queued.wait_for(lock, kGathering, [&] { return out.wanted > out.written_count; });
    batch.swap(out.pending);
    lock.unlock();
    {
      const std::lock_guard file_lock(out.file_mutex);
      for (const Entry& entry : batch) write_line(out, entry);
      if (out.file) {
        try {
          out.file->flush();
        } catch (const spdlog::spdlog_ex&) {
        }
      }
    }
    const std::size_t done = batch.size();
    batch.clear();
    lock.lock();
    out.written_count += done;
    out.written.notify_all();
  }
}

/// A child made by `fork` has no writer: it is held still while the process forks, so that no batch is
/// half written, and the child starts one of its own when it first logs. The lines still on their way are
/// the parent's, which its writer writes.
void hold_for_fork() {
  output().file_mutex.lock();
  output().mutex.lock();
}
void release_after_fork() {
  output().mutex.unlock();
  output().file_mutex.unlock();
}
void restart_in_child() {
  Output& out = output();
  out.pending.clear();
  out.written_count = out.queued_count;
  out.writer_started = false;
  out.writer_idle = false;
  // The parent's writer waited on them: in the child they are made anew, with no one waiting.
  std::construct_at(&out.queued);
  std::construct_at(&out.written);
  release_after_fork();
}

/// Set as the program is loaded, before any thread can log: set at the first line, a fork made while that
/// line was being logged found the log locked and no handler to see it, and the child waited for good.
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(hold_for_fork, release_after_fork, restart_in_child);

}  // namespace

void write(Level level, std::string_view source, std::string_view message) {
  Output& out = output();
  std::unique_lock lock(out.mutex);
  if (!out.writer_started) {
    out.writer_started = true;
    std::thread(write_lines).detach();
    static const bool once = [] {
      // What is still on its way when the program ends is written first.
      std::atexit(flush);
      return true;
    }();
    std::ignore = once;
  }
  out.pending.push_back({now(), level, source, std::string(message)});
  const std::uint64_t mine = ++out.queued_count;
  // A warning or an error is on the disk before the caller goes on, in case the program ends next.
  if (level <= Level::Warn) {
    out.wanted = std::max(out.wanted, mine);
    out.queued.notify_one();
    out.written.wait(lock, [&] { return out.written_count >= mine; });
  } else if (out.writer_idle && out.pending.size() == 1) {
    out.queued.notify_one();
  }
}

void flush() {
  Output& out = output();
  std::unique_lock lock(out.mutex);
  const std::uint64_t target = out.queued_count;
  out.wanted = std::max(out.wanted, target);
  out.queued.notify_one();
  out.written.wait(lock, [&] { return out.written_count >= target; });
}

}  // namespace quilvane::log
