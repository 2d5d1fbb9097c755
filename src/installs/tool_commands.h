// The shell commands that install or update a tool: its npm package, its own updater, the package manager
// beside an installation, and the maker's installer, joined so that each falls back to the next.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installs/tool_versions.h"

namespace quilvane {

enum class ToolAction { Install, Update };

/// "install" or "update" exactly; else "Unsupported tool action: {}".
Result<ToolAction, std::string> parse_tool_action(std::string_view text);

/// "npm i -g <package>@latest"; nothing for a tool without an npm package.
std::optional<std::string> npm_install_command(const InstallFacet& facet);

/// The maker's installer: fetched over verified https only, redirects included, into the run's own folder
/// (`$run_dir`), and run by `bash` only once the whole file is there. Nothing for a tool without one.
std::optional<std::string> installer_command(const InstallFacet& facet);

/// "<primary> || <fallback>", or the primary alone when the fallback is blank.
std::string join_with_fallback(std::string_view primary, std::string_view fallback);

/// The tool's own updater run on one executable ("'<path>' update"); nothing for a tool without one.
std::optional<std::string> self_update_command(const InstallFacet& facet, const Path& executable);

/// The command of a tool not tied to one installation: for an install the installer first where the tool
/// has one (falling back to npm), else npm; for an update the tool's own updater first where it is tried
/// first (falling back to npm, else to the installer), else npm.
std::optional<std::string> default_tool_command(const InstallFacet& facet, ToolAction action);

/// An update of the installation that really runs (the `PATH` one, else the only one): its own updater in the
/// installer's folders, else the package manager beside it (pnpm, volta, else npm), after the tool's own
/// updater where that is tried first. Nothing when no installation is picked or no command fits.
std::optional<std::string> anchored_update_command(const InstallFacet& facet,
                                                   const std::vector<ToolInstallation>& installs);

struct UpdatePlan {
  std::string command;
  bool anchored = false;
  bool needs_confirmation = false;
};
UpdatePlan plan_tool_update_command(const InstallFacet& facet, const std::vector<ToolInstallation>& installs);

}  // namespace quilvane
