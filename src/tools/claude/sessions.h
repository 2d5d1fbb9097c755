// Claude Code's conversation logs: `projects/<project>/<session>.jsonl` in its directory.
#pragma once

#include "tools/session_facet.h"

namespace quilvane {

class ClaudeSessions final : public SessionSource {
 public:
  std::string_view provider_id() const override { return "claude"; }
  std::vector<SessionMeta> scan() const override;
  Result<std::vector<SessionMessage>> load_messages(const std::string& source) const override;
  Result<std::vector<Path>> roots() const override;
  Result<bool> remove(Files& files, const Path& root, const Path& source,
                      const std::string& session_id) const override;

  /// One log's record, or nothing for a sub-agent log, the journal, or a file that cannot be read.
  static std::optional<SessionMeta> parse_file(const Path& path);
};

}  // namespace quilvane
