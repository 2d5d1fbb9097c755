#include "platform/tool_cli.h"

#include <algorithm>
#include <filesystem>

#include <unistd.h>

#include "base/text.h"
#include "platform/environment.h"

namespace quilvane {

namespace {

bool is_valid_argument(std::string_view argument) {
  return !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
    return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_';
  });
}

/// The first executable file of that name in a folder of PATH.
std::optional<Path> find_on_path(std::string_view program) {
  const std::string path = get_env("PATH").value_or("");
  for (const auto folder : split(path, ":")) {
    if (folder.empty()) continue;
    const Path candidate = Path(std::string(folder)) / std::string(program);
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> tool_program(std::string_view tool_id) {
  static constexpr std::pair<std::string_view, std::string_view> kPrograms[] = {
      {"claude", "claude"},     {"codex", "codex"},       {"gemini", "gemini"},
      {"opencode", "opencode"}, {"openclaw", "openclaw"}, {"pi", "pi"}};
  for (const auto& [id, program] : kPrograms) {
    if (id == tool_id) return program;
  }
  return std::nullopt;
}

Result<ProcessOutput, std::string> run_tool_cli(
    std::string_view tool_id, const std::vector<std::string>& args, std::chrono::seconds timeout,
    std::vector<std::pair<std::string, std::string>> environment) {
  const auto program = tool_program(tool_id);
  if (!program) return fail(fmt::format("Unsupported tool: {}", tool_id));
  if (!std::all_of(args.begin(), args.end(), is_valid_argument))
    return fail("Invalid tool command arguments");
  const auto executable = find_on_path(*program);
  if (!executable) return fail(fmt::format("{} is not installed", tool_id));

  std::vector<std::string> command{executable->string()};
  command.insert(command.end(), args.begin(), args.end());
  auto output = run_process(command, timeout, ProcessOptions{.environment = std::move(environment)});
  if (!output) {
    if (output.error().os_error() == std::errc::timed_out)
      return fail(fmt::format("Command timed out after {}s", timeout.count()));
    return fail(fmt::format("Failed to run tool: {}", output.error().text()));
  }
  return std::move(*output);
}

std::string decode_process_output(std::string_view bytes) { return to_valid_utf8(bytes); }

}  // namespace quilvane
