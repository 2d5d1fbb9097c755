// Starts a command line in a terminal window of its own, for the launchers of the tools' own servers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/result.h"

namespace quilvane {

/// The terminal program and its arguments that run `command_line` in `working_folder`: `$TERMINAL` when set,
/// else the first of the usual terminals found on `PATH`. Nothing when there is none.
std::optional<std::vector<std::string>> terminal_command(std::string_view command_line,
                                                         const std::optional<Path>& working_folder);
/// Starts it without waiting; the error names what failed.
Result<void, std::string> launch_in_terminal(std::string_view command_line,
                                             const std::optional<Path>& working_folder);

}  // namespace quilvane
