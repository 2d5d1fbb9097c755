#include "tools/tool_location.h"

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "platform/environment.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;

void add_unique(std::vector<Path>& dirs, Path dir) {
  if (dir.empty() || !dir.is_absolute()) return;
  if (std::ranges::find(dirs, dir) == dirs.end()) dirs.push_back(std::move(dir));
}

/// Each `<dir>/<entry>/<below>` of the entries of `dir`.
void add_scan(std::vector<Path>& dirs, const Path& dir, std::string_view below) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) add_unique(dirs, entry.path() / below);
}

/// The login shell's `PATH`, asked once; none in a test home, where nothing of the user's is read.
const std::string& login_shell_path() {
  static const std::string path = [] {
    const auto shell = get_env("SHELL");
    if (test_home_dir() || !shell || !shell->starts_with('/')) return std::string();
    auto output = run_process({*shell, "-lc", "printf %s \"$PATH\""}, kToolCommandLimit);
    return output && output->exit_code == 0 ? output->standard_output : std::string();
  }();
  return path;
}

Path resolved_or_found(const Path& path) {
  std::error_code error;
  Path resolved = fs::canonical(path, error);
  return error ? path : resolved;
}

bool is_valid_argument(std::string_view argument) {
  return !argument.empty() && std::ranges::all_of(argument, [](char c) {
    return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

std::optional<Path> known_home_dir() {
  if (auto home = test_home_dir()) return home;
  auto home = get_env_path("HOME");
  if (!home || !home->is_absolute()) return std::nullopt;
  return home;
}

std::vector<Path> searchable_path_entries(std::string_view path) {
  std::vector<Path> entries;
  for (std::string_view entry : split(path, ":")) add_unique(entries, Path(std::string(entry)));
  return entries;
}

std::string child_path_env(const Path& folder, std::string_view path) {
  std::vector<Path> entries;
  add_unique(entries, folder);
  for (Path& entry : searchable_path_entries(path)) add_unique(entries, std::move(entry));
  std::vector<std::string> texts;
  for (const Path& entry : entries) texts.push_back(entry.string());
  return join(texts, ":");
}

std::vector<Path> candidate_tool_dirs(const InstallFacet& facet, std::string_view path_env) {
  std::vector<Path> dirs;
  for (const char* name : facet.first_dir_envs) {
    if (auto dir = get_env_path(name)) add_unique(dirs, *dir);
  }
  const auto home = known_home_dir();
  if (home) {
    for (std::string_view below : facet.home_bin_dirs) add_unique(dirs, *home / below);
    for (std::string_view below :
         {".local/bin", ".npm-global/bin", "n/bin", ".volta/bin", ".local/share/mise/shims"}) {
      add_unique(dirs, *home / below);
    }
    add_scan(dirs, *home / ".local/share/mise/installs/node", "bin");
  }
  if (auto dir = get_env_path("PNPM_HOME")) add_unique(dirs, *dir);
  if (auto dir = get_env_path("VOLTA_HOME")) add_unique(dirs, *dir / "bin");
  if (auto dir = get_env_path("NVM_BIN")) add_unique(dirs, *dir);
  if (home) {
    for (std::string_view below : {".local/share/pnpm", ".bun/bin"}) add_unique(dirs, *home / below);
    add_scan(dirs, *home / ".local/state/fnm_multishells", "bin");
    add_scan(dirs, *home / ".nvm/versions/node", "bin");
  }
  for (const char* name : facet.late_dir_envs) {
    if (auto dir = get_env_path(name)) add_unique(dirs, *dir);
  }
  if (home) {
    for (std::string_view below : facet.late_home_bin_dirs) add_unique(dirs, *home / below);
  }
  if (facet.gopath_bins) {
    for (const Path& entry : searchable_path_entries(get_env("GOPATH").value_or(""))) {
      add_unique(dirs, entry / "bin");
    }
  }
  if (!test_home_dir()) {
    for (std::string_view dir : {"/usr/local/bin", "/usr/bin", "/bin", "/snap/bin"}) {
      add_unique(dirs, Path(dir));
    }
  }
  for (Path& entry : searchable_path_entries(path_env)) add_unique(dirs, std::move(entry));
  return dirs;
}

std::string merged_path_env() {
  std::vector<Path> entries = searchable_path_entries(get_env("PATH").value_or(""));
  for (Path& entry : searchable_path_entries(login_shell_path())) add_unique(entries, std::move(entry));
  std::vector<std::string> texts;
  for (const Path& entry : entries) texts.push_back(entry.string());
  return join(texts, ":");
}

std::string classify_install_source(const Path& path) {
  const std::string text = ascii_lower(path.string());
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"/.nvm/", "nvm"},         {"/homebrew/", "homebrew"}, {"/cellar/", "homebrew"},
      {"/.volta/", "volta"},     {"/volta/", "volta"},       {"fnm_multishells", "fnm"},
      {"/mise/", "mise"},        {"/.bun/", "bun"},          {"/pnpm/", "pnpm"},
      {"/scoop/", "scoop"},      {"/library/python", "pip"}, {"/scripts/", "pip"},
      {"/site-packages/", "pip"}};
  for (const auto& [needle, label] : kRules) {
    if (text.find(needle) != std::string::npos) return std::string(label);
  }
  return "system";
}

bool is_executable_file(const Path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<FoundExecutable> default_tool_executable(const InstallFacet& facet, std::string_view path_env) {
  for (const Path& dir : searchable_path_entries(path_env)) {
    if (Path file = dir / facet.tool; is_executable_file(file)) {
      Path resolved = resolved_or_found(file);
      return FoundExecutable{std::move(file), std::move(resolved)};
    }
  }
  return std::nullopt;
}

std::optional<Path> find_package_manager_beside(const Path& executable, std::string_view manager) {
  const Path folder = executable.parent_path();
  if (folder.empty() || !folder.is_absolute()) return std::nullopt;
  if (Path beside = folder / manager; is_executable_file(beside)) return beside;
  return std::nullopt;
}

Result<ProcessOutput, std::string> run_tool_command(
    std::string_view tool, const std::vector<std::string>& args, std::optional<std::chrono::seconds> limit,
    std::vector<std::pair<std::string, std::string>> environment, const std::string& working_folder) {
  const InstallFacet* facet = find_install_facet(tool);
  if (!facet) return fail(fmt::format("Unsupported tool: {}", tool));
  if (!std::ranges::all_of(args, is_valid_argument))
    return fail(std::string("Invalid tool command arguments"));
  // One deadline for the whole run, the lookup included.
  const auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;

  const std::string path_env = merged_path_env();
  const auto fallback = default_tool_executable(*facet, path_env);
  std::optional<Path> chosen;
  std::vector<FoundExecutable> seen;
  for (const Path& dir : candidate_tool_dirs(*facet, path_env)) {
    const Path file = dir / facet->tool;
    if (!is_executable_file(file)) continue;
    const Path resolved = resolved_or_found(file);
    if (fallback && resolved == fallback->resolved) {
      chosen = file;
      break;
    }
    if (std::ranges::find(seen, resolved, &FoundExecutable::resolved) == seen.end()) {
      seen.push_back({file, resolved});
    }
  }
  if (!chosen) {
    if (fallback) {
      chosen = fallback->path;
    } else if (seen.empty()) {
      return fail(fmt::format("{} is not installed", tool));
    } else if (seen.size() > 1) {
      return fail(fmt::format("{} is installed but its default installation is ambiguous", tool));
    } else {
      chosen = seen.front().path;
    }
  }

  std::vector<std::string> command{chosen->string()};
  command.insert(command.end(), args.begin(), args.end());
  // What the tool starts by a bare name comes first from its own folder; nothing relative is searched.
  environment.emplace_back("PATH", child_path_env(chosen->parent_path(), get_env("PATH").value_or("")));
  std::chrono::milliseconds left = kNoTimeLimit;
  if (deadline) {
    left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(fmt::format("Command timed out after {}s", limit->count()));
  }
  auto output = run_process(
      command, left, ProcessOptions{.environment = std::move(environment), .working_folder = working_folder});
  if (!output) {
    if (limit && output.error().os_error() == std::errc::timed_out) {
      return fail(fmt::format("Command timed out after {}s", limit->count()));
    }
    return fail(fmt::format("Failed to run tool: {}", output.error().text()));
  }
  return std::move(*output);
}

}  // namespace quilvane
