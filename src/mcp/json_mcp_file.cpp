/*
 * Reads a tool's JSON file whole, changes one object inside it and writes the whole document back
 * atomically. A missing file reads as an empty object, so an edit can create the file, while a
 * read or parse failure ends the edit before anything is written.
 */
#include "mcp/json_mcp_file.h"

#include "platform/json_files.h"

namespace quilvane {

Result<Json> read_json_or_empty(Files& files, const Path& path) {
  if (!files.path_exists(path)) return Json(JsonObject());
  // Among them Claude Code's ~/.claude.json, which it keeps growing.
  return read_json_file(files, path, kLargeToolFileLimit);
}

Result<> write_json_pretty_file(Files& files, const Path& path, const Json& value) {
  return files.write_file_atomically(path, write_json_pretty(value) + "\n");
}

Result<> edit_mcp_servers(Files& files, const Path& path, std::string_view shown,
                          FunctionRef<void(JsonObject&)> change) {
  Json root = TRY(read_json_or_empty(files, path));
  if (!root.is_object()) return fail(AppError::config(fmt::format("{} 根必须是对象", shown)));
  Json& servers = root.as_object()["mcpServers"];
  // An `mcpServers` of another kind, such as null or an array, is replaced and its old value lost.
  if (!servers.is_object()) servers = JsonObject();
  change(servers.as_object());
  return write_json_pretty_file(files, path, root);
}

Result<Json> connection_of(std::string_view id, const Json& entry) {
  if (!entry.is_object()) return fail(AppError::mcp_validation(fmt::format("MCP 服务器 '{}' 不是对象", id)));
  Json copy = entry;
  // For example, {"id": "a", "server": {"command": "x"}} becomes {"command": "x"}.
  if (auto inner = remove_member(copy, "server")) {
    if (!inner->is_object()) {
      return fail(AppError::mcp_validation(fmt::format("MCP 服务器 '{}' server 字段不是对象", id)));
    }
    copy = std::move(*inner);
  }
  // Runs on bare specs as well as unwrapped ones, so a spec's own "name" or "description" is
  // dropped too.
  for (const std::string_view key :
       {"enabled", "source", "id", "name", "description", "tags", "homepage", "docs"}) {
    remove_member(copy, key);
  }
  return copy;
}

}  // namespace quilvane
