#include "commands/command_groups.h"
#include "sessions/session_service.h"
#include "sessions/session_usage_sync.h"
#include "store/database.h"
#include "tools/pi/sessions.h"

namespace quilvane {
namespace {

/// An item is an object with the three keys, or an array of the three strings in order.
Result<std::vector<DeleteSessionRequest>> read_delete_items(const Json& items) {
  const JsonArray* array = items.if_array();
  if (!array) return fail(AppError::invalid_input("items must be an array"));
  std::vector<DeleteSessionRequest> requests;
  for (const Json& item : *array) {
    if (const JsonArray* fields = item.if_array()) {
      if (fields->size() != 3 || !(*fields)[0].is_string() || !(*fields)[1].is_string() ||
          !(*fields)[2].is_string())
        return fail(AppError::invalid_input("a delete request array holds exactly three strings"));
      requests.push_back({std::string((*fields)[0].as_string()), std::string((*fields)[1].as_string()),
                          std::string((*fields)[2].as_string())});
      continue;
    }
    auto request = from_json<DeleteSessionRequest>(item);
    if (!request) return fail(AppError::invalid_input(fmt::format("{}", request.error())));
    requests.push_back(std::move(*request));
  }
  return requests;
}

Result<std::vector<DeleteSessionResult>> delete_session_items(Files& files, const Json& items) {
  return delete_sessions(files, TRY(read_delete_items(items)));
}

Result<bool> launch_session_terminal(std::string command, std::optional<std::string> cwd,
                                     std::optional<std::string>) {
  return launch_resume_terminal(command, cwd);
}

}  // namespace

void register_session_commands(CommandTable& table) {
  table.async("list_sessions", [] { return collect_sessions(); });
  table.async("get_session_messages", &load_session_messages, "providerId", "sourcePath");
  table.async("delete_session", &delete_session_by_source, "providerId", "sessionId", "sourcePath");
  table.async("delete_sessions", &delete_session_items, "items");
  table.async("launch_session_terminal", &launch_session_terminal, "command", "cwd", "customConfig");
  table.sync("get_pi_session_discovery", [] { return pi_session_discovery(); });
  table.async("sync_session_usage",
              [](Database& database) { return sync_session_usage_all_tools(database); });
  table.async("rebuild_codex_usage", [](Database& database) { return rebuild_codex_usage(database); });
}

}  // namespace quilvane
