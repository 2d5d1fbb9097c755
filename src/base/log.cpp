#include "base/log.h"

#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "base/time.h"

namespace quilvane::log {
namespace {

std::atomic<Level> max_level = Level::Info;

struct Output {
  std::mutex mutex;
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
    const std::lock_guard lock(output().mutex);
    output().file = std::move(file);
    return {};
  } catch (const spdlog::spdlog_ex& error) {
    return fail_message("{}", error.what());
  }
}

namespace {

/// The line's moment to the second, written once a second on each thread: a busy proxy logs lines for every
/// request, and most of them share their second with the line before.
const std::string& moment_text() {
  thread_local std::int64_t second = -1;
  thread_local std::string text;
  const Timestamp at = now();
  if (const std::int64_t this_second = to_unix_seconds(at); this_second != second || text.empty()) {
    text = format_local_time(at, "[%Y-%m-%d][%H:%M:%S]");
    second = this_second;
  }
  return text;
}

}  // namespace

void write(Level level, std::string_view source, std::string_view message) {
  const std::string line =
      fmt::format("{}[{}][{}] {}", moment_text(), level_name(level), target_of(source), message);
  const std::lock_guard lock(output().mutex);
  if (output().file) {
    try {
      output().file->log({"", spdlog::level::info, line});
      output().file->flush();
      return;
    } catch (const spdlog::spdlog_ex&) {
      // A full disk must not take the program down; the line falls through to standard error.
    }
  }
  if (level <= Level::Warn) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace quilvane::log
