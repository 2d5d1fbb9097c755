/*
 * Builds and runs the `--version` call of one executable. Batch files go through cmd, with a
 * command string quoted here by hand; other programs are started directly with a plain argument
 * list. tool_version_command only describes the call, and run_tool_version_command turns that
 * description into arguments and runs it.
 */
#include "installs/windows_command_line.h"

#include "base/text.h"

namespace quilvane {

std::string quote_shell_arg(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string quote_cmd_arg(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '%') {
      escaped += "%%%%";
    } else {
      escaped += c;
    }
  }
  // The original text is searched, not the escaped one; that is enough, as "%" is not among the
  // characters that call for quotes.
  if (text.find_first_of(" &(),;<>^|") != std::string_view::npos) return quote_shell_arg(escaped);
  return escaped;
}

bool is_batch_file(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  const std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  const std::size_t dot = name.rfind('.');
  // Looks at the file name alone, so a dot in a folder name does not count. "C:\a.b\NPM.CMD" is a
  // batch file, while a file named just ".cmd" has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  return extension == "cmd" || extension == "bat";
}

std::string display_windows_path(std::string_view path) {
  constexpr std::string_view kLongUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kLong = "\\\\?\\";
  // The longer prefix must be tested first, as the shorter one matches it too.
  // "\\?\UNC\srv\share\x" becomes "\\srv\share\x"; the other branch would leave "UNC\srv\share\x".
  if (path.starts_with(kLongUnc)) return "\\\\" + std::string(path.substr(kLongUnc.size()));
  if (path.starts_with(kLong)) return std::string(path.substr(kLong.size()));
  return std::string(path);
}

ToolCommand tool_version_command(std::string_view executable, std::string_view path) {
  ToolCommand command;
  command.path = path;
  command.creation_flags = kCreateNoWindow;
  if (is_batch_file(executable)) {
    command.program = "cmd";
    // /D skips AutoRun commands and /C ends cmd after the command. With /S, cmd strips the outer
    // quotes of a string that begins with one; this string begins with "call", so its quotes stay.
    command.arguments = {"/D", "/S", "/C"};
    command.raw_argument =
        "call " + quote_cmd_arg(display_windows_path(executable)) + " " + quote_shell_arg("--version");
  } else {
    command.program = executable;
    command.arguments = {"--version"};
  }
  return command;
}

Result<ProcessOutput> run_tool_version_command(std::string_view executable, std::string_view path,
                                               std::chrono::milliseconds time_limit) {
  const ToolCommand command = tool_version_command(executable, path);
  std::vector<std::string> argv = {command.program};
  argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
  if (!command.raw_argument.empty()) argv.push_back(command.raw_argument);
  ProcessOptions options;
  options.environment.emplace_back("PATH", command.path);
  return run_process(argv, time_limit, options);
}

}  // namespace quilvane
