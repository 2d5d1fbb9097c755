// Usage from Grok Build's session updates: one row per model of each finished turn, with the cost the tool
// reports where there is no price, and turns the proxy already logged left out.
#pragma once

#include "tools/usage_import_facet.h"

namespace quilvane {

class GrokUsageImporter final : public SessionUsageImporter {
 public:
  std::string_view label() const override { return "Grok Build"; }
  Result<SessionSyncResult> import(Database& database) const override;
};

}  // namespace quilvane
