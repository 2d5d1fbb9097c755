// A tool's conversation sessions as the session browser sees them: found on disk, read, deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/path.h"
#include "base/record.h"
#include "base/result.h"
#include "model/app_type.h"

namespace quilvane {

class Files;

struct SessionMeta {
  std::string provider_id;
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> project_dir;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> last_active_at;
  std::optional<std::string> source_path;
  std::optional<std::string> resume_command;

  static constexpr auto fields = record("SessionMeta", required("providerId", &SessionMeta::provider_id),
                                        required("sessionId", &SessionMeta::session_id),
                                        optional("title", &SessionMeta::title).omit_none(),
                                        optional("summary", &SessionMeta::summary).omit_none(),
                                        optional("projectDir", &SessionMeta::project_dir).omit_none(),
                                        optional("createdAt", &SessionMeta::created_at).omit_none(),
                                        optional("lastActiveAt", &SessionMeta::last_active_at).omit_none(),
                                        optional("sourcePath", &SessionMeta::source_path).omit_none(),
                                        optional("resumeCommand", &SessionMeta::resume_command).omit_none());
};

struct SessionMessage {
  std::string role;
  std::string content;
  std::optional<std::int64_t> ts;
  /// The names of the tools the message calls, after its text; the window words them.
  std::vector<std::string> tool_calls;

  static constexpr auto fields =
      record("SessionMessage", required("role", &SessionMessage::role),
             required("content", &SessionMessage::content), optional("ts", &SessionMessage::ts).omit_none(),
             defaulted("toolCalls", &SessionMessage::tool_calls).omit_empty());
};

/// One tool's session store. Every call reads the disk afresh; the tools may be writing meanwhile.
class SessionSource {
 public:
  virtual ~SessionSource() = default;

  /// The id that names the tool's sessions ("claude", "grokbuild", ...).
  virtual std::string_view provider_id() const = 0;
  /// The tool's sessions; never fails: what cannot be read is left out.
  virtual std::vector<SessionMeta> scan() const = 0;
  /// The messages of one session, in its order; `source` is a `sourcePath` of `scan`.
  virtual Result<std::vector<SessionMessage>> load_messages(const std::string& source) const = 0;

  /// The folders under which a session file or folder of the tool must lie, in the order they are tried.
  virtual Result<std::vector<Path>> roots() const = 0;
  /// Removes one session whose canonical `source` lies under the canonical `root`, after checking that it
  /// holds `session_id`. False when there was nothing to remove.
  virtual Result<bool> remove(Files& files, const Path& root, const Path& source,
                              const std::string& session_id) const = 0;
  /// Removes a session named by a "sqlite:" reference from the tool's own database.
  virtual Result<bool> remove_from_database(const std::string& source, const std::string& session_id) const;
};

/// The tool's session store, or nothing for a tool without sessions.
const SessionSource* session_source(AppType app);
/// By provider id; nothing for an unknown one.
const SessionSource* session_source(std::string_view provider_id);
/// Every session store, in the order the listing runs and breaks ties: Codex, Claude Code, OpenCode,
/// OpenClaw, Gemini CLI, Hermes, Grok Build, Pi.
std::span<const SessionSource* const> session_sources();

}  // namespace quilvane
