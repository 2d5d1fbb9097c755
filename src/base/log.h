// The process-wide log: `log::warn("[Tray] no menu: {}", error);`. Keep secrets out of it (see
// base/redact.h).
//
// The log's own thread writes the lines as many to a flush of the file as wait, so that a thread that logs
// (the proxy's, a line a request) neither writes the line out nor waits for the disk; a warning or an error
// is in the file before its call returns, `flush` waits for every line logged before it, and the program's
// end writes what is still on its way.
#pragma once

#include <source_location>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

#include "base/result.h"

namespace quilvane::log {

enum class Level { Off, Error, Warn, Info, Debug, Trace };

/// Messages more verbose than this are dropped. `Info` at first.
void set_max_level(Level level);
bool enabled(Level level);

/// How large `quilvane.log` grows before it becomes `quilvane.1.log`, and how many such older files stay.
struct Rotation {
  std::size_t max_file_size = 20 * 1024 * 1024;
  std::size_t kept_files = 4;
};

/// Sends the log to `quilvane.log` in `folder`, rotated by size. Until then warnings go to standard error.
Result<> open_file(const Path& folder, Rotation rotation = {});

/// `source` is the file the message comes from (a text that lasts as long as the program); its name within
/// `src/` becomes the line's target. The line is written by the log's own thread, in the order lines came; a
/// warning or an error is written before `write` returns.
void write(Level level, std::string_view source, std::string_view message);

/// Returns once every line logged before it is written.
void flush();

/// A format string that remembers where it was written.
template <class... Args>
struct Format {
  consteval Format(const char* text, std::source_location where = std::source_location::current())
      : text(text), source(where.file_name()) {}

  fmt::format_string<Args...> text;
  const char* source;
};

template <Level level>
struct Logger {
  template <class... Args>
  void operator()(Format<std::type_identity_t<const Args&>...> format, const Args&... args) const {
    if (enabled(level)) write(level, format.source, fmt::format(format.text, args...));
  }
};

inline constexpr Logger<Level::Error> error;
inline constexpr Logger<Level::Warn> warn;
inline constexpr Logger<Level::Info> info;
inline constexpr Logger<Level::Debug> debug;
inline constexpr Logger<Level::Trace> trace;

}  // namespace quilvane::log
