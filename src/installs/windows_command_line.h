// The text rules of a Windows command line that a tool's processes are started with there: quoting for a
// command line and for `cmd.exe` after `call`, batch files, paths without the long-path prefix, and a tool's
// version command. Pure logic, kept and tested on every system so that the Windows form stays right.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace quilvane {

/// The text in double quotes, each double quote inside escaped with a backslash; backslashes stay as they
/// are.
std::string quote_shell_arg(std::string_view text);

/// The text made fit to follow `call` in a `cmd.exe` command line: every "%" doubled twice, and the whole
/// quoted only when it holds a space or one of `&(),;<>^|`.
std::string quote_cmd_arg(std::string_view text);

/// Whether the path's extension is "cmd" or "bat", in any letter case.
bool is_batch_file(std::string_view path);

/// The path without Windows' long-path prefix ("\\?\"), a long UNC path ("\\?\UNC\") as an ordinary one.
std::string display_windows_path(std::string_view path);

/// A process prepared and not yet started.
struct ToolCommand {
  std::string program;
  std::vector<std::string> arguments;
  /// Appended to the command line exactly as it stands, after the arguments (cmd's own quoting rules).
  std::string raw_argument;
  /// The child's `PATH`; every other variable is inherited.
  std::string path;
  /// Windows' process creation flags: no console window flashes up.
  std::uint32_t creation_flags = 0;
};

inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

/// The tool's `--version` command: a batch file (an npm shim) through `cmd /D /S /C "call …"`, any other
/// executable directly.
ToolCommand tool_version_command(std::string_view executable, std::string_view path);

/// Runs the version command here: the executable with `--version` under the given `PATH`, its exit code and
/// both outputs. A batch file needs `cmd.exe`, which this system does not have, and fails to start.
Result<ProcessOutput> run_tool_version_command(std::string_view executable, std::string_view path,
                                               std::chrono::milliseconds time_limit);

}  // namespace quilvane
