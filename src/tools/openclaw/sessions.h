// OpenClaw's session logs, one folder of them per agent, with the index `sessions.json` beside them.
#pragma once

#include "tools/session_facet.h"

namespace quilvane {

class OpenClawSessions final : public SessionSource {
 public:
  std::string_view provider_id() const override { return "openclaw"; }
  std::vector<SessionMeta> scan() const override;
  Result<std::vector<SessionMessage>> load_messages(const std::string& source) const override;
  Result<std::vector<Path>> roots() const override;
  Result<bool> remove(const Path& root, const Path& source, const std::string& session_id) const override;
};

}  // namespace quilvane
