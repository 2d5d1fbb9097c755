// Codex's rollout logs below `sessions` and `archived_sessions`, titled from its index and state database.
#pragma once

#include <map>

#include "tools/session_facet.h"

namespace quilvane {

class CodexSessions final : public SessionSource {
 public:
  std::string_view provider_id() const override { return "codex"; }
  std::vector<SessionMeta> scan() const override;
  Result<std::vector<SessionMessage>> load_messages(const std::string& source) const override;
  Result<std::vector<Path>> roots() const override;
  Result<bool> remove(Files& files, const Path& root, const Path& source,
                      const std::string& session_id) const override;

  using ThreadTitles = std::map<std::string, std::string, std::less<>>;
  /// One rollout's record, or nothing for a sub-agent's rollout or one without an id.
  static std::optional<SessionMeta> parse_file(const Path& path, const ThreadTitles& titles);
  /// The request in a message that begins with the IDE's context heading.
  static std::optional<std::string> ide_request(std::string_view text);
};

}  // namespace quilvane
