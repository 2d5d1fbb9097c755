// Hermes's sessions: rows of its `state.db`, and JSON or JSON Lines files in its `sessions` folder.
#pragma once

#include "tools/session_facet.h"

namespace quilvane {

class HermesSessions final : public SessionSource {
 public:
  std::string_view provider_id() const override { return "hermes"; }
  std::vector<SessionMeta> scan() const override;
  Result<std::vector<SessionMessage>> load_messages(const std::string& source) const override;
  Result<std::vector<Path>> roots() const override;
  Result<bool> remove(Files& files, const Path& root, const Path& source,
                      const std::string& session_id) const override;
  Result<bool> remove_from_database(const std::string& source, const std::string& session_id) const override;
};

}  // namespace quilvane
