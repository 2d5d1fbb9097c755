// A tool's importer of usage from its own session logs, for the work the tool did without the proxy.
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "usage/session_import.h"

namespace quilvane {

class Database;

class SessionUsageImporter {
 public:
  virtual ~SessionUsageImporter() = default;
  /// As the run's error lines name the tool: "Claude", "Gemini".
  virtual std::string_view label() const = 0;
  /// Reads what changed since the last run. Fails only when it cannot start; a file that fails is a line of
  /// the result's errors, and its cursor stays where it was.
  virtual Result<SessionSyncResult> import(Database& database) const = 0;
};

/// In the order a run takes them.
std::span<const SessionUsageImporter* const> session_usage_importers();

}  // namespace quilvane
