// Usage from Gemini CLI's chat files (documents or JSON Lines), read whole whenever one changed, one row per
// model message.
#pragma once

#include "tools/usage_import_facet.h"

namespace quilvane {

class GeminiUsageImporter final : public SessionUsageImporter {
 public:
  std::string_view label() const override { return "Gemini"; }
  Result<SessionSyncResult> import(Database& database) const override;
};

}  // namespace quilvane
