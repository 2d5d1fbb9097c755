// Pi's session files: a header line, then entries that form a tree; the conversation shown is the branch from
// the newest entry back to the root.
#pragma once

#include <set>
#include <variant>

#include "tools/session_facet.h"

namespace quilvane {

enum class PiLayout { Nested, Flat };
struct PiSessionRoot {
  Path directory;
  PiLayout layout = PiLayout::Nested;
};
struct PiRequiresProjectContext {
  std::string configured_path;
};
struct PiUnavailable {
  std::string reason;
};
using PiRootOutcome = std::variant<PiSessionRoot, PiRequiresProjectContext, PiUnavailable>;

/// `PI_CODING_AGENT_SESSION_DIR`, else Pi's `sessionDir` setting (both flat), else `sessions` of the agent
/// folder.
PiRootOutcome resolve_pi_session_root();
/// The discovery answer: {"status": "available"}, or with `configuredPath` or `reason`.
Json pi_session_discovery();

struct PiSessionFile {
  std::string id;
  std::string cwd;
  std::int64_t version = 1;
  std::optional<std::int64_t> created;
  std::optional<std::int64_t> last_active;
  std::optional<std::string> first_user_text;
  std::optional<std::string> last_text;
  std::optional<std::string> display_name;
  std::set<std::size_t> active_branch;
};
Result<PiSessionFile> parse_pi_session_file(const Path& path);

class PiSessions final : public SessionSource {
 public:
  std::string_view provider_id() const override { return "pi"; }
  std::vector<SessionMeta> scan() const override;
  Result<std::vector<SessionMessage>> load_messages(const std::string& source) const override;
  Result<std::vector<Path>> roots() const override;
  Result<bool> remove(const Path& root, const Path& source, const std::string& session_id) const override;
};

}  // namespace quilvane
