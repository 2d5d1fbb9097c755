// The session browser: every tool's sessions in one list, a session's messages, deleting sessions checked
// against the tool's own folders, and resuming one in a terminal.
#pragma once

#include "base/told.h"
#include "tools/session_facet.h"

namespace quilvane {

struct DeleteSessionRequest {
  std::string provider_id;
  std::string session_id;
  std::string source_path;

  static constexpr auto fields =
      record("DeleteSessionRequest", required("providerId", &DeleteSessionRequest::provider_id),
             required("sessionId", &DeleteSessionRequest::session_id),
             required("sourcePath", &DeleteSessionRequest::source_path));
};

struct DeleteSessionResult {
  std::string provider_id;
  std::string session_id;
  std::string source_path;
  bool success = false;
  std::optional<std::string> error;
  /// What the window is told the failure is, where that says more than its text.
  std::optional<FailureTold> told;

  static constexpr auto fields =
      record("DeleteSessionResult", required("providerId", &DeleteSessionResult::provider_id),
             required("sessionId", &DeleteSessionResult::session_id),
             required("sourcePath", &DeleteSessionResult::source_path),
             required("success", &DeleteSessionResult::success),
             optional("error", &DeleteSessionResult::error).omit_none(),
             optional("told", &DeleteSessionResult::told).omit_none());
};

/// All tools' sessions, scanned at once, newest first; at equal times in the tools' listing order.
std::vector<SessionMeta> collect_sessions();

Result<std::vector<SessionMessage>> load_session_messages(const std::string& provider_id,
                                                          const std::string& source_path);

/// True when the session was removed, false when there was nothing to remove.
Result<bool> delete_session_by_source(Files& files, const std::string& provider_id,
                                      const std::string& session_id, const std::string& source_path);

std::vector<DeleteSessionResult> delete_sessions(Files& files,
                                                 const std::vector<DeleteSessionRequest>& items);

/// Opens `command` in the user's terminal, in `cwd` when given.
Result<bool> launch_resume_terminal(const std::string& command, const std::optional<std::string>& cwd);

}  // namespace quilvane
