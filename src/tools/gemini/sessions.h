// Gemini CLI's chats: `tmp/<project>/chats/*.json` and `*.jsonl` in its directory.
#pragma once

#include "tools/session_facet.h"

namespace quilvane {

class GeminiSessions final : public SessionSource {
 public:
  std::string_view provider_id() const override { return "gemini"; }
  std::vector<SessionMeta> scan() const override;
  Result<std::vector<SessionMessage>> load_messages(const std::string& source) const override;
  Result<std::vector<Path>> roots() const override;
  Result<bool> remove(Files& files, const Path& root, const Path& source,
                      const std::string& session_id) const override;
};

}  // namespace quilvane
