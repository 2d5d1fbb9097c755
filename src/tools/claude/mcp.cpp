// Claude Code's `mcpServers` in `.claude.json`, a file Claude Code uses for much else.
#include "mcp/json_mcp_file.h"
#include "mcp/mcp_projection.h"
#include "platform/files.h"
#include "settings/tool_paths.h"

namespace quilvane {

namespace {

bool should_sync_claude(Files& files) {
  return files.path_exists(get_claude_config_dir()) || files.path_exists(get_claude_mcp_path());
}

class ClaudeMcp final : public McpProjection {
 public:
  McpImportWording import_wording() const override {
    return {"跳过无效 MCP 服务器 '{}': {}", "MCP 服务器 '{}' 已启用 Claude 应用", "导入新 MCP 服务器 '{}'",
            "导入完成，但有 {} 项失败: {}"};
  }

  Result<> write_server(Files& files, std::string_view id, const Json& spec) override {
    if (!should_sync_claude(files)) return {};
    const Json entry = TRY(connection_of(id, spec));
    return edit(files, [&](JsonObject& servers) { servers[id] = entry; });
  }

  Result<> remove_server(Files& files, std::string_view id) override {
    if (!should_sync_claude(files) || !files.path_exists(get_claude_mcp_path())) return {};
    return edit(files, [&](JsonObject& servers) { remove_member(servers, id); });
  }

  Result<OrderedMap<Json>> read_servers(Files& files) override {
    OrderedMap<Json> servers;
    const auto text = TRY(files.read_text_file_if_exists(get_claude_mcp_path(), kLargeToolFileLimit));
    if (!text) return servers;
    const auto root = parse_json(*text);
    if (!root)
      return fail(AppError::mcp_validation(fmt::format("解析 ~/.claude.json 失败: {}", root.error())));
    for (const auto& member : JsonView(*root)["mcpServers"].members()) servers[member.key()] = member.value();
    return servers;
  }

 private:
  /// Only the one entry changes; the user's other servers stay exactly as written.
  static Result<> edit(Files& files, FunctionRef<void(JsonObject&)> change) {
    return edit_mcp_servers(files, get_claude_mcp_path(), "~/.claude.json", change);
  }
};

}  // namespace

std::unique_ptr<McpProjection> make_claude_mcp_projection() { return std::make_unique<ClaudeMcp>(); }

}  // namespace quilvane

// ---- Direct edits

#include <cstdlib>

#include "base/text.h"
#include "mcp/mcp_service.h"
#include "tools/claude/mcp.h"

namespace quilvane {

Result<std::optional<std::string>> read_claude_mcp_config() {
  return read_text_file_if_exists(get_claude_mcp_path(), kLargeToolFileLimit);
}

Result<McpStatus> get_claude_mcp_status() {
  const Path path = get_claude_mcp_path();
  McpStatus status;
  status.user_config_path = path_text(path);
  if (!path_exists(path)) return status;
  Files no_plan;
  const Json root = TRY(read_json_or_empty(no_plan, path));
  status.user_config_exists = true;
  status.server_count = JsonView(root)["mcpServers"].members().size();
  return status;
}

namespace {

Result<> check_claude_server(std::string_view id, const Json& spec) {
  if (trim(id).empty()) return fail(AppError::invalid_input("MCP 服务器 ID 不能为空"));
  if (!spec.is_object()) return fail(AppError::mcp_validation("MCP 服务器定义必须为 JSON 对象"));
  const std::string_view type = spec_type(spec);
  const auto present = [&](std::string_view key) { return !JsonView(spec)[key].text().empty(); };
  if (type == "stdio") {
    if (!present("command"))
      return fail(AppError::mcp_validation("stdio 类型的 MCP 服务器缺少 command 字段"));
  } else if (type == "http" || type == "sse") {
    if (!present("url"))
      return fail(AppError::mcp_validation(fmt::format("{} 类型的 MCP 服务器缺少 url 字段", type)));
  } else {
    return fail(
        AppError::mcp_validation("MCP 服务器 type 必须是 'stdio'、'http' 或 'sse'（或省略表示 stdio）"));
  }
  return {};
}

}  // namespace

Result<bool> upsert_claude_mcp_server(Files& files, std::string id, Json spec) {
  TRY(check_claude_server(id, spec));
  const Path path = get_claude_mcp_path();
  const bool exists = files.path_exists(path);
  Json root = TRY(read_json_or_empty(files, path));
  if (!root.is_object()) return fail(AppError::config("mcp.json 根必须是对象"));
  if (!root.as_object().contains("mcpServers")) root.as_object()["mcpServers"] = JsonObject();
  const Json before = root;
  if (JsonObject* servers = find_object(root, "mcpServers")) (*servers)[id] = std::move(spec);
  if (exists && root == before) return false;
  TRY(write_json_pretty_file(files, path, root));
  return true;
}

Result<bool> delete_claude_mcp_server(Files& files, std::string id) {
  if (trim(id).empty()) return fail(AppError::invalid_input("MCP 服务器 ID 不能为空"));
  const Path path = get_claude_mcp_path();
  if (!files.path_exists(path)) return false;
  Json root = TRY(read_json_or_empty(files, path));
  JsonObject* servers = find_object(root, "mcpServers");
  if (!servers || !remove_member(*servers, id)) return false;
  TRY(write_json_pretty_file(files, path, root));
  return true;
}

Result<bool> upsert_claude_mcp_server(Files& files, McpService& list, std::string id, Json spec,
                                      LeftUndone& undone) {
  TRY(check_claude_server(id, spec));
  const OrderedMap<McpServer> servers = TRY(list.get_all_servers());
  const McpServer* known = servers.find(id);
  if (!known) return upsert_claude_mcp_server(files, std::move(id), std::move(spec));
  if (known->apps.get(AppType::Claude) && known->server == spec) return false;
  TRY(list.upsert_for_app(files, AppType::Claude, id, std::move(spec), undone));
  return true;
}

Result<bool> delete_claude_mcp_server(Files& files, McpService& list, std::string id, LeftUndone& undone) {
  if (trim(id).empty()) return fail(AppError::invalid_input("MCP 服务器 ID 不能为空"));
  const OrderedMap<McpServer> servers = TRY(list.get_all_servers());
  if (const McpServer* known = servers.find(id); !known || !known->apps.get(AppType::Claude))
    return delete_claude_mcp_server(files, std::move(id));
  TRY(list.toggle_app(files, id, AppType::Claude, false, undone));
  return true;
}

bool validate_mcp_command(std::string command) {
  if (trim(command).empty()) return false;
  if (command.find('/') != std::string::npos || command.find('\\') != std::string::npos) {
    return path_exists(Path(command));
  }
  const char* path_env = std::getenv("PATH");
  const char* ext_env = std::getenv("PATHEXT");
  std::vector<std::string> extensions;
  for (const std::string_view item : split(ext_env ? ext_env : ".COM;.EXE;.BAT;.CMD", ";")) {
    std::string upper(trim(item));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    extensions.push_back(std::move(upper));
  }
  for (const std::string_view directory : split(path_env ? path_env : "", ":")) {
    if (directory.empty()) continue;
    const Path base = Path(std::string(directory));
    if (is_file(base / command)) return true;
    for (const std::string& extension : extensions) {
      if (is_file(base / (command + extension))) return true;
    }
  }
  return false;
}

}  // namespace quilvane
