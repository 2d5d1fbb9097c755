// Running other programs, never through a shell. A program named without a slash is sought on `PATH`.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quilvane {

struct ProcessOutput {
  int exit_code = 0;  ///< 128 plus the signal's number when a signal ended it.
  std::string standard_output;
  std::string standard_error;
};

/// A time limit that never comes: the program is waited for however long it runs.
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::max();

/// Runs a program without input and waits for it. At the time limit (unless it is `kNoTimeLimit`) it is
/// killed with its children, which is an error.
Result<ProcessOutput> run_process(const std::vector<std::string>& command,
                                  std::chrono::milliseconds time_limit);

/// What else a run may be given.
struct ProcessOptions {
  /// Added to (or, with `clean_environment`, in place of) the caller's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  bool clean_environment = false;
  /// Written to the program's standard input, which is then closed.
  std::string input;
  /// The folder the program starts in; ours when empty.
  std::string working_folder;
  /// Called with each piece of output as it is read (true for standard error), while the program runs; the
  /// output is still collected whole.
  std::function<void(bool standard_error, std::string_view bytes)> on_output;
  /// More than this many bytes of output (both streams together) end the program, which then fails as a
  /// program that printed too much; zero for no bound.
  std::size_t output_limit = 0;
};

/// As above, with the environment and input of `options`.
Result<ProcessOutput> run_process(const std::vector<std::string>& command,
                                  std::chrono::milliseconds time_limit, const ProcessOptions& options);

/// Starts a program that goes on by itself, in a process group of its own; with a working folder, in that
/// folder.
Result<> start_detached_process(const std::vector<std::string>& command);
Result<> start_detached_process(const std::vector<std::string>& command, const std::string& working_folder);

/// Opens a URL, file or folder with the user's default program.
Result<> open_with_default_program(const std::string& target);

/// Raises this process's limit of open descriptors to the most it may have, and gives the limit.
std::size_t raise_open_file_limit();

}  // namespace quilvane
