/*
 * Maps the stored log configuration to a level and sets it as the log's maximum.
 */
#include "settings/log_settings.h"

#include "base/text.h"

namespace quilvane {

log::Level log_config_level_filter(const LogConfig& config) {
  if (!config.enabled) return log::Level::Off;
  // Case does not matter: "WARN" gives Warn, while an empty level falls through to Info.
  const std::string level = to_lower(config.level);
  if (level == "error") return log::Level::Error;
  if (level == "warn") return log::Level::Warn;
  if (level == "debug") return log::Level::Debug;
  if (level == "trace") return log::Level::Trace;
  return log::Level::Info;
}

void apply_log_config(const LogConfig& config) { log::set_max_level(log_config_level_filter(config)); }

}  // namespace quilvane
