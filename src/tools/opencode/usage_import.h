// Usage from OpenCode's own database, read-only: one row per completed assistant message of each session
// that changed.
#pragma once

#include "tools/usage_import_facet.h"

namespace quilvane {

class OpenCodeUsageImporter final : public SessionUsageImporter {
 public:
  std::string_view label() const override { return "OpenCode"; }
  Result<SessionSyncResult> import(Database& database) const override;
};

}  // namespace quilvane
