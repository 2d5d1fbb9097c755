// What the shell knows about the application before any of its code runs: identity, the one window, the
// content-security policy, the embedded front end, service settings and what the front end may call.
// Fixed when the program is built; nothing in it is read at run time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/semantic_version.h"
#include "shell/gtk/capabilities.h"
#include "shell/gtk/embedded_assets.h"

namespace quilvane {

/// The scheme and host the embedded front end is served under.
inline constexpr std::string_view kEmbeddedScheme = "quilvane";
inline constexpr std::string_view kEmbeddedOrigin = "quilvane://localhost";

struct WindowConfig {
  std::string label;
  bool create = true;
  /// A page of the embedded front end.
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool skip_taskbar = false;
};

struct PackageMetadata {
  std::string name;
  SemanticVersion version;
  std::string description;
  std::string package_name;
  std::string authors;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  /// Built front-end files, compiled in.
  const EmbeddedAssetTable* assets = nullptr;
  /// Files `cmake --install` places, in this order.
  std::vector<std::string> packaging_icons;
  /// Per shell service, its settings: "deep-link" and "updater".
  JsonObject service_settings;
  PackageMetadata package;
  Capability capability;

  /// The window of that label, if the configuration lists one.
  const WindowConfig* window(std::string_view label) const;
};

/// The context of this build; fails only if a fixed text in it does not parse.
Result<AppContext> build_app_context(const EmbeddedAssetTable& assets);

/// "3.20.3" as numbers: a release's version, with no pre-release, build or blank.
Result<SemanticVersion> parse_release_version(std::string_view text);

/// The policy for a page whose inline scripts have these hash sources.
std::string content_security_policy(const std::vector<std::string_view>& inline_script_hashes);

}  // namespace quilvane
