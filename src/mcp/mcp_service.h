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
#include "base/left_undone.h"
#include "mcp/mcp_projection.h"
#include "model/mcp_server.h"
#include "platform/write_plan.h"
#include "store/database.h"

namespace quilvane {

/// Copies of an app's live files kept aside while the files point elsewhere (the takeover's backup, which
/// holds Codex's `config.toml` whole): the list's changes reach them too, so that giving the files back never
/// brings a deleted server back.
class McpKeptCopies {
 public:
  virtual ~McpKeptCopies() = default;
  /// `spec` is the server written, or none for a server removed. No kept copy is no error.
  virtual Result<> change_kept_server(AppType app, std::string_view id, const Json* spec) = 0;
};

class McpService {
 public:
  /// `switch_locks`: the apps' switch locks, taken before the list's own; none in tests of the list alone.
  McpService(Database& db, McpProjections projections, AppSwitchLocks* switch_locks = nullptr);

  /// Plugged in by whoever builds the takeover; none until then.
  void set_kept_copies(McpKeptCopies* kept) { kept_ = kept; }

  /// What each change goes on without (a note of it that cannot be removed) is named to `undone`.
  Result<> upsert_server(Files& files, const McpServer& server, LeftUndone& undone);
  /// Saves a spec on behalf of one app: a known server takes the spec and the app's flag, a new one is made.
  /// `sync_other_side`: the server goes as well to the tools whose `mcp_other_side` trait says so.
  Result<> upsert_for_app(Files& files, AppType app, std::string_view id, Json spec, LeftUndone& undone,
                          bool sync_other_side = false);
  /// False when no server has the id; nothing changes then.
  Result<bool> delete_server(Files& files, std::string_view id, LeftUndone& undone);
  Result<> toggle_app(Files& files, std::string_view id, AppType app, bool enabled, LeftUndone& undone);
  Result<OrderedMap<McpServer>> get_all_servers();
  Result<std::map<std::string, Json>> get_servers_for_app(AppType app);

  /// Brings one app's live file in line with the list; the provider service calls it after a live write.
  /// The caller holds the app's switch lock.
  Result<> sync_app_servers_from_db(Files& files, AppType app);
  Result<> sync_all_enabled(Files& files);
  /// Takes servers that the list no longer has out of every app's file (and the kept copies): after the
  /// list was replaced whole, by an import, a restore or a download. A server the list never had (one the
  /// user added by hand) is not named, and stays.
  Result<> remove_servers_from_apps(Files& files, const std::vector<std::string>& ids);
  /// At start: a change of the list that a kill cut short between the database and the files is finished,
  /// so that each app's file holds exactly the servers turned on for it.
  void finish_interrupted_change(Files& files);

  /// Fills the list from one app's live file; gives how many servers were new.
  Result<std::size_t> import_from_app(Files& files, AppType app);
  Result<std::size_t> import_from_apps(Files& files);

 private:
  /// The switch locks of every app the list is projected into, in one order.
  std::vector<AppSwitchLocks::Guard> hold_switch_locks();
  Result<> upsert_locked(Files& files, const McpServer& server, LeftUndone& undone);
  Result<> sync_app_servers_locked(Files& files, const OrderedMap<McpServer>& servers, AppType app);
  Result<> write_to_app(Files& files, const McpServer& server, AppType app);
  Result<> remove_from_app(Files& files, std::string_view id, AppType app);
  /// A change writes the ids it touches into the database before its first step and clears them after
  /// its last.
  Result<> note_change(std::string_view id);
  void forget_change(LeftUndone& undone);

  Database& db_;
  McpProjections projections_;
  AppSwitchLocks* switch_locks_;
  McpKeptCopies* kept_ = nullptr;
  std::mutex mutex_;
};

}  // namespace quilvane
