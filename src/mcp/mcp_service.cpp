/*
 * Keeps the list of MCP servers in the database and carries each change into the live files of the
 * tools it is enabled for. The database row is changed first and the files after it. Single-server
 * edits leave a note in the settings while they run, from which `finish_interrupted_change` can
 * bring the files back in line after an exit midway. Where both are needed, the tools' switch
 * locks are taken before `mutex_`; the `_locked` methods expect `mutex_` to be held already.
 */
#include "mcp/mcp_service.h"

#include <fmt/ranges.h>

#include "base/left_undone.h"
#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "model/tool_traits.h"
#include "store/library_store.h"
#include "store/settings_store.h"

namespace quilvane {

namespace {

// The tools whose traits say they have MCP. Locks are taken and files written in this order.
const auto kMcpApps = tools_where([](const ToolTraits& tool) { return tool.mcp; });

/// Names the servers a change is writing while it writes, for `finish_interrupted_change`.
constexpr std::string_view kChangeNote = "mcp_change_in_progress";

}  // namespace

// `switch_locks` may be null; `hold_switch_locks` then returns no guards and `mutex_` alone orders
// the changes.
McpService::McpService(Database& db, McpProjections projections, AppSwitchLocks* switch_locks)
    : db_(db), projections_(projections), switch_locks_(switch_locks) {}

// A tool without a projection counts as done. `kept_`, when set, hears of the change only after
// the live file was written, so a failed write leaves it as it was.
Result<> McpService::write_to_app(Files& files, const McpServer& server, AppType app) {
  const auto projection = projections_(app);
  if (!projection) return {};
  TRY(projection->write_server(files, server.id, server.server));
  if (kept_) TRY(kept_->change_kept_server(app, server.id, &server.server));
  return {};
}

Result<> McpService::remove_from_app(Files& files, std::string_view id, AppType app) {
  const auto projection = projections_(app);
  if (!projection) return {};
  TRY(projection->remove_server(files, id));
  // A null spec tells `kept_` of a removal, where `write_to_app` passes the server's spec.
  if (kept_) TRY(kept_->change_kept_server(app, id, nullptr));
  return {};
}

// There is one note under one key, so it can name only a single change at a time; callers hold
// `mutex_` from before this until `forget_change`.
Result<> McpService::note_change(std::string_view id) {
  return set_setting(db_, kChangeNote, write_json(Json(JsonObject{{"id", id}})));
}

// Failing to delete the note does not fail the change itself, which has already run; it is passed
// on as a warning in `undone`.
void McpService::forget_change(LeftUndone& undone) {
  if (auto cleared = delete_setting(db_, kChangeNote); !cleared) {
    log::warn("删除 MCP 变更记录失败: {}", cleared.error());
    undone.name(warning(Told::McpNoteLeft, {}, cleared.error()));
  }
}

void McpService::finish_interrupted_change(Files& files) {
  const auto note = get_setting(db_, kChangeNote);
  // Without a note there is nothing to finish, and no lock is taken.
  if (!note || !*note) return;
  const auto switches = hold_switch_locks();
  const std::lock_guard lock(mutex_);
  const auto finished = [&]() -> Result<> {
    const OrderedMap<McpServer> servers = TRY(get_all_mcp_servers(db_));
    // A server deleted from the list is in no row any more: only the note names it.
    const Json parsed = parse_json(**note).value_or(Json());
    // The sync below goes only through rows that exist, so a server whose row was deleted before
    // its file entries must be removed by the noted id. A note that does not parse gives no id,
    // and the sync still runs.
    if (const auto id = JsonView(parsed)["id"].string(); id && !servers.contains(*id)) {
      for (const AppType app : kMcpApps) TRY(remove_from_app(files, *id, app));
    }
    for (const AppType app : kMcpApps) TRY(sync_app_servers_locked(files, servers, app));
    return {};
  }();
  if (finished) {
    log::warn("MCP 列表的变更在上次退出时中断，已重新写入各应用");
  } else {
    log::error("完成中断的 MCP 变更失败: {}", finished.error());
  }
  // No command asks at the start: the log is all there is of a note left.
  LeftUndone unheard;
  // The note goes even when the rewrite failed, so the next start does not repeat the attempt.
  forget_change(unheard);
}

// The locks are always taken in the order of `kMcpApps`, so two callers cannot each hold one the
// other waits for. They stay held as long as the returned vector lives.
std::vector<AppSwitchLocks::Guard> McpService::hold_switch_locks() {
  std::vector<AppSwitchLocks::Guard> held;
  if (!switch_locks_) return held;
  for (const AppType app : kMcpApps) held.push_back(switch_locks_->acquire_blocking(app_id(app)));
  return held;
}

Result<> McpService::upsert_server(Files& files, const McpServer& server, LeftUndone& undone) {
  const auto switches = hold_switch_locks();
  const std::lock_guard lock(mutex_);
  return upsert_locked(files, server, undone);
}

Result<> McpService::upsert_for_app(Files& files, AppType app, std::string_view id, Json spec,
                                    LeftUndone& undone, bool sync_other_side) {
  const auto switches = hold_switch_locks();
  const std::lock_guard lock(mutex_);
  const OrderedMap<McpServer> servers = TRY(get_all_mcp_servers(db_));
  McpServer record;
  if (const McpServer* known = servers.find(id)) {
    // A known server keeps its name, tags and other apps; only the spec is replaced and apps are
    // added.
    record = *known;
  } else {
    record.id = id;
    // The name has to be read before `spec` is moved from below.
    record.name = JsonView(spec)["name"].string().value_or(id);
  }
  record.server = std::move(spec);
  record.apps.set(app);
  if (sync_other_side) {
    for (const AppType other : tools_where([](const ToolTraits& tool) { return tool.mcp_other_side; })) {
      record.apps.set(other);
    }
  }
  // Not `upsert_server`, which would take `mutex_` a second time.
  return upsert_locked(files, record, undone);
}

Result<> McpService::upsert_locked(Files& files, const McpServer& server, LeftUndone& undone) {
  const OrderedMap<McpServer> servers = TRY(get_all_mcp_servers(db_));
  // Taken before the save, since afterwards the old flags are gone. If a server was on for A and B
  // and is now on for B and C, it is removed from A and written to B and C.
  const McpApps before = servers.contains(server.id) ? servers.find(server.id)->apps : McpApps();
  TRY(note_change(server.id));
  // Inside a lambda, so that a failing `TRY` leaves only the lambda and the note is cleared on
  // failure too. The note therefore outlasts the call only if the program ends midway or the
  // clearing fails.
  const Result<> done = [&]() -> Result<> {
    TRY(save_mcp_server(db_, server));
    for (const AppType app : kMcpApps) {
      if (before.get(app) && !server.apps.get(app)) TRY(remove_from_app(files, server.id, app));
    }
    for (const AppType app : kMcpApps) {
      if (server.apps.get(app)) TRY(write_to_app(files, server, app));
    }
    return {};
  }();
  forget_change(undone);
  return done;
}

Result<bool> McpService::delete_server(Files& files, std::string_view id, LeftUndone& undone) {
  const auto switches = hold_switch_locks();
  const std::lock_guard lock(mutex_);
  const OrderedMap<McpServer> servers = TRY(get_all_mcp_servers(db_));
  const McpServer* server = servers.find(id);
  // An unknown id is no error; it returns false before a note is written.
  if (!server) return false;
  TRY(note_change(id));
  const Result<> done = [&]() -> Result<> {
    TRY(delete_mcp_server_row(db_, id));
    for (const AppType app : kMcpApps) {
      // `server` points into the list read above, so its flags are still there after the row is
      // deleted.
      if (server->apps.get(app)) TRY(remove_from_app(files, id, app));
    }
    return {};
  }();
  forget_change(undone);
  TRY(done);
  return true;
}

Result<> McpService::toggle_app(Files& files, std::string_view id, AppType app, bool enabled,
                                LeftUndone& undone) {
  const auto switches = hold_switch_locks();
  const std::lock_guard lock(mutex_);
  if (!McpApps::holds(app)) return {};
  TRY(note_change(id));
  const Result<> done = [&]() -> Result<> {
    const std::optional<McpServer> updated = TRY(update_mcp_app_flag(db_, id, app, enabled));
    // No row has this id, so no file is touched and the call succeeds.
    if (!updated) return {};
    return enabled ? write_to_app(files, *updated, app) : remove_from_app(files, id, app);
  }();
  forget_change(undone);
  return done;
}

Result<OrderedMap<McpServer>> McpService::get_all_servers() {
  const std::lock_guard lock(mutex_);
  return get_all_mcp_servers(db_);
}

// The result is sorted by id, not in the order of the stored list.
Result<std::map<std::string, Json>> McpService::get_servers_for_app(AppType app) {
  const std::lock_guard lock(mutex_);
  std::map<std::string, Json> out;
  for (const auto& [id, server] : TRY(get_all_mcp_servers(db_))) {
    if (server.apps.get(app)) out[id] = server.server;
  }
  return out;
}

// Besides writing enabled servers, this removes those that are stored but off for the app. Entries
// in the live file whose id is not in the list are left alone. The first failure ends the sync for
// this app.
Result<> McpService::sync_app_servers_locked(Files& files, const OrderedMap<McpServer>& servers,
                                             AppType app) {
  if (!projections_(app)) return {};
  for (const auto& [id, server] : servers) {
    if (server.apps.get(app)) {
      TRY(write_to_app(files, server, app));
    } else {
      TRY(remove_from_app(files, id, app));
    }
  }
  return {};
}

Result<> McpService::sync_app_servers_from_db(Files& files, AppType app) {
  const std::lock_guard lock(mutex_);
  const OrderedMap<McpServer> servers = TRY(get_all_mcp_servers(db_));
  return sync_app_servers_locked(files, servers, app);
}

Result<> McpService::sync_all_enabled(Files& files) {
  const auto switches = hold_switch_locks();
  const std::lock_guard lock(mutex_);
  const OrderedMap<McpServer> servers = TRY(get_all_mcp_servers(db_));
  std::vector<std::string> failures;
  std::vector<std::string> tools;
  // One tool's failure does not keep the others from being synced; the failures are gathered into
  // a single error at the end. Tools without a projection pass as synced.
  for (const AppType app : kAllApps) {
    if (auto synced = sync_app_servers_locked(files, servers, app); !synced) {
      log::warn("同步 MCP 到 {} 失败: {}", app_id(app), synced.error());
      failures.push_back(fmt::format("{}: {}", app_id(app), synced.error()));
      tools.emplace_back(app_id(app));
    }
  }
  if (failures.empty()) return {};
  return fail_told(Told::McpNotSynced, {join(tools, ",")}, "部分应用 MCP 同步失败: {}",
                   fmt::join(failures, "; "));
}

Result<> McpService::remove_servers_from_apps(Files& files, const std::vector<std::string>& ids) {
  const auto switches = hold_switch_locks();
  const std::lock_guard lock(mutex_);
  const OrderedMap<McpServer> servers = TRY(get_all_mcp_servers(db_));
  for (const std::string& id : ids) {
    // An id that is still in the list is skipped, so this clears only entries whose row is already
    // gone.
    if (servers.find(id)) continue;
    for (const AppType app : kMcpApps) TRY(remove_from_app(files, id, app));
  }
  return {};
}

// The stored definition wins over the live one: a known server only gets its flag for this app. If
// the file holds a (stored and on), b (stored but off) and c (new), a is skipped, b is turned on,
// c is added, and the result is 1.
Result<std::size_t> McpService::import_from_app(Files& files, AppType app) {
  const std::lock_guard lock(mutex_);
  const auto projection = projections_(app);
  if (!projection) return std::size_t{0};
  const OrderedMap<Json> found = TRY(projection->read_servers(files));
  if (found.empty()) return std::size_t{0};
  const OrderedMap<McpServer> stored = TRY(get_all_mcp_servers(db_));
  const McpImportWording wording = projection->import_wording();
  std::vector<std::string> failures;
  std::size_t added = 0;
  for (const auto& [id, spec] : found) {
    if (auto valid = validate_server_spec(spec); !valid) {
      log::warn("{}", fmt::format(fmt::runtime(wording.invalid), id, valid.error()));
      failures.push_back(fmt::format("{}: {}", id, valid.error()));
      // An unusable entry is logged and skipped, and the import still succeeds with the rest.
      continue;
    }
    McpServer record;
    if (const McpServer* known = stored.find(id)) {
      if (known->apps.get(app)) continue;
      record = *known;
      if (!wording.enabled.empty()) log::info("{}", fmt::format(fmt::runtime(wording.enabled), id));
    } else {
      record.id = id;
      record.name = id;
      record.server = spec;
      ++added;
      if (!wording.added.empty()) log::info("{}", fmt::format(fmt::runtime(wording.added), id));
    }
    record.apps.set(app);
    // A failed save ends the import, but the records saved before it stay.
    TRY(save_mcp_server(db_, record));
  }
  if (!failures.empty() && !wording.summary.empty())
    log::warn("{}", fmt::format(fmt::runtime(wording.summary), failures.size(), fmt::join(failures, "; ")));
  return added;
}

// Holds no lock across the loop, because `import_from_app` takes `mutex_` for each app. If one app
// fails after others brought in 3 and 2 servers, the call returns an error that names 5 as
// imported, and those 5 stay stored.
Result<std::size_t> McpService::import_from_apps(Files& files) {
  std::size_t total = 0;
  std::vector<std::string> failures;
  std::vector<std::string> tools;
  for (const AppType app : kMcpApps) {
    auto imported = import_from_app(files, app);
    if (imported) {
      total += *imported;
    } else {
      log::warn("从 {} 导入 MCP 失败: {}", app_id(app), imported.error());
      failures.push_back(fmt::format("{}: {}", app_id(app), imported.error()));
      tools.emplace_back(app_id(app));
    }
  }
  if (failures.empty()) return total;
  return fail_told(Told::McpImportPartial, {std::to_string(total), join(tools, ",")},
                   "已导入 {} 个，部分应用导入失败: {}", total, fmt::join(failures, "; "));
}

}  // namespace quilvane
