// The one list of MCP servers that every app shares, kept in the database and projected into each app's own
// live file. Every operation holds one lock, so two edits of the list or of a live file never interleave.
// Some of those files hold the provider too (Codex's `config.toml`): a change of the list also holds the
// switch lock of each app it writes, so that it never writes back a copy read before a switch.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/app_switch_locks.h"
#include "mcp/mcp_projection.h"
#include "model/mcp_server.h"
#include "store/database.h"

namespace quilvane {

class McpService {
 public:
  /// `switch_locks`: the apps' switch locks, taken before the list's own; none in tests of the list alone.
  McpService(Database& db, McpProjections projections, AppSwitchLocks* switch_locks = nullptr);

  Result<> upsert_server(const McpServer& server);
  /// Saves a spec on behalf of one app: a known server takes the spec and the app's flag, a new one is made.
  /// `sync_other_side`: the server goes as well to the tools whose `mcp_other_side` trait says so.
  Result<> upsert_for_app(AppType app, std::string_view id, Json spec, bool sync_other_side = false);
  /// False when no server has the id; nothing changes then.
  Result<bool> delete_server(std::string_view id);
  Result<> toggle_app(std::string_view id, AppType app, bool enabled);
  Result<OrderedMap<McpServer>> get_all_servers();
  Result<std::map<std::string, Json>> get_servers_for_app(AppType app);

  /// Brings one app's live file in line with the list; the provider service calls it after a live write.
  /// The caller holds the app's switch lock.
  Result<> sync_app_servers_from_db(AppType app);
  Result<> sync_all_enabled();

  /// Fills the list from one app's live file; gives how many servers were new.
  Result<std::size_t> import_from_app(AppType app);
  Result<std::size_t> import_from_apps();

 private:
  /// The switch locks of every app the list is projected into, in one order.
  std::vector<AppSwitchLocks::Guard> hold_switch_locks();
  Result<> upsert_locked(const McpServer& server);
  Result<> sync_app_servers_locked(const OrderedMap<McpServer>& servers, AppType app);

  Database& db_;
  McpProjections projections_;
  AppSwitchLocks* switch_locks_;
  std::mutex mutex_;
};

}  // namespace quilvane
