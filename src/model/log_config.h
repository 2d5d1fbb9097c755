// Whether the program logs, and from which level on.
#pragma once

#include <string>

#include "base/record.h"

namespace quilvane {

struct LogConfig {
  bool enabled = true;
  std::string level = "info";

  bool operator==(const LogConfig&) const = default;

  static constexpr auto fields =
      record("LogConfig", defaulted("enabled", &LogConfig::enabled), defaulted("level", &LogConfig::level));
};

}  // namespace quilvane
