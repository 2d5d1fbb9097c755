// Turning the user's log configuration into the level the log runs at.
#pragma once

#include "base/log.h"
#include "model/log_config.h"

namespace quilvane {

/// Off when disabled; an unknown level counts as info.
log::Level log_config_level_filter(const LogConfig& config);

/// Takes effect for every thread at once.
void apply_log_config(const LogConfig& config);

}  // namespace quilvane
