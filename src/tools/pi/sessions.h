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
/// Whether Pi's sessions can be listed: they can, or only in a project (`configuredPath`, a relative folder),
/// or not at all (`reason`).
enum class PiDiscoveryStatus { Available, RequiresProjectContext, Unavailable };
constexpr auto enum_names(PiDiscoveryStatus) {
  return std::to_array<EnumName<PiDiscoveryStatus>>(
      {{PiDiscoveryStatus::Available, "available"},
       {PiDiscoveryStatus::RequiresProjectContext, "requires_project_context"},
       {PiDiscoveryStatus::Unavailable, "unavailable"}});
}
struct PiSessionDiscovery {
  PiDiscoveryStatus status = PiDiscoveryStatus::Available;
  std::optional<std::string> configured_path;
  std::optional<std::string> reason;

  using R = PiSessionDiscovery;
  static constexpr auto fields = record("PiSessionDiscovery", required("status", &R::status),
                                        optional("configuredPath", &R::configured_path).omit_none(),
                                        optional("reason", &R::reason).omit_none());
};
PiSessionDiscovery pi_session_discovery();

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
  Result<bool> remove(Files& files, const Path& root, const Path& source,
                      const std::string& session_id) const override;
};

}  // namespace quilvane
