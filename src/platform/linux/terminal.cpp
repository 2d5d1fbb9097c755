/*
 * Builds the argument list that opens a terminal emulator on a shell command line, then starts the
 * first terminal that will start. `launch_in_terminal` checks its input, walks the names from
 * `terminal_candidates` in order and has `terminal_command` turn each into arguments. One table
 * serves both steps: its order is the order of trying, and its entries say what goes before the
 * program.
 */
#include "platform/terminal.h"

#include <array>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "base/told_kinds.h"
#include "platform/process.h"

namespace quilvane {
namespace {

/// How a terminal is told which program to run: the arguments that come before the program.
struct TerminalForm {
  std::string_view name;
  std::vector<std::string_view> before_program;
};

// Built on the first call and kept for the process's life, so callers may hold views into it.
// Moving a row changes which terminal is tried first.
const std::vector<TerminalForm>& terminal_forms() {
  static const std::vector<TerminalForm> forms = {
      {"x-terminal-emulator", {"-e"}},
      {"gnome-terminal", {"--"}},
      {"kgx", {"--"}},
      {"konsole", {"-e"}},
      {"xfce4-terminal", {"-x"}},
      {"mate-terminal", {"-x"}},
      {"terminator", {"-x"}},
      {"tilix", {"-e"}},
      {"alacritty", {"-e"}},
      {"kitty", {}},
      {"foot", {}},
      {"wezterm", {"start", "--"}},
      {"lxterminal", {"-e"}},
      {"qterminal", {"-e"}},
      {"urxvt", {"-e"}},
      {"xterm", {"-e"}},
  };
  return forms;
}

/// Runs the line given as `$1`, then keeps the window open with the user's shell.
constexpr std::string_view keep_open_script = R"(eval "$1"; exec "${SHELL:-/bin/sh}" -i)";

// "/usr/bin/kitty" gives "kitty"; the result is a view into the argument, which must outlive it.
std::string_view base_name(std::string_view terminal) {
  const size_t slash = terminal.rfind('/');
  return slash == std::string_view::npos ? terminal : terminal.substr(slash + 1);
}

}  // namespace

// "/usr/bin/wezterm" with "make" gives: /usr/bin/wezterm, start, --, /bin/sh, -c, the script, sh,
// make. The path is kept as given and only its base name is looked up.
std::vector<std::string> terminal_command(const std::string& terminal, const std::string& command_line) {
  std::vector<std::string> command{terminal};
  const std::string_view name = base_name(terminal);
  bool known = false;
  for (const TerminalForm& form : terminal_forms()) {
    if (form.name != name) continue;
    command.insert(command.end(), form.before_program.begin(), form.before_program.end());
    known = true;
    break;
  }
  // A separate flag is needed because kitty and foot are known yet take no arguments; only a name
  // outside the table gets "-e".
  if (!known) command.emplace_back("-e");
  // The "sh" after the script fills `$0`, so the command line arrives as `$1` and its quotes need
  // no escaping.
  command.insert(command.end(), {"/bin/sh", "-c", std::string(keep_open_script), "sh", command_line});
  return command;
}

std::vector<std::string> terminal_candidates(const std::optional<std::string>& preferred) {
  std::vector<std::string> candidates;
  if (preferred && !trim(*preferred).empty()) candidates.emplace_back(trim(*preferred));
  // Only an exact match with the first entry is skipped: "kitty" is listed once, while
  // "/usr/bin/kitty" still leaves the plain "kitty" as a later fallback.
  for (const TerminalForm& form : terminal_forms())
    if (candidates.empty() || candidates.front() != form.name) candidates.emplace_back(form.name);
  return candidates;
}

Result<> launch_in_terminal(const std::string& command_line, const std::optional<Path>& working_folder,
                            const std::optional<std::string>& preferred_terminal) {
  if (trim(command_line).empty()) return fail(AppError::invalid_input("The command to run is empty"));
  std::string folder;
  if (working_folder && !working_folder->empty()) {
    // With an error code the check does not throw; a folder that cannot be examined counts as not
    // found.
    std::error_code error;
    if (!std::filesystem::is_directory(*working_folder, error))
      return fail(AppError::invalid_input(fmt::format("Working folder not found: {}", *working_folder))
                      .told_as(Told::FolderMissing, {working_folder->string()}));
    folder = working_folder->string();
  }
  std::string last_error = "none is installed";
  for (const std::string& terminal : terminal_candidates(preferred_terminal)) {
    Result<> started = start_detached_process(terminal_command(terminal, command_line), folder);
    if (started) return {};
    // Each failure replaces the one before, so the final message carries the last candidate's
    // error.
    last_error = fmt::format("{}", started.error());
  }
  return fail(AppError::message(fmt::format("No terminal could be started ({})", last_error)));
}

}  // namespace quilvane
