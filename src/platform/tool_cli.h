// Running a coding tool's own command-line program: found on PATH, with checked arguments and a deadline.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace quilvane {

/// The program of a tool id ("opencode" runs `opencode`), or nothing for a tool without one.
std::optional<std::string_view> tool_program(std::string_view tool_id);

/// Runs the tool with the arguments (ASCII letters, digits, "-", "." and "_" only) and the extra variables,
/// and hands back its output whatever its exit code. Errors: "Unsupported tool: {}", "Invalid tool command
/// arguments", "{} is not installed", "Command timed out after {}s", "Failed to run tool: {}".
Result<ProcessOutput, std::string> run_tool_cli(std::string_view tool_id,
                                                const std::vector<std::string>& args,
                                                std::chrono::seconds timeout,
                                                std::vector<std::pair<std::string, std::string>> environment);

/// Captured output as text: UTF-8, with each invalid sequence replaced.
std::string decode_process_output(std::string_view bytes);

}  // namespace quilvane
