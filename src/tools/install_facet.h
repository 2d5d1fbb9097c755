// What differs by tool when it is located, its version read, and it is installed or updated.
#pragma once

#include <string_view>
#include <vector>

namespace quilvane {

struct InstallFacet {
  /// The tool's command and id here ("grok" for Grok Build).
  std::string_view tool;
  std::string_view display_name;
  /// The npm package it is installed from; empty when it is not.
  std::string_view npm_package;
  /// A further npm tag that may be newer for someone ahead of `latest`.
  std::string_view npm_extra_tag;
  /// Where releases are published when npm is not the channel or gives nothing ("owner/name").
  std::string_view github_repo;
  /// A PyPI package asked when the releases give nothing.
  std::string_view pypi_package;
  /// The tool's own update subcommand; empty when it has none.
  std::string_view self_update;
  /// An installer script of the tool's maker, run by `sh` (an https address on a fixed host); empty when
  /// none.
  std::string_view installer_url;
  /// Folders below the home folder where the tool's own installer puts it, sought before all others.
  std::vector<std::string_view> home_bin_dirs;
  /// Variables naming folders sought before all others.
  std::vector<const char*> first_dir_envs;
  /// Folders sought after those of the version managers and before `PATH`: variables naming them, folders
  /// below the home folder, and whether each `GOPATH` entry's `bin` is one.
  std::vector<const char*> late_dir_envs;
  std::vector<std::string_view> late_home_bin_dirs;
  bool gopath_bins = false;
  /// Whether an update tries the tool's own updater first, falling back to its npm package, else to its
  /// installer.
  bool self_update_first = false;
  /// Whether an install runs the maker's installer first, falling back to the npm package.
  bool installer_first = false;
  /// Parts of a path (lower case, "/" separated) that mark the folders of the maker's installer: an
  /// installation there updates itself, falling back to the installer.
  std::vector<std::string_view> installer_path_marks;
};

/// Every managed tool, in the order they are shown and handled.
const std::vector<InstallFacet>& install_facets();
const InstallFacet* find_install_facet(std::string_view tool);

}  // namespace quilvane
