/*
 * Builds the argument list that opens a terminal window on a small shell script, then starts it as
 * a detached process. terminal_command writes the script and tries `$TERMINAL` before the built-in
 * names, keeping the first one that find_on_path accepts; launch_in_terminal turns a missing
 * terminal or a failed start into an error text.
 */
#include "prompts/terminal_launch.h"

#include <unistd.h>

#include "base/text.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace quilvane {
namespace {

std::optional<Path> find_on_path(std::string_view program) {
  // A name with a slash is checked as the path it is and is not looked up in `PATH`.
  if (program.contains('/'))
    return ::access(std::string(program).c_str(), X_OK) == 0 ? std::optional(Path(program)) : std::nullopt;
  const std::optional<std::string> path = get_env("PATH");
  if (!path) return std::nullopt;
  for (const std::string_view folder : split(*path, ":")) {
    // A shell reads an empty `PATH` entry as the current folder; here it is skipped.
    if (folder.empty()) continue;
    Path candidate = Path(folder) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Closes the quote, adds an escaped one and opens it again: `it's` becomes `'it'\''s'`.
std::string shell_quote(std::string_view text) { return "'" + replace_all(text, "'", "'\\''") + "'"; }

}  // namespace

std::optional<std::vector<std::string>> terminal_command(std::string_view command_line,
                                                         const std::optional<Path>& working_folder) {
  // The shell keeps the window open after the command ends, so that its last words can be read.
  std::string script = working_folder ? fmt::format("cd {} && ", shell_quote(working_folder->string())) : "";
  // command_line goes in unquoted, as shell text, so the caller must quote its arguments. A failed
  // `cd` skips the command, but the `;` still opens the shell.
  script += fmt::format("{}; exec \"${{SHELL:-/bin/sh}}\"", command_line);
  std::vector<std::string> candidates;
  if (const std::optional<std::string> chosen = get_env("TERMINAL"); chosen && !trim(*chosen).empty()) {
    candidates.emplace_back(trim(*chosen));
  }
  for (const char* known : {"x-terminal-emulator", "gnome-terminal", "konsole", "xfce4-terminal", "kitty",
                            "alacritty", "xterm"}) {
    candidates.emplace_back(known);
  }
  for (const std::string& candidate : candidates) {
    const std::optional<Path> program = find_on_path(candidate);
    if (!program) continue;
    const std::string name = program->filename().string();
    // gnome-terminal takes the command after `--`, the others after `-e`.
    if (name == "gnome-terminal")
      return std::vector<std::string>{program->string(), "--", "sh", "-c", script};
    return std::vector<std::string>{program->string(), "-e", "sh", "-c", script};
  }
  return std::nullopt;
}

Result<void, std::string> launch_in_terminal(std::string_view command_line,
                                             const std::optional<Path>& working_folder) {
  const std::optional<std::vector<std::string>> command = terminal_command(command_line, working_folder);
  if (!command) return fail(std::string("No terminal program found; set TERMINAL to one"));
  if (Result<> started = start_detached_process(*command); !started) {
    return fail(fmt::format("Failed to start {}: {}", command->front(), started.error()));
  }
  return {};
}

}  // namespace quilvane
