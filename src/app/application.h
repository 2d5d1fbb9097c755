// The whole application: builds every service, hands the shell its hooks, and owns everything until exit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace quilvane {

/// Where releases are looked for, and the minisign key that must have signed them.
struct UpdateSource {
  std::vector<std::string> endpoints;
  std::string public_key;
};

/// The build's own update source (QUILVANE_UPDATE_ENDPOINTS, QUILVANE_UPDATE_PUBLIC_KEY).
UpdateSource build_update_source();

/// Runs the application on `shell` until it exits, then ends the process with the exit code. The program a
/// user starts always takes the build's update source; only the test driver hands another.
[[noreturn]] void run_application(Shell& shell, UpdateSource updates = build_update_source());

}  // namespace quilvane
