// A report in `crash.log` when the program dies: an uncaught exception, `std::terminate` or a fatal signal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/path.h"

namespace quilvane {

/// Covers `std::terminate` and SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL. `crash_log_path` is asked when
/// the crash happens, so the report follows the directory that start-up settled on. After the report the
/// hook that was installed before runs (by default the runtime's own end). Only the first call installs. Each
/// thread that `prepare_thread` (base/async.h) prepares gets a signal stack of its own, so that a stack
/// overflow there is reported too.
///   install_crash_hook(+[] { return get_default_app_config_dir() / "crash.log"; });
void install_crash_hook(Path (*crash_log_path)());

/// The size of each thread's stack for the crash handler.
inline constexpr std::size_t kCrashStackSize = 64 * 1024;

/// The path text followed by "." and `n`.
Path rotated_crash_log_path(const Path& path, int n);

/// Shifts `crash.log` to `.1` and `.1` to `.2` once the log has reached 5 MiB. Stops at the first failure.
void rotate_crash_log_if_full(const Path& path);

/// What the report says about one crash.
struct CrashDetails {
  std::string message;
  std::string file = "unknown";
  std::string line = "unknown";
  std::string column = "unknown";
  std::string backtrace;
};

/// The report as it is written, for the failing thread.
std::string format_crash_report(const CrashDetails& details);

}  // namespace quilvane
