// Opening a command line in the user's terminal emulator, in a window of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/result.h"

namespace quilvane {

/// The program and arguments that run `command_line` in `terminal` (a name sought on `PATH`, or a path): the
/// terminal's own form for a command to run (`-e`, `-x`, `--` or none), then `/bin/sh -c` with a fixed script
/// that evaluates the line, handed as one argument of its own, and leaves an interactive shell open after it.
/// The line is never pasted into another shell text.
std::vector<std::string> terminal_command(const std::string& terminal, const std::string& command_line);

/// The terminals tried in order: `preferred` when set, then `x-terminal-emulator`, then the common ones.
std::vector<std::string> terminal_candidates(const std::optional<std::string>& preferred);

/// Starts the first terminal of `terminal_candidates` that can be started, detached in a process group of its
/// own, with `working_folder` (when given; it must be a folder) as its current folder. Fails with a readable
/// text on an empty line, a missing folder, or when no terminal could be started.
Result<> launch_in_terminal(const std::string& command_line, const std::optional<Path>& working_folder,
                            const std::optional<std::string>& preferred_terminal);

}  // namespace quilvane
