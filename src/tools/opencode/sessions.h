// OpenCode's sessions: rows of its `opencode.db`, and the JSON files of its storage folder.
#pragma once

#include "tools/session_facet.h"

namespace quilvane {

/// OpenCode's data folder (`get_opencode_data_dir`).
Path opencode_data_dir();
/// `OPENCODE_DB` when set (a relative name below the data folder), else `opencode.db` there.
Path opencode_database_path();

class OpenCodeSessions final : public SessionSource {
 public:
  std::string_view provider_id() const override { return "opencode"; }
  std::vector<SessionMeta> scan() const override;
  Result<std::vector<SessionMessage>> load_messages(const std::string& source) const override;
  Result<std::vector<Path>> roots() const override;
  Result<bool> remove(Files& files, const Path& root, const Path& source,
                      const std::string& session_id) const override;
  Result<bool> remove_from_database(const std::string& source, const std::string& session_id) const override;
};

}  // namespace quilvane
