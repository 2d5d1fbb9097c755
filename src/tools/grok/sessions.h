// Grok Build's session folders below `sessions` and `archived_sessions`, each with a `summary.json`.
#pragma once

#include "tools/session_facet.h"

namespace quilvane {

class GrokSessions final : public SessionSource {
 public:
  std::string_view provider_id() const override { return "grokbuild"; }
  std::vector<SessionMeta> scan() const override;
  Result<std::vector<SessionMessage>> load_messages(const std::string& source) const override;
  Result<std::vector<Path>> roots() const override;
  Result<bool> remove(Files& files, const Path& root, const Path& source,
                      const std::string& session_id) const override;
};

}  // namespace quilvane
