// The whole application: builds every service, hands the shell its hooks, and owns everything until exit.
#pragma once

#include <memory>

#include "shell/shell.h"

namespace quilvane {

/// Runs the application on `shell` until it exits, then ends the process with the exit code.
[[noreturn]] void run_application(Shell& shell);

}  // namespace quilvane
