// Usage from Claude Code's session logs, read on from a byte cursor, one row per model response.
#pragma once

#include "tools/usage_import_facet.h"

namespace quilvane {

class ClaudeUsageImporter final : public SessionUsageImporter {
 public:
  std::string_view label() const override { return "Claude"; }
  Result<SessionSyncResult> import(Database& database) const override;
};

}  // namespace quilvane
