// OpenClaw's sessions, per agent: in the agent's database (`agent/openclaw-agent.sqlite`), where OpenClaw
// keeps their rows and transcripts now, and in the JSON Lines files of older versions (`sessions/`, with the
// index `sessions.json` beside them). Only the files are deleted here.
#pragma once

#include "tools/session_facet.h"

namespace quilvane {

class OpenClawSessions final : public SessionSource {
 public:
  std::string_view provider_id() const override { return "openclaw"; }
  std::vector<SessionMeta> scan() const override;
  Result<std::vector<SessionMessage>> load_messages(const std::string& source) const override;
  Result<std::vector<Path>> roots() const override;
  Result<bool> remove(Files& files, const Path& root, const Path& source,
                      const std::string& session_id) const override;
  Result<bool> remove_from_database(const std::string& source, const std::string& session_id) const override;
};

}  // namespace quilvane
