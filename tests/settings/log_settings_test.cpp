/*
 * Runs a table of switch, level word and expected filter through log_config_level_filter, one
 * check per row.
 */
#include "settings/log_settings.h"

#include <gmock/gmock.h>

namespace quilvane::test {
namespace {

TEST(LogSettings, TheLevelFollowsTheConfigAndFallsBackToInfo) {
  // A disabled config gives Off even for "debug". Letter case is ignored, and unknown words fall
  // back to Info, "off" among them.
  const std::tuple<bool, const char*, log::Level> cases[] = {
      {false, "debug", log::Level::Off},  {true, "WARN", log::Level::Warn},
      {true, "Trace", log::Level::Trace}, {true, "error", log::Level::Error},
      {true, "off", log::Level::Info},    {true, "warning", log::Level::Info},
      {true, "", log::Level::Info},       {true, "debug", log::Level::Debug},
  };
  for (const auto& [enabled, level, expected] : cases) {
    EXPECT_EQ(log_config_level_filter({.enabled = enabled, .level = level}), expected) << level;
  }
}

}  // namespace
}  // namespace quilvane::test
