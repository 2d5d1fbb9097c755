// Finding a managed command-line tool on this machine, and running it hidden with its output captured.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/result.h"
#include "platform/process.h"
#include "tools/install_facet.h"

namespace quilvane {

/// The time limit of every lookup, `--version` run and the like.
inline constexpr std::chrono::seconds kToolCommandLimit{10};

/// The home folder, only when it is known and absolute.
std::optional<Path> known_home_dir();

/// The entries of a `PATH` text that can be searched: empty and relative ones are dropped, so that nothing in
/// the current folder is ever run.
std::vector<Path> searchable_path_entries(std::string_view path);

/// A child's `PATH`: `folder` first, then the searchable entries of `path`.
std::string child_path_env(const Path& folder, std::string_view path);

/// The folders a tool is sought in, in order: its installer's folders, the usual user folders of npm and the
/// version managers, the tool's own late folders, the system's `bin` folders, then `path_env`.
std::vector<Path> candidate_tool_dirs(const InstallFacet& facet, std::string_view path_env);

/// This process's `PATH` joined with the login shell's, without repeats and without relative entries.
std::string merged_path_env();

/// Where a found executable came from: "nvm", "homebrew", "volta", "fnm", "mise", "bun", "pnpm", "scoop",
/// "pip" or "system".
std::string classify_install_source(const Path& path);

/// A regular file that may be run.
bool is_executable_file(const Path& path);

/// An executable as found, and its canonical path (the found one when it cannot be resolved).
struct FoundExecutable {
  Path path;
  Path resolved;
};

/// What a shell would run for the tool's bare name: the first executable in `path_env`.
std::optional<FoundExecutable> default_tool_executable(const InstallFacet& facet, std::string_view path_env);

/// The package manager `manager` ("npm", "pnpm", "volta") in the folder of `executable`, when it is there.
std::optional<Path> find_package_manager_beside(const Path& executable, std::string_view manager);

/// Runs the tool with the arguments (ASCII letters, digits, "-", "." and "_" only) and the extra variables,
/// in the working folder (ours when empty), with the tool's own folder first on its `PATH`, and hands back
/// its output whatever its exit code. The executable is the one the `PATH` would run, else the only one of
/// the candidate folders. Without a limit it is waited for however long it runs. Errors: "Unsupported tool:
/// {}", "Invalid tool command arguments", "{} is not installed", "{} is installed but its default
/// installation is ambiguous", "Command timed out after {}s", "Failed to run tool: {}".
Result<ProcessOutput, std::string> run_tool_command(
    std::string_view tool, const std::vector<std::string>& args, std::optional<std::chrono::seconds> limit,
    std::vector<std::pair<std::string, std::string>> environment, const std::string& working_folder = {});

}  // namespace quilvane
