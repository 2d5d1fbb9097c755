/*
 * Fits imported data, held in a `staging` database, to the `live` one of this machine, and later
 * puts single pieces of it into `live`. The ownership table steers the first half: machine-owned
 * values in staging are replaced by the live ones, while values that need a decision are swapped
 * for the live value, or left out, and appended to a JSON list. list_queued_providers has to run
 * before keep_machine_columns, which overwrites the flag it reads. hold_profile_members adds to
 * the server and prompt lists it is given, so it belongs after whatever fills them. The put_back
 * functions read those same JSON items, so the members written here and read there must agree.
 */
#include "sync/held_data.h"

#include <algorithm>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/log.h"
#include "base/rollback.h"
#include "base/text.h"
#include "model/mcp_server.h"
#include "model/outside_input.h"
#include "model/prompt.h"
#include "model/tool_traits.h"
#include "model/universal_provider.h"
#include "store/app_flag_columns.h"
#include "store/library_store.h"
#include "store/schema.h"
#include "sync/data_table.h"
#include "sync/sql_export.h"

namespace quilvane {
namespace {

constexpr std::string_view kUniversalKey = "universal_providers";
// The kinds from here down are written into listed items and compared again in put_back_data_item;
// an item whose kind it does not recognise is reported as not handled.
constexpr std::string_view kMetaKind = "meta";
constexpr std::string_view kUniversalKind = "universal provider";
constexpr std::string_view kSettingKind = "setting key";
constexpr std::string_view kQueueKind = "failover queue";

// A column as SQLite describes it. `type` is in upper case, `default_value` is SQL text ready to
// be placed in a statement, and `key` is true for every part of a compound primary key.
struct ColumnInfo {
  std::string name;
  std::string type;
  bool not_null = false;
  std::optional<std::string> default_value;
  bool key = false;
};

Result<std::vector<ColumnInfo>> columns_of(sql::Connection& connection, std::string_view table) {
  std::vector<ColumnInfo> columns;
  sql::Statement rows = TRY(connection.prepare(fmt::format(
      "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info({})", quote_identifier(table))));
  while (TRY(rows.step())) {
    // `pk` is the column's place in the primary key counted from 1, and 0 outside it, so any
    // non-zero value means a key column.
    columns.push_back({TRY(rows.text(0)), ascii_upper(TRY(rows.text(1))), TRY(rows.integer(2)) != 0,
                       TRY(rows.optional_text(3)), TRY(rows.integer(4)) != 0});
  }
  return columns;
}

// Leaves out SQLite's own tables, such as sqlite_sequence. The names are gathered into a list, so
// no query on the schema stays open while a caller changes the tables.
Result<std::vector<std::string>> tables_of(sql::Connection& connection) {
  std::vector<std::string> tables;
  sql::Statement rows = TRY(
      connection.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"));
  while (TRY(rows.step())) tables.push_back(TRY(rows.text(0)));
  return tables;
}

/// Runs `write` on `to` once for each row `select` gives on `from`, with the row's values as its parameters.
Result<> copy_rows(sql::Connection& from, sql::Connection& to, const std::string& select,
                   const std::string& write) {
  // The statements are prepared through the C interface so that values can pass from one to the
  // other as they are. No transaction is opened here: after a failure part way, the rows already
  // written stay until the caller undoes them.
  sqlite3_stmt* read = nullptr;
  if (sqlite3_prepare_v2(from.raw(), select.c_str(), -1, &read, nullptr) != SQLITE_OK)
    return fail(AppError::database(from.error_text()));
  Rollback finalize_read([&] { sqlite3_finalize(read); });
  sqlite3_stmt* put = nullptr;
  if (sqlite3_prepare_v2(to.raw(), write.c_str(), -1, &put, nullptr) != SQLITE_OK)
    return fail(AppError::database(to.error_text()));
  Rollback finalize_put([&] { sqlite3_finalize(put); });
  while (true) {
    const int code = sqlite3_step(read);
    if (code == SQLITE_DONE) return {};
    if (code != SQLITE_ROW) return fail(AppError::database(from.error_text()));
    // Column i of the select becomes parameter ?(i+1), so the select's column order must follow
    // the numbering in `write`. Binding the value itself keeps its storage class: an integer stays
    // an integer and a blob a blob.
    for (int i = 0; i < sqlite3_column_count(read); ++i)
      sqlite3_bind_value(put, i + 1, sqlite3_column_value(read, i));
    if (sqlite3_step(put) != SQLITE_DONE) return fail(AppError::database(to.error_text()));
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // row depends on this.
    sqlite3_reset(put);
    sqlite3_clear_bindings(put);
  }
}

// A column the ownership table does not name counts as the machine's too, so an unfamiliar column
// in the data cannot bring its value along. A table that is wholly unnamed is therefore handled as
// a machine table.
bool is_machine(std::string_view table, std::string_view column) {
  const auto entry = column_entry(table, column);
  return !entry || entry->owner == DataOwner::Machine;
}

/// The storage classes the store reads a column of this declared type as.
std::string_view readable_classes(std::string_view type) {
  // Looks for parts of the declared type, which columns_of has put in upper case: "BIGINT" and
  // "BOOLEAN" both give 'integer'. The empty result for other types tells the caller to leave the
  // column unchecked.
  if (type.find("INT") != std::string_view::npos || type.find("BOOL") != std::string_view::npos)
    return "'integer'";
  if (type.find("REAL") != std::string_view::npos) return "'integer', 'real'";
  if (type.find("TEXT") != std::string_view::npos) return "'text'";
  return {};
}

/// The column takes its default, or nothing, where `where` holds; the rows go where it can take neither.
Result<> take_out(sql::Connection& staging, std::string_view table, const ColumnInfo& column,
                  std::string_view where) {
  const std::string name = quote_identifier(table);
  // A key cannot be reset, since it identifies its row, and a required column without a default
  // has nothing to fall back on; in both cases the whole row goes. `where` enters the SQL
  // verbatim, so callers must quote the names in it.
  if (column.key || (column.not_null && !column.default_value))
    return staging.execute_batch(fmt::format("DELETE FROM {} WHERE {}", name, where));
  // The default is the schema's own expression.
  return staging.execute_batch(fmt::format("UPDATE {} SET {} = {} WHERE {}", name,
                                           quote_identifier(column.name),
                                           column.default_value.value_or("NULL"), where));
}

// A missing table, a missing key and a stored NULL all come back as nothing, so callers cannot
// tell them apart.
Result<std::optional<std::string>> setting_of(sql::Connection& connection, std::string_view key) {
  if (!TRY(table_exists(connection, "settings"))) return std::nullopt;
  return TRY(connection.query_text("SELECT value FROM settings WHERE key = ?1", key)).value_or(std::nullopt);
}

// No value means the row is deleted, not stored as NULL. Copying a setting that is absent on one
// side thus makes it absent on the other.
Result<> put_setting(sql::Connection& connection, std::string_view key,
                     const std::optional<std::string>& value) {
  if (!value) {
    TRY(connection.execute("DELETE FROM settings WHERE key = ?1", key));
    return {};
  }
  TRY(connection.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key, *value));
  return {};
}

// Missing text, text that does not parse and JSON that is not an object all become an empty
// object, so lookups in it simply find nothing.
JsonObject object_of(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = parse_json(*text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

// The table's pattern "common_config_*" accepts any ending, so this checks that the ending is the
// id of a tool that has a common snippet.
bool is_tool_snippet(std::string_view key) {
  return std::ranges::any_of(all_tool_traits(), [&](const ToolTraits& tool) {
    return tool.common_snippet != CommonSnippet::None &&
           key == fmt::format("common_config_{}", app_id(tool.app));
  });
}

/// What of a provider's `meta` routes a request or runs code: its members the table does not mark the user's.
Json routing_meta(const Json* meta) {
  JsonObject kept;
  if (meta && meta->is_object()) {
    for (const auto& member : meta->as_object()) {
      const auto entry = meta_member_entry(member.key());
      // Members the table does not know are kept as well, so a difference in an unknown member
      // makes two records compare as different.
      if (!entry || entry->owner != DataOwner::User) kept[member.key()] = member.value();
    }
  }
  return kept;
}

/// What of a universal provider routes its key.
Json routing_of_record(const Json& record) {
  const JsonView view(record);
  // A missing member is written as null, so that absent and null compare equal. Members left out
  // here, such as the name, may differ without the record being held.
  return JsonObject{{"baseUrl", view["baseUrl"].get() ? *view["baseUrl"].get() : Json()},
                    {"apiKey", view["apiKey"].get() ? *view["apiKey"].get() : Json()},
                    {"providerType", view["providerType"].get() ? *view["providerType"].get() : Json()},
                    {"meta", routing_meta(view["meta"].get())}};
}

/// The first tool a universal provider is on, by which the review names it.
std::string first_app(const Json& record) {
  for (const ToolTraits& tool : all_tool_traits()) {
    if (JsonView(record)["apps"][app_id(tool.app)].boolean() == true) return std::string(app_id(tool.app));
  }
  // A record that is on for no tool is still filed under the first one, so its item has an app to
  // be listed by.
  return std::string(app_id(all_tool_traits().front().app));
}

// Compares whole JSON values, so objects count as duplicates when all their members are equal.
void add_unique(JsonArray& list, const Json& value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

}  // namespace

// Blank lines are skipped and do not count towards the three: "\n A\n\nB\nC\nD" gives "A\nB\nC".
// Text with no other lines gives an empty string.
std::string first_lines_of(std::string_view content) {
  std::vector<std::string_view> lines;
  for (const std::string_view line : split(content, "\n")) {
    if (trim(line).empty()) continue;
    lines.push_back(trim(line));
    if (lines.size() == 3) break;
  }
  return join(lines, "\n");
}

// SQLite lets a column hold a value of another class than the declared one: 5.5 or 'abc' can sit
// in an INTEGER column. Such values are taken out here, because the store would read the column as
// its declared type.
Result<> read_columns_as_the_store_does(sql::Connection& staging) {
  for (const std::string& table : TRY(tables_of(staging))) {
    for (const ColumnInfo& column : TRY(columns_of(staging, table))) {
      const std::string_view classes = readable_classes(column.type);
      if (classes.empty()) continue;
      const std::string name = quote_identifier(column.name);
      // NULL has a storage class of its own and would fail the class test, so it is excepted
      // first; a missing value is not a wrong one.
      TRY(take_out(staging, table, column,
                   fmt::format("{0} IS NOT NULL AND typeof({0}) NOT IN ({1})", name, classes)));
    }
  }
  // A provider's place in its list is read as a count.
  if (TRY(table_exists(staging, "providers")))
    TRY(staging.execute_batch("UPDATE providers SET sort_index = NULL WHERE sort_index < 0"));
  return {};
}

// Makes the machine-owned parts of staging match live. A table whose columns are all the machine's
// is emptied and refilled from live; in a mixed table the data's rows stay, and their machine
// columns are reset and then filled from the live rows with the same key.
Result<> keep_machine_columns(sql::Connection& live, sql::Connection& staging) {
  for (const std::string& table : TRY(tables_of(staging))) {
    const std::vector<ColumnInfo> columns = TRY(columns_of(staging, table));
    const bool whole =
        std::ranges::all_of(columns, [&](const ColumnInfo& c) { return is_machine(table, c.name); });
    const bool here = TRY(table_exists(live, table));
    const std::string name = quote_identifier(table);
    if (whole) {
      // The data's rows go even when live has no such table, which leaves the table empty.
      TRY(staging.execute_batch(fmt::format("DELETE FROM {}", name)));
      if (!here) continue;
      const std::vector<std::string> theirs = TRY(table_column_names(live, table));
      std::vector<std::string> shared;
      std::vector<std::string> places;
      for (const ColumnInfo& column : columns) {
        // The two databases may differ in schema, so just the columns both have are copied; the
        // rest take their defaults on insert.
        if (std::ranges::find(theirs, column.name) == theirs.end()) continue;
        shared.push_back(quote_identifier(column.name));
        places.push_back(fmt::format("?{}", places.size() + 1));
      }
      if (shared.empty()) continue;
      TRY(copy_rows(live, staging, fmt::format("SELECT {} FROM {}", join(shared, ", "), name),
                    fmt::format("INSERT OR REPLACE INTO {} ({}) VALUES ({})", name, join(shared, ", "),
                                join(places, ", "))));
      continue;
    }
    std::vector<std::string> keys;
    for (const ColumnInfo& column : columns) {
      if (column.key) keys.push_back(column.name);
    }
    for (const ColumnInfo& column : columns) {
      // Key columns are left alone even if the machine owns them, because the rows are matched by
      // them below.
      if (column.key || !is_machine(table, column.name)) continue;
      // A row new to this machine: what a row made here starts with (a column that must hold a value and
      // has no default keeps the data's, which the rows of this machine then replace).
      if (column.default_value || !column.not_null) TRY(take_out(staging, table, column, "1"));
      // Without a key there is nothing to match rows by, and without the live column nothing to
      // copy, so the reset value stands.
      if (!here || keys.empty() || !TRY(has_column(live, table, column.name))) continue;
      std::vector<std::string> selected{quote_identifier(column.name)};
      std::vector<std::string> matched;
      for (const std::string& key : keys) {
        selected.push_back(quote_identifier(key));
        // ?1 is the new value, so the keys start at ?2. With the keys id and app_type, the select
        // gives (column, id, app_type) and the update reads SET column = ?1 WHERE id = ?2 AND
        // app_type = ?3.
        matched.push_back(fmt::format("{} = ?{}", quote_identifier(key), matched.size() + 2));
      }
      // This is an update and not an insert: a live row whose key the data lacks changes nothing
      // and is not added to staging.
      TRY(copy_rows(live, staging, fmt::format("SELECT {} FROM {}", join(selected, ", "), name),
                    fmt::format("UPDATE {} SET {} = ?1 WHERE {}", name, quote_identifier(column.name),
                                join(matched, " AND "))));
    }
  }
  return {};
}

// Lists the providers the data has in the failover queue and live does not. It changes nothing in
// staging; the flag itself is replaced by keep_machine_columns, after which the data's choice
// could no longer be read.
Result<> list_queued_providers(sql::Connection& live, sql::Connection& staging, JsonArray& listed) {
  if (!TRY(table_exists(staging, "providers"))) return {};
  const bool here = TRY(table_exists(live, "providers"));
  sql::Statement rows = TRY(staging.prepare(
      "SELECT id, app_type FROM providers WHERE in_failover_queue = 1 ORDER BY app_type, id"));
  while (TRY(rows.step())) {
    const std::string id = TRY(rows.text(0));
    const std::string app = TRY(rows.text(1));
    // Already queued on this machine, the provider leaves nothing to decide. The match needs both
    // id and app, as the same id may exist under several apps.
    if (here &&
        TRY(live.query_integer(
            "SELECT COUNT(*) FROM providers WHERE id = ?1 AND app_type = ?2 AND in_failover_queue = 1", id,
            app)) > 0)
      continue;
    listed.emplace_back(JsonObject{{"app", app},
                                   {"provider", id},
                                   {"kind", kQueueKind},
                                   {"name", "in_failover_queue"},
                                   {"path", JsonArray{Json("in_failover_queue")}},
                                   {"reach", "failover"},
                                   {"value", true}});
  }
  return {};
}

// Works in three steps: machine keys are dropped from staging, unknown keys are swapped for the
// live value and listed, and the live machine keys are copied in at the end. Judged keys that a
// more specific function handles pass through unchanged.
Result<> judge_settings_keys(sql::Connection& live, sql::Connection& staging, JsonArray& listed) {
  if (!TRY(table_exists(staging, "settings"))) return {};
  // The rows are read out in full and the query is closed before the loop below writes to the same
  // table.
  std::vector<std::pair<std::string, std::optional<std::string>>> theirs;
  {
    sql::Statement rows = TRY(staging.prepare("SELECT key, value FROM settings"));
    while (TRY(rows.step())) theirs.emplace_back(TRY(rows.text(0)), TRY(rows.optional_text(1)));
  }
  for (const auto& [key, value] : theirs) {
    const auto entry = setting_entry(key);
    if (entry && entry->owner == DataOwner::Machine) {
      // Dropped here as well as copied later: a machine key that live lacks would otherwise keep
      // the data's value, since the last loop just visits keys that live has.
      TRY(put_setting(staging, key, std::nullopt));
      continue;
    }
    // Goes on to the next key for the user's own and for judged ones such as universal_providers.
    // "common_config_x", where x is no tool's id, matches the snippet pattern but fails
    // is_tool_snippet, and so is held like an unnamed key.
    if (entry && (entry->owner == DataOwner::User || entry->judge != "snippet" || is_tool_snippet(key)))
      continue;
    // Not named: this machine's value stays until the user takes the data's in.
    const std::optional<std::string> own = TRY(setting_of(live, key));
    // Equal values need no decision. This also covers a NULL in the data for a key that live
    // lacks.
    if (own == value) continue;
    TRY(put_setting(staging, key, own));
    JsonObject item{{"app", Json()},
                    {"provider", Json()},
                    {"kind", kSettingKind},
                    {"name", key},
                    {"path", JsonArray{Json(key)}},
                    {"reach", "unknown"},
                    {"value", value ? Json(*value) : Json()}};
    // Tells that staging now holds this machine's own value; without the mark, the key was simply
    // left out.
    if (own) item["keptOwn"] = true;
    listed.emplace_back(std::move(item));
  }
  if (!TRY(table_exists(live, "settings"))) return {};
  sql::Statement rows = TRY(live.prepare("SELECT key, value FROM settings"));
  while (TRY(rows.step())) {
    const std::string key = TRY(rows.text(0));
    const auto entry = setting_entry(key);
    if (!entry || entry->owner != DataOwner::Machine) continue;
    TRY(put_setting(staging, key, TRY(rows.optional_text(1))));
  }
  return {};
}

// Splits each provider's `meta` by member: the user's members and those equal to live stay, the
// others are listed and replaced by the live value or left out. Staging must have a providers
// table, as the query fails without one.
Result<> hold_provider_meta(sql::Connection& live, sql::Connection& staging, JsonArray& listed) {
  struct Changed {
    std::string id, app, meta;
  };
  // The new texts are collected and written after the query on the same table has been closed.
  std::vector<Changed> changed;
  const bool live_providers = TRY(table_exists(live, "providers"));
  {
    sql::Statement rows = TRY(staging.prepare("SELECT id, app_type, meta FROM providers"));
    while (TRY(rows.step())) {
      const std::string id = TRY(rows.text(0));
      const std::string app = TRY(rows.text(1));
      const std::string text = TRY(rows.text(2));
      auto parsed = parse_json(text);
      std::optional<std::string> own_text;
      if (live_providers) {
        own_text = TRY(live.query_text("SELECT meta FROM providers WHERE id = ?1 AND app_type = ?2", id, app))
                       .value_or(std::nullopt);
      }
      // Unreadable, it reads as no options at all: nothing of it is taken in.
      if (!parsed || !parsed->is_object()) {
        // Live text goes in its place, or an empty object where there is none. Nothing is listed,
        // since there are no members to offer.
        if (own_text != text) changed.push_back({id, app, own_text.value_or("{}")});
        continue;
      }
      const JsonObject own = object_of(own_text);
      JsonObject kept;
      bool held = false;
      for (const auto& member : parsed->as_object()) {
        const std::string_view name = member.key();
        const auto entry = meta_member_entry(name);
        const Json* mine = own.if_contains(name);
        // Take data with costMultiplier 2 and script X, where live has script Y. costMultiplier is
        // the user's and stays; X differs from Y, so it is listed, and staging ends with
        // costMultiplier 2 and script Y.
        if ((entry && entry->owner == DataOwner::User) || (mine && *mine == member.value())) {
          kept[name] = member.value();
          continue;
        }
        held = true;
        JsonObject item{{"app", app},
                        {"provider", id},
                        {"kind", kMetaKind},
                        {"name", name},
                        {"path", JsonArray{Json(name)}},
                        {"reach", entry ? entry->reach : std::string_view("unknown")},
                        {"value", member.value()}};
        if (mine) {
          kept[name] = *mine;
          item["keptOwn"] = true;
        }
        listed.emplace_back(std::move(item));
      }
      // A `meta` with nothing held keeps its text exactly as it came instead of being written out
      // again.
      if (held) changed.push_back({id, app, write_json(kept)});
    }
  }
  for (const Changed& row : changed) {
    TRY(staging.execute("UPDATE providers SET meta = ?1 WHERE id = ?2 AND app_type = ?3", row.meta, row.id,
                        row.app));
  }
  return {};
}

// The records live in one settings value, keyed by id, so they are sorted here one by one and the
// value is written back as a whole.
Result<> hold_universal_providers(sql::Connection& live, sql::Connection& staging, JsonArray& listed) {
  const std::optional<std::string> text = TRY(setting_of(staging, kUniversalKey));
  if (!text) return {};
  const std::optional<std::string> own_text = TRY(setting_of(live, kUniversalKey));
  const JsonObject own = object_of(own_text);
  auto theirs = parse_json(*text);
  if (!theirs || !theirs->is_object()) {
    log::warn("[Import] the data's universal providers cannot be read; this machine's stay");
    // With no live value either, this deletes the key from staging.
    return put_setting(staging, kUniversalKey, own_text);
  }
  JsonObject kept;
  bool held = false;
  for (const auto& member : theirs->as_object()) {
    const std::string_view id = member.key();
    const Json* mine = own.if_contains(id);
    const auto record = from_json<UniversalProvider>(member.value());
    // The data's record passes when it can be read, its id agrees with its key, and live has a
    // record that routes alike; a changed name alone gets through. A record new to this machine is
    // held, as there is nothing to compare it with.
    if (record && record->id == id && mine && routing_of_record(*mine) == routing_of_record(member.value())) {
      kept[id] = member.value();
      continue;
    }
    held = true;
    // A record that cannot be read is listed too, under its key in place of a name.
    JsonObject item{{"app", first_app(member.value())}, {"provider", Json()},
                    {"kind", kUniversalKind},           {"name", record ? record->name : std::string(id)},
                    {"path", JsonArray{Json(id)}},      {"reach", "address"},
                    {"value", member.value()}};
    if (mine) {
      kept[id] = *mine;
      item["keptOwn"] = true;
    }
    listed.emplace_back(std::move(item));
  }
  if (!held) return {};
  return put_setting(staging, kUniversalKey, write_json(kept));
}

// The record must parse and carry the same id as the key it is stored under. put_back_data_item
// asks this before it writes, because all records share one value.
bool universal_record_readable(std::string_view id, const Json& record) {
  const auto read = from_json<UniversalProvider>(record);
  return read && read->id == id;
}

// Takes out of the data's profiles each server or prompt that applying the profile would newly
// turn on here, and notes on the held item which profile and tool named it.
// put_back_profile_members uses those notes to restore the names.
Result<> hold_profile_members(sql::Connection& live, sql::Connection& staging, JsonArray& servers,
                              JsonArray& prompts) {
  if (!TRY(table_exists(staging, "profiles"))) return {};
  // Both tables have to be there; with one missing, the live side counts as having no servers and
  // no enabled prompts.
  const bool live_library = TRY(table_exists(live, "mcp_servers")) && TRY(table_exists(live, "prompts"));
  OrderedMap<McpServer> theirs_servers;
  OrderedMap<McpServer> own_servers;
  if (TRY(table_exists(staging, "mcp_servers"))) theirs_servers = TRY(read_mcp_servers(staging));
  if (live_library) own_servers = TRY(read_mcp_servers(live));
  // A profile turns on what it names when it is applied: a server that runs code, named for a tool this
  // machine does not have it on for, is the data turning it on there, as the data's own flag would be.
  const auto held_server = [&](const std::string& id, AppType app) -> Result<Json*> {
    // Gives the held item the profile's name has to wait for, or null when the profile may keep
    // it. The pointer leads into `servers`, so it must be used before another item is appended,
    // which can move the array.
    for (Json& server : servers) {
      if (JsonView(server)["id"].text() != id) continue;
      // One the data changed stays this machine's as it is: a profile turns it on only where it is on here.
      if (JsonView(server)["server"].get()) {
        const McpServer* mine = own_servers.find(id);
        return mine && mine->apps.get(app) ? nullptr : &server;
      }
      JsonArray* apps = find_array(server, "apps");
      if (!apps) return nullptr;
      // The item was held for other tools, so this tool is added to its list, unless this machine
      // already has the same server definition on for it.
      if (std::ranges::find(*apps, Json(app_id(app))) == apps->end()) {
        const McpServer* mine = own_servers.find(id);
        const McpServer* data = theirs_servers.find(id);
        if (mine && data && mine->server == data->server && mine->apps.get(app)) return nullptr;
        apps->emplace_back(app_id(app));
      }
      return &server;
    }
    // A name the data has no server for, or a server with nothing marked as running code, is not
    // held.
    const McpServer* data = theirs_servers.find(id);
    if (!data) return nullptr;
    const std::vector<McpCodeMark> marks = mcp_server_code_marks(id, data->server);
    if (marks.empty()) return nullptr;
    const McpServer* mine = own_servers.find(id);
    if (mine && mine->server == data->server && mine->apps.get(app)) return nullptr;
    JsonArray runs;
    for (const McpCodeMark& mark : marks)
      runs.emplace_back(JsonObject{{"kind", mark.kind}, {"name", mark.name}, {"value", mark.value}});
    // This item has no "server" member, so a later profile naming the same server takes the "apps"
    // path above and extends the item instead of adding a second.
    servers.emplace_back(
        JsonObject{{"id", id}, {"apps", JsonArray{Json(app_id(app))}}, {"runsCode", std::move(runs)}});
    return &servers.back();
  };
  // A prompt named for a tool is that tool's enabled one once applied: held as one the data turns on is,
  // unless it is this machine's enabled one as it is here.
  const auto held_prompt = [&](const std::string& id, AppType app) -> Result<Json*> {
    for (Json& held : prompts) {
      if (JsonView(held)["app"].text() == app_id(app) && JsonView(held)["id"].text() == id) return &held;
    }
    sql::Statement rows =
        TRY(staging.prepare("SELECT name, content, description, created_at, updated_at FROM prompts WHERE id "
                            "= ?1 AND app_type = ?2"));
    rows.bind_all(id, app_id(app));
    if (!TRY(rows.step())) return nullptr;
    Prompt prompt;
    prompt.id = id;
    prompt.name = TRY(rows.text(0));
    prompt.content = TRY(rows.text(1));
    prompt.description = TRY(rows.optional_text(2));
    // The row's own flag is not read: the prompt is stored as it would be once the profile had
    // been applied.
    prompt.enabled = true;
    prompt.created_at = TRY(rows.optional_integer(3));
    prompt.updated_at = TRY(rows.optional_integer(4));
    // The content is compared as well, so a prompt that is enabled here under the same id but with
    // other text is still held.
    if (live_library &&
        TRY(live.query_integer(
            "SELECT COUNT(*) FROM prompts WHERE id = ?1 AND app_type = ?2 AND enabled = 1 AND content = ?3",
            id, app_id(app), prompt.content)) > 0)
      return nullptr;
    prompts.emplace_back(JsonObject{{"app", app_id(app)},
                                    {"id", id},
                                    {"name", prompt.name},
                                    {"firstLines", first_lines_of(prompt.content)},
                                    {"prompt", to_json(prompt)}});
    return &prompts.back();
  };
  // Adds the profile and tool to the item's "profiles" list, creating it at first use. The same
  // pair is noted once, even if a profile names the server twice.
  const auto note = [](Json& held, const std::string& profile, const std::string& scope) {
    JsonObject& noted = held.as_object();
    if (!noted["profiles"].is_array()) noted["profiles"] = JsonArray{};
    add_unique(noted["profiles"].as_array(), JsonObject{{"id", profile}, {"scope", scope}});
  };
  std::vector<std::pair<std::string, std::string>> changed;
  {
    sql::Statement rows = TRY(staging.prepare("SELECT id, payload FROM profiles"));
    while (TRY(rows.step())) {
      const std::string id = TRY(rows.text(0));
      auto payload = parse_json(TRY(rows.text(1)));
      // A payload that cannot be read as an object is left as it is.
      if (!payload || !payload->is_object()) continue;
      bool taken = false;
      if (JsonObject* mcp = find_object(*payload, "mcp")) {
        for (auto& named : *mcp) {
          const std::string scope(named.key());
          const auto app = parse_app_type(scope);
          Json& listed = named.value();
          // Entries for an unknown tool, for one without MCP support here, or of another shape
          // than a list stay untouched.
          if (!app || !mcp_app_keys().holds(*app) || !listed.is_array()) continue;
          JsonArray kept;
          // The list is rebuilt without the held names; the other entries, including any that are
          // not strings, keep their order.
          for (const Json& server : listed.as_array()) {
            Json* held =
                server.is_string() ? TRY(held_server(std::string(server.as_string()), *app)) : nullptr;
            if (!held) {
              kept.push_back(server);
              continue;
            }
            taken = true;
            note(*held, id, scope);
          }
          listed = std::move(kept);
        }
      }
      if (JsonObject* chosen = find_object(*payload, "prompts")) {
        for (auto& named : *chosen) {
          const std::string scope(named.key());
          const auto app = parse_app_type(scope);
          Json& prompt = named.value();
          if (!app || !prompt.is_string()) continue;
          Json* held = TRY(held_prompt(std::string(prompt.as_string()), *app));
          if (!held) continue;
          // Set to null and not erased, because the object is being walked at this moment and
          // erasing would upset the loop.
          prompt = Json();
          taken = true;
          note(*held, id, scope);
        }
      }
      if (taken) changed.emplace_back(id, write_json(*payload));
    }
  }
  // Written once the query on profiles has been closed, and just for those that lost a name.
  for (const auto& [id, payload] : changed)
    TRY(staging.execute("UPDATE profiles SET payload = ?1 WHERE id = ?2", payload, id));
  return {};
}

// Writes one listed item into live. True means the item's kind belongs here, even when nothing
// could be written; false leaves it for the caller to handle otherwise.
Result<bool> put_back_data_item(sql::Connection& live, const Json& item) {
  const JsonView entry(item);
  const std::string_view kind = entry["kind"].text();
  const Json* value = entry["value"].get();
  const JsonArray* path = entry["path"].array();
  if (!value || !path || path->size() != 1 || !path->front().is_string()) {
    // A malformed item of one of these kinds still counts as handled, so it is dropped without a
    // write.
    return kind == kMetaKind || kind == kUniversalKind || kind == kSettingKind || kind == kQueueKind;
  }
  const std::string name(path->front().as_string());
  if (kind == kSettingKind) {
    // A value that is not a string, such as the null listed for a stored NULL, deletes the key.
    TRY(put_setting(live, name,
                    value->is_string() ? std::optional(std::string(value->as_string())) : std::nullopt));
    return true;
  }
  if (kind == kUniversalKind) {
    // One the store cannot read would make every record unreadable: it stays out, and the caller tells.
    if (!universal_record_readable(name, *value)) {
      log::warn("[Import] the data's universal provider {} cannot be read; it is left out", name);
      return true;
    }
    // The live records are read again at this point, so the accepted one joins or replaces among
    // those there now and the others stay.
    JsonObject records = object_of(TRY(setting_of(live, kUniversalKey)));
    records[name] = *value;
    TRY(put_setting(live, kUniversalKey, write_json(records)));
    return true;
  }
  const std::string_view id = entry["provider"].text();
  const std::string_view app = entry["app"].text();
  if (kind == kQueueKind) {
    // If the provider is gone by now, no row matches and the item still counts as handled.
    TRY(live.execute("UPDATE providers SET in_failover_queue = 1 WHERE id = ?1 AND app_type = ?2", id, app));
    return true;
  }
  if (kind != kMetaKind) return false;
  const auto text =
      TRY(live.query_text("SELECT meta FROM providers WHERE id = ?1 AND app_type = ?2", id, app));
  // Without the provider, or with a NULL `meta`, there is nothing to add the member to.
  if (!text || !*text) return true;
  JsonObject meta = object_of(*text);
  meta[name] = *value;
  TRY(live.execute("UPDATE providers SET meta = ?1 WHERE id = ?2 AND app_type = ?3", write_json(meta), id,
                   app));
  return true;
}

// Undoes what hold_profile_members took out, for one accepted item. `list` names the payload
// member to fill: "prompts" holds one id per tool, any other list an array of ids.
Result<> put_back_profile_members(sql::Connection& live, const Json& item, std::string_view list) {
  const JsonArray* profiles = JsonView(item)["profiles"].array();
  if (!profiles) return {};
  const std::string member(JsonView(item)["id"].text());
  for (const Json& noted : *profiles) {
    const std::string_view id = JsonView(noted)["id"].text();
    const std::string scope(JsonView(noted)["scope"].text());
    const auto text = TRY(live.query_text("SELECT payload FROM profiles WHERE id = ?1", id));
    // A profile that no longer exists is passed over, and the remaining ones are still served.
    if (!text || !*text) continue;
    auto payload = parse_json(**text);
    if (!payload || !payload->is_object()) continue;
    JsonObject& object = payload->as_object();
    if (!object[list].is_object()) object[list] = JsonObject{};
    Json& slot = object[list].as_object()[scope];
    if (list == "prompts") {
      // A tool has one prompt in a profile, so this replaces whatever the slot holds by now.
      slot = Json(member);
    } else {
      if (!slot.is_array()) slot = JsonArray{};
      // The id goes to the end, not to its former place, and is not added twice: with "a" in the
      // list, "b" gives "a", "b", and a second run changes nothing.
      add_unique(slot.as_array(), Json(member));
    }
    TRY(live.execute("UPDATE profiles SET payload = ?1 WHERE id = ?2", write_json(*payload), id));
  }
  return {};
}

}  // namespace quilvane
