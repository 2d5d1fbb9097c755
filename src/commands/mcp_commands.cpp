#include "base/left_undone.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "settings/app_directory.h"
#include "tools/claude/mcp.h"

namespace quilvane {
namespace {

struct McpConfigResponse {
  std::string config_path;
  std::map<std::string, Json> servers;

  static constexpr auto fields =
      record("McpConfigResponse", required("config_path", &McpConfigResponse::config_path),
             required("servers", &McpConfigResponse::servers));
};

Result<McpConfigResponse> get_mcp_config(AppState& state, std::string app) {
  McpConfigResponse response;
  response.config_path = path_text(get_app_config_dir() / "config.json");
  response.servers = TRY(state.mcp.get_servers_for_app(TRY(parse_app_type(app))));
  return response;
}
Result<bool> upsert_mcp_server_in_config(AppState& state, Files& files, LeftUndone& undone, std::string app,
                                         std::string id, Json spec, std::optional<bool> sync_other_side) {
  TRY(state.mcp.upsert_for_app(files, TRY(parse_app_type(app)), id, std::move(spec), undone,
                               sync_other_side.value_or(false)));
  return true;
}
Result<bool> delete_mcp_server_in_config(AppState& state, Files& files, LeftUndone& undone, std::string app,
                                         std::string id) {
  (void)app;
  return state.mcp.delete_server(files, id, undone);
}
Result<bool> set_mcp_enabled(AppState& state, Files& files, LeftUndone& undone, std::string app,
                             std::string id, bool enabled) {
  TRY(state.mcp.toggle_app(files, id, TRY(parse_app_type(app)), enabled, undone));
  return true;
}
Result<OrderedMap<McpServer>> get_mcp_servers(AppState& state) { return state.mcp.get_all_servers(); }
Result<WarningsOutcome> upsert_mcp_server(AppState& state, Files& files, LeftUndone& undone,
                                          McpServer server) {
  TRY(state.mcp.upsert_server(files, server, undone));
  return left_undone_outcome(undone);
}
Result<bool> delete_mcp_server(AppState& state, Files& files, LeftUndone& undone, std::string id) {
  return state.mcp.delete_server(files, id, undone);
}
Result<WarningsOutcome> toggle_mcp_app(AppState& state, Files& files, LeftUndone& undone,
                                       std::string server_id, std::string app, bool enabled) {
  TRY(state.mcp.toggle_app(files, server_id, TRY(parse_app_type(app)), enabled, undone));
  return left_undone_outcome(undone);
}
Result<std::size_t> import_mcp_from_apps(AppState& state, Files& files) {
  return state.mcp.import_from_apps(files);
}
Result<bool> upsert_claude_server(AppState& state, Files& files, LeftUndone& undone, std::string id,
                                  Json spec) {
  return upsert_claude_mcp_server(files, state.mcp, std::move(id), std::move(spec), undone);
}
Result<bool> delete_claude_server(AppState& state, Files& files, LeftUndone& undone, std::string id) {
  return delete_claude_mcp_server(files, state.mcp, std::move(id), undone);
}

}  // namespace

void register_mcp_commands(CommandTable& table) {
  table.async("get_claude_mcp_status", &get_claude_mcp_status);
  table.async("read_claude_mcp_config", &read_claude_mcp_config);
  table.async("upsert_claude_mcp_server", &upsert_claude_server, "id", "spec");
  table.async("delete_claude_mcp_server", &delete_claude_server, "id");
  table.async("validate_mcp_command", &validate_mcp_command, "cmd");
  table.async("get_mcp_config", &get_mcp_config, "app");
  table.async("upsert_mcp_server_in_config", &upsert_mcp_server_in_config, "app", "id", "spec",
              "syncOtherSide");
  table.async("delete_mcp_server_in_config", &delete_mcp_server_in_config, "app", "id");
  table.async("set_mcp_enabled", &set_mcp_enabled, "app", "id", "enabled");
  table.async("get_mcp_servers", &get_mcp_servers);
  table.async("upsert_mcp_server", &upsert_mcp_server, "server");
  table.async("delete_mcp_server", &delete_mcp_server, "id");
  table.async("toggle_mcp_app", &toggle_mcp_app, "serverId", "app", "enabled");
  table.async("import_mcp_from_apps", &import_mcp_from_apps);
}

}  // namespace quilvane
