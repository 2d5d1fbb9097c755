/*
 * Builds shell command lines as text and runs none of them. Small builders give an npm, installer
 * or self-update command, or nothing when the facet lacks the field they need, and the planners
 * join them with "||". plan_tool_update_command first tries a command bound to one of the given
 * installations, then falls back to the tool's general one. No state is kept between calls.
 */
#include "installs/tool_commands.h"

#include <algorithm>

#include "base/text.h"
#include "tools/session_scan.h"

namespace quilvane {

Result<ToolAction, std::string> parse_tool_action(std::string_view text) {
  if (text == "install") return ToolAction::Install;
  if (text == "update") return ToolAction::Update;
  return fail(fmt::format("Unsupported tool action: {}", text));
}

std::optional<std::string> npm_install_command(const InstallFacet& facet) {
  if (facet.npm_package.empty()) return std::nullopt;
  return fmt::format("npm i -g {}@latest", facet.npm_package);
}

// The doubled braces are fmt's escape for single ones, and the shell needs the ";" before the
// closing brace. "$run_dir" stays in the text for the shell to expand, so it must be set where the
// command runs.
std::optional<std::string> installer_command(const InstallFacet& facet) {
  if (facet.installer_url.empty()) return std::nullopt;
  // In braces, so that a fallback joined after it with "||" follows the whole of it.
  return fmt::format(
      "{{ curl --proto '=https' --proto-redir '=https' --tlsv1.2 -fsSL {} -o \"$run_dir/{}-installer.sh\" && "
      "bash \"$run_dir/{}-installer.sh\"; }}",
      shell_quote(facet.installer_url), facet.tool, facet.tool);
}

std::string join_with_fallback(std::string_view primary, std::string_view fallback) {
  if (is_blank(fallback)) return std::string(primary);
  return fmt::format("{} || {}", primary, fallback);
}

std::optional<std::string> self_update_command(const InstallFacet& facet, const Path& executable) {
  if (facet.self_update.empty()) return std::nullopt;
  return fmt::format("{} {}", shell_quote(executable.string()), facet.self_update);
}

std::optional<std::string> default_tool_command(const InstallFacet& facet, ToolAction action) {
  const auto npm = npm_install_command(facet);
  const auto installer = installer_command(facet);
  if (action == ToolAction::Install) {
    // An installer_first tool without an installer URL drops to the next line, where npm is
    // preferred and the installer stands in when there is no package.
    if (facet.installer_first && installer) return join_with_fallback(*installer, npm.value_or(""));
    return npm ? npm : installer;
  }
  if (facet.self_update_first && !facet.self_update.empty()) {
    // The bare tool name leaves the choice of executable to `PATH`. Tool "t" with updater "update"
    // and package "p" gives "t update || npm i -g p@latest".
    return join_with_fallback(fmt::format("{} {}", facet.tool, facet.self_update),
                              npm ? *npm : installer.value_or(""));
  }
  return npm;
}

namespace {

/// The package manager's update of the tool at `executable`, with the manager that installed it, found
/// beside it.
std::optional<std::string> package_manager_command(const InstallFacet& facet, const Path& executable) {
  if (facet.npm_package.empty()) return std::nullopt;
  const std::string source = classify_install_source(executable);
  std::string_view manager = "npm";
  std::string_view format = "{} i -g {}@latest";
  if (source == "pnpm") {
    manager = "pnpm";
    format = "{} add -g {}@latest";
  } else if (source == "volta") {
    manager = "volta";
    format = "{} install {}";
  }
  // The manager must sit beside the executable: one from elsewhere could update another copy and
  // leave this one as it was.
  const auto beside = find_package_manager_beside(executable, manager);
  if (!beside) return std::nullopt;
  return fmt::format(fmt::runtime(format), shell_quote(beside->string()), facet.npm_package);
}

bool in_installer_folder(const InstallFacet& facet, const ToolInstallation& install) {
  // The marks are compared with lowered paths, so they must be lower case themselves. The resolved
  // path counts too, so a link in a general folder that leads into the installer's folder matches.
  const std::string path = ascii_lower(install.path);
  const std::string resolved = ascii_lower(install.resolved);
  return std::ranges::any_of(facet.installer_path_marks, [&](std::string_view mark) {
    return path.find(mark) != std::string::npos || resolved.find(mark) != std::string::npos;
  });
}

}  // namespace

std::optional<std::string> anchored_update_command(const InstallFacet& facet,
                                                   const std::vector<ToolInstallation>& installs) {
  auto picked = std::ranges::find_if(installs, &ToolInstallation::is_path_default);
  // Without a default, a single installation leaves no doubt; with two or more, none is picked.
  if (picked == installs.end() && installs.size() == 1) picked = installs.begin();
  if (picked == installs.end()) return std::nullopt;
  const Path executable(picked->path);
  if (in_installer_folder(facet, *picked)) {
    const auto own = self_update_command(facet, executable);
    if (!own) return std::nullopt;
    return join_with_fallback(*own, installer_command(facet).value_or(""));
  }
  const auto manager = package_manager_command(facet, executable);
  if (!facet.self_update_first) return manager;
  const auto own = self_update_command(facet, executable);
  if (!own) return std::nullopt;
  return join_with_fallback(*own, manager.value_or(""));
}

UpdatePlan plan_tool_update_command(const InstallFacet& facet,
                                    const std::vector<ToolInstallation>& installs) {
  UpdatePlan plan;
  // Set by the count alone: two copies of the same version ask for confirmation though they do not
  // conflict.
  plan.needs_confirmation = installs.size() > 1;
  if (auto anchored = anchored_update_command(facet, installs)) {
    plan.command = std::move(*anchored);
    plan.anchored = true;
  } else {
    plan.command = default_tool_command(facet, ToolAction::Update).value_or("");
  }
  return plan;
}

}  // namespace quilvane
