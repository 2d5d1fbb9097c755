// Direct edits of Claude Code's `.claude.json`, outside the unified list.
#pragma once

#include <optional>
#include <string>

#include "base/record.h"
#include "platform/write_plan.h"

namespace quilvane {

class McpService;

struct McpStatus {
  std::string user_config_path;
  bool user_config_exists = false;
  std::uint64_t server_count = 0;

  static constexpr auto fields = record("McpStatus", required("userConfigPath", &McpStatus::user_config_path),
                                        required("userConfigExists", &McpStatus::user_config_exists),
                                        required("serverCount", &McpStatus::server_count));
};

Result<std::optional<std::string>> read_claude_mcp_config();
Result<McpStatus> get_claude_mcp_status();
/// True when the file was written; the same spec twice writes once.
Result<bool> upsert_claude_mcp_server(Files& files, std::string id, Json spec);
Result<bool> delete_claude_mcp_server(Files& files, std::string id);
/// The same, for a server the unified list may hold: there the list takes the change (an edit, or the server
/// turned off for Claude Code), and through it every tool that has the server on, so that the next switch
/// writes what was asked. A server the list does not hold is Claude Code's file's alone.
Result<bool> upsert_claude_mcp_server(Files& files, McpService& list, std::string id, Json spec,
                                      LeftUndone& undone);
Result<bool> delete_claude_mcp_server(Files& files, McpService& list, std::string id, LeftUndone& undone);
/// Whether the command names an existing path, or a file on `PATH` (with one of `PATHEXT`'s extensions).
bool validate_mcp_command(std::string command);

}  // namespace quilvane
