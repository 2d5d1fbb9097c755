// Finding the managed command-line tools, reading their versions, and the versions their makers publish.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/record.h"
#include "base/result.h"
#include "base/told.h"
#include "tools/install_facet.h"
#include "tools/tool_location.h"

namespace quilvane {

/// The leftmost "digits.digits.digits" with an optional "-pre.release", else the whole text.
std::string extract_version(std::string_view text);
/// The text when it is a version with a major number of at most 999.
std::optional<std::string> validated_version(std::string_view text);
/// The last `count` lines.
std::string last_lines(std::string_view text, std::size_t count);

struct ToolVersion {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> latest_version;
  std::optional<std::string> error;
  bool installed_but_broken = false;
  std::string env_type = "linux";
  std::optional<std::string> wsl_distro;
  /// Why no latest version is known, when its release channel could not be reached (no network, no answer in
  /// time); nothing when a channel answered, whatever it said.
  std::optional<Warning> latest_error;

  static constexpr auto fields =
      record("ToolVersion", required("name", &ToolVersion::name), optional("version", &ToolVersion::version),
             optional("latest_version", &ToolVersion::latest_version), optional("error", &ToolVersion::error),
             required("installed_but_broken", &ToolVersion::installed_but_broken),
             required("env_type", &ToolVersion::env_type), optional("wsl_distro", &ToolVersion::wsl_distro),
             optional("latest_error", &ToolVersion::latest_error));
};

struct ToolInstallation {
  std::string path;
  std::optional<std::string> version;
  bool runnable = false;
  std::optional<std::string> error;
  std::string source;
  bool is_path_default = false;
  /// Not written: the canonical path, to skip repeats.
  std::string resolved;

  static constexpr auto fields = record(
      "ToolInstallation", required("path", &ToolInstallation::path),
      optional("version", &ToolInstallation::version), required("runnable", &ToolInstallation::runnable),
      optional("error", &ToolInstallation::error), required("source", &ToolInstallation::source),
      required("is_path_default", &ToolInstallation::is_path_default));
};

struct ToolInstallationProbe {
  std::string tool;
  std::vector<ToolInstallation> installs;
  bool is_conflict = false;
  bool needs_confirmation = false;
  std::string command;
  bool anchored = false;

  static constexpr auto fields =
      record("ToolInstallationProbe", required("tool", &ToolInstallationProbe::tool),
             required("installs", &ToolInstallationProbe::installs),
             required("is_conflict", &ToolInstallationProbe::is_conflict),
             required("needs_confirmation", &ToolInstallationProbe::needs_confirmation),
             required("command", &ToolInstallationProbe::command),
             required("anchored", &ToolInstallationProbe::anchored));
};

/// The supported ids among `requested`, in table order; every tool when nothing is asked.
std::vector<const InstallFacet*> select_tools(const std::optional<std::vector<std::string>>& requested);

/// The installed version and the latest published one. The executable the `PATH` runs answers when it is
/// there and says anything; else the first candidate that runs, or the first one's failure.
ToolVersion get_tool_version(const InstallFacet& facet);
/// The same for each tool, in order. The channels' addresses are read once for them all, and a host that
/// could not be reached is not asked again: without a network the list is told so at once.
std::vector<ToolVersion> get_tool_versions_of(const std::vector<const InstallFacet*>& facets);

/// Every executable of the tool in its candidate folders, each run with `--version` under the time limit, the
/// one the `PATH` runs first.
std::vector<ToolInstallation> probe_tool_installations_of(const InstallFacet& facet);
/// Several installations that differ in their version, or of which some run and some do not.
bool installations_are_ambiguous(const std::vector<ToolInstallation>& installs);
/// The installations with the update command that an update would run and whether they disagree.
ToolInstallationProbe probe_tool_installation(const InstallFacet& facet);

/// The addresses of the release channels. Outside tests only https is accepted. An empty npm registry is the
/// one the user's own npm is set up with (`npm config get registry`); an empty package index is the one the
/// user's own pip names, so that neither host is written here.
struct ReleaseHosts {
  std::string npm_registry;
  std::string github_api = "https://api.github.com";
  std::string pypi;
};
/// Tests point the channels at their own servers, where plain http is accepted.
void set_release_hosts_for_tests(std::optional<ReleaseHosts> hosts);

}  // namespace quilvane
