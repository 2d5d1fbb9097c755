// Usage from Pi's session files: every entry that carries token usage becomes one row. A file is read on
// from where the last run stopped when it only grew, and every entry imported is remembered in the ledger,
// so a file read again whole adds nothing twice.
#pragma once

#include <vector>

#include "tools/usage_import_facet.h"

namespace quilvane {

class PiUsageImporter final : public SessionUsageImporter {
 public:
  std::string_view label() const override { return "Pi"; }
  /// Finds the session folder and imports its files in path order.
  Result<SessionSyncResult> import(Database& database) const override;
};

/// Imports the given session files one after the other; a file that fails is a line of the errors and
/// leaves nothing of it stored.
SessionSyncResult import_pi_session_usage(Database& database, const std::vector<Path>& files);

}  // namespace quilvane
