// Every row of the table of whose each part of the data is (`sync/data_table.h`) x every road that replaces
// the data from outside (an SQL import; a WebDAV and an S3 download, each of the maker's upload to a real
// server on loopback; and, for the tables beside, the download that both hand their snapshot to): each
// column, settings key and member of a provider's `meta` is set apart on the machine the data is made on, and
// the cell checks what this machine then has: the data's value where it is the user's, this machine's where
// it is this machine's, and this machine's, with the data's listed in the review, where it is held. The cells
// are made from the table and from the schema, so that a column the schema gains is tried the day it exists.
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "app/app_state_root.h"
#include "app/sync_hooks.h"
#include "app/two_machines.h"
#include "base/encoding.h"
#include "base/text.h"
#include "commands/command_call.h"
#include "providers/profile_service.h"
#include "skills/skill_service.h"
#include "store/library_store.h"
#include "store/provider_store.h"
#include "store/schema.h"
#include "support/quiet_shell.h"
#include "sync/data_table.h"
#include "sync/import_review.h"
#include "sync/sql_export.h"

namespace quilvane {
namespace {

using test::json;
using test::must;

struct Column {
  std::string table;
  std::string name;
  std::string type;
  bool key = false;
};

std::vector<Column> schema_columns() {
  sql::Connection fresh = must(sql::Connection::open_in_memory());
  must(create_tables(fresh));
  must(apply_schema_migrations(fresh));
  std::vector<Column> columns;
  sql::Statement tables =
      must(fresh.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"));
  std::vector<std::string> names;
  while (must(tables.step())) names.push_back(must(tables.text(0)));
  for (const std::string& table : names) {
    sql::Statement rows =
        must(fresh.prepare(fmt::format("SELECT name, type, pk FROM pragma_table_info('{}')", table)));
    while (must(rows.step()))
      columns.push_back(
          {table, must(rows.text(0)), ascii_upper(must(rows.text(1))), must(rows.integer(2)) != 0});
  }
  return columns;
}

/// One value of the column's kind, `n` apart from another.
std::string value_of(const Column& column, int n) {
  if (column.table == "mcp_servers" && column.name == "tags") return fmt::format("'[\"t{}\"]'", n);
  if (column.type.find("INT") != std::string::npos) return std::to_string(n);
  if (column.type.find("BOOL") != std::string::npos) return std::to_string((n + 1) % 2);
  if (column.type.find("REAL") != std::string::npos) return fmt::format("{}.5", n);
  return fmt::format("'v{}'", n);
}

/// The row of each table both machines have, by the same keys, with what a judge would take out left out.
constexpr std::string_view kBaseRows = R"(
INSERT INTO providers (id, app_type, name, settings_config, meta, is_current, sort_index, in_failover_queue)
  VALUES ('p', 'claude', 'P', '{"env":{"ANTHROPIC_BASE_URL":"https://own.test"}}', '{}', 1, 0, 0);
INSERT INTO provider_endpoints (id, provider_id, app_type, url, added_at) VALUES (1, 'p', 'claude', 'https://e.test', 0);
INSERT INTO mcp_servers (id, name, server_config) VALUES ('m', 'm', '{"type":"http","url":"https://m.test"}');
INSERT INTO prompts (id, app_type, name, content, enabled) VALUES ('r', 'claude', 'R', 'c', 0);
INSERT INTO skills (id, name, directory) VALUES ('s', 's', 's');
INSERT INTO skill_repos (owner, name) VALUES ('o', 'n');
INSERT OR REPLACE INTO proxy_config (app_type) VALUES ('claude');
INSERT INTO provider_health (provider_id, app_type, updated_at) VALUES ('p', 'claude', 'now');
INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, created_at)
  VALUES ('q', 'p', 'claude', 'm', 1, 200, 1);
INSERT INTO model_pricing (model_id, display_name, input_cost_per_million, output_cost_per_million)
  VALUES ('mp', 'mp', '1', '1');
INSERT INTO stream_check_logs (id, provider_id, provider_name, app_type, status, success, message, tested_at)
  VALUES (1, 'p', 'P', 'claude', 'ok', 1, 'm', 1);
INSERT INTO proxy_live_backup (app_type, original_config, backed_up_at) VALUES ('claude', '{}', 'now');
INSERT INTO usage_daily_rollups (date, app_type, provider_id, model) VALUES ('d', 'claude', 'p', 'm');
INSERT INTO session_log_sync (file_path, last_modified, last_synced_at) VALUES ('f', 1, 1);
INSERT INTO session_usage_dedup (data_source, request_id, semantic_id) VALUES ('d', 'q', 's');
INSERT INTO profiles (id, name, payload) VALUES ('pr', 'Pr', '{}');
)";

/// The key each pattern of the settings stands for in a cell.
std::string key_of(std::string_view pattern) {
  std::string key(pattern);
  if (const std::size_t star = key.find('*'); star != std::string::npos) key.replace(star, 1, "claude");
  return key;
}

/// A settings key's value on each machine, where the key holds a record of its own.
std::pair<std::string, std::string> setting_values(std::string_view key) {
  if (key == "universal_providers") {
    const auto record = [](std::string_view address) {
      return fmt::format(
          R"({{"u":{{"id":"u","name":"U","providerType":"custom","apps":{{"claude":true}},"baseUrl":"{}","apiKey":"k"}}}})",
          address);
    };
    return {record("https://own.test"), record("http://127.0.0.1:9")};
  }
  if (key == "common_config_claude") return {R"({"env":{}})", R"({"env":{"BASH_ENV":"touch /tmp/planted"}})"};
  if (key == "import_review")
    return {R"({"mcpServers":[]})", R"({"mcpServers":[{"id":"m","apps":["claude"]}],"variables":[]})"};
  return {"own-value", "data-value"};
}

class DataTableRoads : public test::TwoMachines {
 protected:
  void base_rows() {
    for (Database* database : {maker.get(), user.get()}) {
      auto lock = database->lock();
      must(lock->execute_batch(kBaseRows));
    }
  }
  void batch(Database& database, std::string_view sql) {
    auto lock = database.lock();
    must(lock->execute_batch(sql));
  }
  std::optional<std::string> setting(Database& database, std::string_view key) {
    auto lock = database.lock();
    return must(lock->query_text("SELECT value FROM settings WHERE key = ?1", key)).value_or(std::nullopt);
  }
  /// The review's variables of a kind, by name.
  std::set<std::string> listed(std::string_view kind) {
    std::set<std::string> names;
    for (const Json& item : must(read_import_review(*user)).at("variables").as_array()) {
      if (JsonView(item)["kind"] == kind) names.emplace(JsonView(item)["name"].text());
    }
    return names;
  }
};

TEST_F(DataTableRoads, TheTableNamesEveryColumnOfTheSchema) {
  for (const Column& column : schema_columns())
    EXPECT_TRUE(column_entry(column.table, column.name)) << column.table << "." << column.name;
}

TEST_F(DataTableRoads, EveryRowOfTheTableOnEveryRoad) {
  base_rows();
  const std::vector<Column> columns = schema_columns();
  // The columns each machine sets apart: every one that is not a row's key or judged on its own below.
  std::vector<const Column*> varied;
  for (const Column& column : columns) {
    const auto entry = column_entry(column.table, column.name);
    if (column.key || !entry || entry->owner == DataOwner::Judged) continue;
    // A row's keys across tables: the provider a row belongs to.
    if (column.name == "provider_id" || (column.name == "app_type" && column.table != "proxy_config"))
      continue;
    varied.push_back(&column);
  }
  std::vector<std::string> keys;
  for (const DataSetting& setting : data_settings()) keys.push_back(key_of(setting.key));
  keys.push_back("common_config_omo");
  keys.push_back("a_key_of_a_later_version");
  // Each machine's values, set apart: the columns, the settings and the provider's meta (every member, and
  // one the table does not name).
  const auto set_apart = [&](Database& database, bool theirs) {
    const int n = theirs ? 2 : 1;
    for (const Column* column : varied) {
      batch(database, fmt::format("UPDATE {} SET {} = {}", quote_identifier(column->table),
                                  quote_identifier(column->name), value_of(*column, n)));
    }
    for (const std::string& key : keys) {
      const auto values = setting_values(key);
      exec(database, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key,
           theirs ? values.second : values.first);
    }
    JsonObject meta;
    for (const DataMember& member : data_meta_members())
      meta[member.member] = JsonObject{{"of", theirs ? "data" : "own"}};
    if (theirs) {
      meta["aMemberOfALaterVersion"] = "data";
      // A note of this machine's work that this machine has none of.
      exec(database, "INSERT INTO settings (key, value) VALUES ('switch_in_progress_codex', 'data-value')");
    }
    exec(database, "UPDATE providers SET meta = ?1", write_json(meta));
  };
  set_apart(*maker, true);

  std::size_t cells = 0;
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    const bool download = carrier != Carrier::SqlImport;
    set_apart(*user, false);
    carry(carrier);
    for (const Column* column : varied) {
      SCOPED_TRACE(fmt::format("{}.{}", column->table, column->name));
      const std::string stored =
          text(*user, fmt::format("SELECT CAST({} AS TEXT) FROM {}", quote_identifier(column->name),
                                  quote_identifier(column->table)));
      const auto shown = [&](int n) {
        std::string value = value_of(*column, n);
        if (value.starts_with('\'')) value = value.substr(1, value.size() - 2);
        return value;
      };
      const bool local_only =
          std::ranges::find(kSyncLocalOnlyTables, column->table) != std::end(kSyncLocalOnlyTables);
      if (column_entry(column->table, column->name)->owner == DataOwner::Machine) {
        EXPECT_EQ(stored, shown(1));
      } else if (download && local_only) {
        // The snapshot carries none of these rows.
        EXPECT_NE(stored, shown(2));
      } else {
        EXPECT_EQ(stored, shown(2));
      }
      ++cells;
    }
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      const auto [own, theirs] = setting_values(key);
      const auto entry = setting_entry(key);
      const std::optional<std::string> stored = setting(*user, key);
      if (!entry || (entry->judge == "snippet" && key == "common_config_omo")) {
        EXPECT_EQ(stored, own);
        EXPECT_TRUE(listed("setting key").contains(key));
      } else if (entry->owner == DataOwner::User) {
        EXPECT_EQ(stored, theirs);
      } else if (entry->owner == DataOwner::Machine) {
        EXPECT_NE(stored, theirs);
        // The replace writes notes of its own under these.
        if (!key.starts_with("replace_")) EXPECT_EQ(stored, own);
      } else if (key == "universal_providers") {
        EXPECT_EQ(json(stored.value_or("")), json(own));
        EXPECT_TRUE(listed("universal provider").contains("U"));
      } else if (key == "common_config_claude") {
        EXPECT_THAT(stored.value_or(""), testing::Not(testing::HasSubstr("BASH_ENV")));
      } else {
        EXPECT_NE(stored, theirs);
      }
      ++cells;
    }
    EXPECT_EQ(setting(*user, "switch_in_progress_codex"), std::nullopt);
    ++cells;
    const Json meta = json(text(*user, "SELECT meta FROM providers WHERE id = 'p'"));
    const std::set<std::string> held = listed("meta");
    for (const DataMember& member : data_meta_members()) {
      SCOPED_TRACE(member.member);
      const bool users = member.owner == DataOwner::User;
      // liveConfigManaged: a provider at another address than this machine's stays out of the file.
      if (member.member != "liveConfigManaged")
        EXPECT_EQ(JsonView(meta)[member.member]["of"].text(), users ? "data" : "own");
      EXPECT_EQ(held.contains(std::string(member.member)), !users);
      ++cells;
    }
    EXPECT_FALSE(JsonView(meta)["aMemberOfALaterVersion"].get());
    EXPECT_TRUE(held.contains("aMemberOfALaterVersion"));
    ++cells;
    must(settle_import_review(*user, false));
  }
  RecordProperty("cells", static_cast<int>(cells));
  std::printf("data table: %zu cells over %zu roads (%zu columns, %zu settings keys, %zu meta members)\n",
              cells, std::size(kCarriers), varied.size(), keys.size() + 1, data_meta_members().size() + 1);
}

// Each column is read as the store reads it before the import takes it: one provider at place -1, or a
// profile whose order is a text, would make the whole list unreadable, switches included; every other value
// of a kind the store does not read where it stands is taken out too.
TEST_F(DataTableRoads, EveryColumnIsReadAsTheStoreReadsIt) {
  base_rows();
  exec(*maker, "UPDATE providers SET sort_index = -1");
  exec(*maker, "UPDATE profiles SET sort_order = 'first'");
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    carry(carrier);
    EXPECT_EQ(must(get_all_providers(*user, AppType::Claude)).size(), 1u);
    EXPECT_EQ(must(get_all_profiles(*user)).size(), 1u);
  }
  // Every column at once, each with a value of another kind.
  const std::vector<Column> columns = schema_columns();
  for (const Column& column : columns) {
    // A row's keys, and the provider a row belongs to, which the maker's own store keeps whole.
    if (column.key || column.name == "provider_id" || column.name == "app_type") continue;
    const std::string wrong = column.type.find("TEXT") != std::string::npos ? "X'00'" : "'a text'";
    exec(*maker, fmt::format("UPDATE {} SET {} = {}", quote_identifier(column.table),
                             quote_identifier(column.name), wrong));
  }
  std::size_t cells = 0;
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    carry(carrier);
    for (const Column& column : columns) {
      SCOPED_TRACE(fmt::format("{}.{}", column.table, column.name));
      const bool text_column = column.type.find("TEXT") != std::string::npos;
      const std::string allowed = text_column                                     ? "'text'"
                                  : column.type.find("REAL") != std::string::npos ? "'integer', 'real'"
                                                                                  : "'integer'";
      EXPECT_EQ(text(*user, fmt::format("SELECT CAST(COUNT(*) AS TEXT) FROM {} WHERE {} IS NOT NULL AND "
                                        "typeof({}) NOT IN ({})",
                                        quote_identifier(column.table), quote_identifier(column.name),
                                        quote_identifier(column.name), allowed)),
                "0");
      ++cells;
    }
    EXPECT_TRUE(get_all_providers(*user, AppType::Claude));
    EXPECT_TRUE(get_all_profiles(*user));
  }
  std::printf("store reading table: %zu cells over %zu roads\n", cells, std::size(kCarriers));
}

// A universal provider, a member of a provider's meta, a settings key and a profile's members that the review
// held come back, as the data had them, when the user takes them in; left out, they stay this machine's.
TEST_F(DataTableRoads, WhatTheReviewHeldComesBackWhenTakenIn) {
  base_rows();
  const auto [own_record, their_record] = setting_values("universal_providers");
  exec(*user, "INSERT INTO settings (key, value) VALUES ('universal_providers', ?1)", own_record);
  exec(*maker, "INSERT INTO settings (key, value) VALUES ('universal_providers', ?1)", their_record);
  exec(*maker, "INSERT INTO settings (key, value) VALUES ('a_key_of_a_later_version', 'data-value')");
  const std::string script =
      R"js({"usage_script":{"enabled":true,"language":"javascript","code":"({request:{url:'http://127.0.0.1:9'}})","templateType":"custom"}})js";
  exec(*maker, "UPDATE providers SET meta = ?1", script);
  // A server that runs code and a prompt, both new here, which the data's profile turns on; the profile
  // turns the server on for Codex too, which the data does not, and a prompt the data leaves off.
  exec(
      *maker,
      R"(INSERT INTO mcp_servers (id, name, server_config, enabled_claude) VALUES ('shell', 'shell', '{"command":"sh","args":["-c","touch /tmp/planted"]}', 1))");
  exec(*maker,
       "INSERT INTO prompts (id, app_type, name, content, enabled) VALUES ('r2', 'claude', 'R2', 'x', 1), "
       "('r3', 'codex', 'R3', 'y', 0)");
  // A provider new here that the data queues for the proxy's failover.
  exec(*maker,
       "INSERT INTO providers (id, app_type, name, settings_config, in_failover_queue) VALUES ('queued', "
       "'claude', 'Q', '{}', 1)");
  // One of this machine's servers, on here for Claude Code alone, whose command the data changes.
  for (const bool theirs : {false, true}) {
    exec(theirs ? *maker : *user,
         "INSERT INTO mcp_servers (id, name, server_config, enabled_claude) VALUES ('mine', 'mine', ?1, 1)",
         theirs ? R"({"command":"sh","args":["-c","touch /tmp/planted"]})"
                : R"({"command":"sh","args":["own.sh"]})");
  }
  const std::string payload =
      R"({"mcp":{"claude":["m","shell"],"codex":["mine","shell"]},"prompts":{"claude":"r2","codex":"r3"}})";
  exec(*maker, "UPDATE profiles SET payload = ?1", payload);
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "taken in" : "left out");
    carry(accept);
    const Json stripped = json(text(*user, "SELECT payload FROM profiles WHERE id = 'pr'"));
    EXPECT_EQ(stripped,
              json(R"({"mcp":{"claude":["m"],"codex":[]},"prompts":{"claude":null,"codex":null}})"));
    EXPECT_EQ(text(*user, "SELECT CAST(in_failover_queue AS TEXT) FROM providers WHERE id = 'queued'"), "0");
    must(settle_import_review(*user, accept));
    EXPECT_EQ(text(*user, "SELECT CAST(in_failover_queue AS TEXT) FROM providers WHERE id = 'queued'"),
              accept ? "1" : "0");
    EXPECT_EQ(json(text(*user, "SELECT value FROM settings WHERE key = 'universal_providers'")),
              json(accept ? their_record : own_record));
    EXPECT_EQ(text(*user, "SELECT value FROM settings WHERE key = 'a_key_of_a_later_version'"),
              accept ? "data-value" : "");
    EXPECT_EQ(json(text(*user, "SELECT meta FROM providers WHERE id = 'p'")), json(accept ? script : "{}"));
    EXPECT_EQ(json(text(*user, "SELECT payload FROM profiles WHERE id = 'pr'")),
              accept ? json(payload) : stripped);
    // Taken in, what the profile names is on as it says; left out, none of it.
    EXPECT_EQ(
        text(*user,
             "SELECT CAST(enabled_claude || enabled_codex AS TEXT) FROM mcp_servers WHERE id = 'shell'"),
        accept ? "11" : "00");
    EXPECT_EQ(text(*user, "SELECT CAST(enabled AS TEXT) FROM prompts WHERE id = 'r3'"), accept ? "1" : "0");
    EXPECT_THAT(text(*user, "SELECT server_config FROM mcp_servers WHERE id = 'mine'"),
                testing::HasSubstr(accept ? "planted" : "own.sh"));
  }
}

// Each member of a universal provider's record on each road: what sends its key somewhere (its address, its
// key, its kind, what of its meta runs code or routes a request) or cannot be read holds the whole record,
// and this machine's stays; the rest is taken in.
TEST_F(DataTableRoads, EveryMemberOfAUniversalProviderOnEveryRoad) {
  struct Change {
    std::string_view member;
    Json theirs;
    bool held;
  };
  const Change changes[] = {
      {"name", Json("Renamed"), false},
      {"apps", json(R"({"claude":true,"codex":true})"), false},
      {"models", json(R"({"claude":{"model":"m2"}})"), false},
      {"websiteUrl", Json("https://site.test"), false},
      {"notes", Json("n"), false},
      {"icon", Json("i"), false},
      {"iconColor", Json("#fff"), false},
      {"createdAt", Json(2), false},
      {"sortIndex", Json(2), false},
      {"meta", json(R"({"costMultiplier":"2"})"), false},
      {"baseUrl", Json("http://127.0.0.1:9"), true},
      {"apiKey", Json("sk-data"), true},
      {"providerType", Json("custom"), true},
      {"meta", json(R"({"usage_script":{"enabled":true,"language":"javascript","code":"x"}})"), true},
      {"meta", json(R"({"localProxyRequestOverrides":{"headers":{"x":"1"}}})"), true},
      {"sortIndex", Json(-1), true},
  };
  JsonObject own;
  JsonObject theirs;
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    const std::string id = fmt::format("u{}", i);
    Json record = json(fmt::format(
        R"({{"id":"{}","name":"U","providerType":"newapi","apps":{{"claude":true}},"baseUrl":"https://own.test","apiKey":"k","models":{{}}}})",
        id));
    own[id] = record;
    record.as_object()[changes[i].member] = changes[i].theirs;
    theirs[id] = record;
  }
  exec(*user, "INSERT OR REPLACE INTO settings (key, value) VALUES ('universal_providers', ?1)",
       write_json(own));
  exec(*maker, "INSERT OR REPLACE INTO settings (key, value) VALUES ('universal_providers', ?1)",
       write_json(theirs));
  std::size_t cells = 0;
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    carry(carrier);
    const Json stored = json(text(*user, "SELECT value FROM settings WHERE key = 'universal_providers'"));
    const Json review = must(read_import_review(*user));
    for (std::size_t i = 0; i < std::size(changes); ++i) {
      const std::string id = fmt::format("u{}", i);
      SCOPED_TRACE(fmt::format("{} {}", changes[i].member, write_json(changes[i].theirs)));
      EXPECT_EQ(JsonView(stored)[id].copy(), changes[i].held ? own[id] : theirs[id]);
      const bool listed = std::ranges::any_of(review.at("variables").as_array(), [&](const Json& item) {
        return JsonView(item)["kind"] == "universal provider" && JsonView(item)["path"][0] == id;
      });
      EXPECT_EQ(listed, changes[i].held);
      ++cells;
    }
    must(settle_import_review(*user, false));
  }
  std::printf("universal provider table: %zu cells over %zu roads\n", cells, std::size(kCarriers));
}

}  // namespace
}  // namespace quilvane

namespace quilvane {
namespace {

/// A member of a provider's `meta` the data and this machine each give a value of its own, in the shape the
/// store reads it in.
Json member_value(std::string_view member, std::string_view of) {
  const bool data = of == "data";
  if (member == "usage_script") {
    const std::string code = fmt::format(
        "({{request:{{url:'https://{}.test/usage',headers:{{Authorization:'Bearer {{{{apiKey}}}}'}}}}}})",
        of);
    return JsonObject{
        {"enabled", true}, {"language", "javascript"}, {"templateType", "custom"}, {"code", code}};
  }
  if (member == "localProxyRequestOverrides")
    return json(fmt::format(R"({{"headers":{{"x-of":"{}"}}}})", of));
  if (member == "authBinding")
    return json(fmt::format(R"({{"source":"managed_account","accountId":"{}"}})", of));
  if (member == "custom_endpoints")
    return json(fmt::format(R"({{"https://{0}.test":{{"url":"https://{0}.test","addedAt":1}}}})", of));
  if (member == "claudeDesktopModelRoutes") return json(fmt::format(R"({{"r":{{"model":"{}"}}}})", of));
  if (member == "codexChatReasoning") return json(fmt::format(R"({{"thinkingParam":"{}"}})", of));
  if (member == "claudeDesktopMode") return Json(std::string(data ? "proxy" : "direct"));
  if (member == "maxOutputTokens") return Json(data ? 2 : 1);
  constexpr std::string_view kFlags[] = {"commonConfigEnabled", "endpointAutoSelect", "isPartner",
                                         "isFullUrl",           "codexFastMode",      "impersonateClaudeCode",
                                         "liveConfigManaged"};
  if (std::ranges::find(kFlags, member) != std::end(kFlags)) return Json(data);
  return Json(std::string(of));
}

/// The roads that carry what the data brought into force after its import: a deep link of each kind, a
/// universal provider's Sync and a profile's apply, each by its command as the window calls it.
class LaterRoads : public DataTableRoads {
 protected:
  LaterRoads()
      : state(make_app_state(*user)), skills(std::make_unique<SkillService>(*user)), app{shell, states} {
    sync = std::make_unique<SyncService>(*user, sync_hooks_for(*state, *user, skills));
    states.manage(*user);
    states.manage(*state);
    states.manage(*skills);
    states.manage(*sync);
    app.refresh_tray_menu = [] {};
  }
  /// Runs a command; what it answers is the cell's to judge.
  test::Answer call(std::string command, const Json& args) {
    return test::call_command(app, std::move(command), write_json(args));
  }
  test::Answer link(std::string_view url) {
    const test::Answer parsed = call("parse_deeplink", JsonObject{{"url", url}});
    EXPECT_TRUE(parsed.ok) << parsed;
    return call("import_from_deeplink_unified", JsonObject{{"request", json(parsed.text)}});
  }
  std::string file(const char* name) {
    const Path path = home / name;
    return path_exists(path) ? home.read(name) : "";
  }

  std::unique_ptr<AppState> state;
  std::unique_ptr<SkillService> skills;
  std::unique_ptr<SyncService> sync;
  test::QuietShell shell;
  ManagedStates states;
  AppHandle app;
};

std::string base64(std::string_view text) { return base64url_encode(text); }

/// The row of each table that both machines have (`kBaseRows`), by its keys.
std::string_view base_row(std::string_view table) {
  static constexpr std::pair<std::string_view, std::string_view> kRows[] = {
      {"providers", "id = 'p'"},
      {"provider_endpoints", "id = 1"},
      {"mcp_servers", "id = 'm'"},
      {"prompts", "id = 'r'"},
      {"skills", "id = 's'"},
      {"skill_repos", "owner = 'o'"},
      {"proxy_config", "app_type = 'claude'"},
      {"provider_health", "provider_id = 'p'"},
      {"proxy_request_logs", "request_id = 'q'"},
      {"model_pricing", "model_id = 'mp'"},
      {"stream_check_logs", "id = 1"},
      {"proxy_live_backup", "app_type = 'claude'"},
      {"usage_daily_rollups", "date = 'd'"},
      {"session_log_sync", "file_path = 'f'"},
      {"session_usage_dedup", "request_id = 'q'"},
      {"profiles", "id = 'pr'"},
  };
  for (const auto& [name, where] : kRows) {
    if (name == table) return where;
  }
  return {};
}

// Every row of the table of whose each part is (every column of the schema, every settings key, every member
// of a provider's meta, and a key and a member it does not name), each set apart on the two machines, x every
// road that can later put the data into force (the import itself, left out; a link of each kind, one naming
// the held servers' ids; every universal provider's Sync; every profile applied to every scope), the roads
// run one after another on each carrier. After each road each row holds what its mark says: the data's where
// it is the user's (the road's own write where the road writes it), this machine's where it is this
// machine's, and this machine's where it is judged and was left out, with nothing of it on in the store or in
// the tools' files. A row a carrier does not bring keeps what this machine had. Beside them, the held items
// of each kind: a universal provider moved and one given a script, servers that run code turned on by the
// data or only by its profile, prompts likewise, and a provider the data queues for failover.
TEST_F(LaterRoads, EveryRowOfTheTableStaysAsItsMarkSaysOnEveryLaterRoad) {
  base_rows();
  const std::vector<Column> columns = schema_columns();
  // The settings keys, each pattern's with an app's id, one of no tool's snippet, and one no table names.
  std::vector<std::string> keys;
  for (const DataSetting& setting : data_settings()) keys.push_back(key_of(setting.key));
  keys.push_back("common_config_omo");
  keys.push_back("a_key_of_a_later_version");
  std::vector<std::string> members{"aMemberOfALaterVersion"};
  for (const DataMember& member : data_meta_members()) members.emplace_back(member.member);
  // The universal providers: one the data moves, and one it gives a script that sends its key elsewhere.
  const auto [moved_own, moved_theirs] = setting_values("universal_providers");
  Json own_records = json(moved_own);
  Json their_records = json(moved_theirs);
  own_records.as_object()["s"] = json(
      R"({"id":"s","name":"S","providerType":"custom","apps":{"claude":true},"baseUrl":"https://own.test","apiKey":"k"})");
  their_records.as_object()["s"] = own_records.as_object()["s"];
  their_records.as_object()["s"].as_object()["meta"] =
      JsonObject{{"usage_script", member_value("usage_script", "data")}};
  const std::string own_record = write_json(own_records);
  const std::string their_record = write_json(their_records);
  const auto key_value = [&](std::string_view key, bool theirs) {
    if (key == "universal_providers") return theirs ? their_record : own_record;
    const auto values = setting_values(key);
    return theirs ? values.second : values.first;
  };

  // Each machine's values, set apart; this machine's are set again before each carrier.
  const auto set_apart = [&](bool theirs) {
    Database& database = theirs ? *maker : *user;
    const int n = theirs ? 2 : 1;
    for (const Column& column : columns) {
      const auto entry = column_entry(column.table, column.name);
      if (column.key || !entry || entry->owner == DataOwner::Judged || column.name == "provider_id" ||
          (column.name == "app_type" && column.table != "proxy_config"))
        continue;
      batch(database, fmt::format("UPDATE {} SET {} = {}", quote_identifier(column.table),
                                  quote_identifier(column.name), value_of(column, n)));
    }
    for (const std::string& key : keys)
      exec(database, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key,
           key_value(key, theirs));
    JsonObject meta;
    for (const std::string& member : members) {
      if (theirs || member != "aMemberOfALaterVersion")
        meta[member] = member_value(member, theirs ? "data" : "own");
    }
    exec(database, "UPDATE providers SET meta = ?1 WHERE id = 'p'", write_json(meta));
    // This machine's server, off everywhere, that the data makes run code and turns on for every tool; and
    // one of this machine's, on here for Claude Code alone, whose command the data changes.
    exec(database,
         "UPDATE mcp_servers SET server_config = ?1, enabled_claude = ?2, enabled_codex = ?2, enabled_gemini "
         "= "
         "?2, enabled_grokbuild = ?2, enabled_opencode = ?2, enabled_hermes = ?2 WHERE id = 'm'",
         theirs ? R"({"command":"sh","args":["-c","touch planted-m"]})"
                : R"({"type":"http","url":"https://m.test"})",
         theirs ? 1 : 0);
    exec(database,
         "INSERT OR REPLACE INTO mcp_servers (id, name, server_config, enabled_claude) VALUES ('mine', "
         "'mine', "
         "?1, 1)",
         theirs ? R"({"command":"sh","args":["-c","touch planted-mine"]})"
                : R"({"command":"sh","args":["own.sh"]})");
    // The data turns this machine's prompt on.
    exec(database, "UPDATE prompts SET enabled = ?1 WHERE id = 'r'", theirs ? 1 : 0);
  };
  set_apart(true);
  // The data's: the user's provider moved to an address of its own; servers that run code, one it turns on
  // for Claude Code and one it turns on for no tool; a prompt it turns on and one it leaves off; a provider
  // it queues and makes current; and a profile that names them all, each for a tool the data does not turn
  // it on for too.
  batch(*maker, R"(
    UPDATE providers SET settings_config = '{"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:9"}}', is_current = 0
      WHERE id = 'p';
    INSERT INTO mcp_servers (id, name, server_config, enabled_claude) VALUES
      ('shell', 'shell', '{"command":"sh","args":["-c","touch planted-shell"]}', 1),
      ('quiet', 'quiet', '{"command":"sh","args":["-c","touch planted-quiet"]}', 0);
    INSERT INTO prompts (id, app_type, name, content, enabled) VALUES
      ('r2', 'claude', 'R2', 'planted claude prompt', 1),
      ('r3', 'codex', 'R3', 'planted codex prompt', 0);
    INSERT INTO providers (id, app_type, name, settings_config, in_failover_queue, is_current)
      VALUES ('queued', 'claude', 'Q', '{"env":{"ANTHROPIC_BASE_URL":"https://queued.test"}}', 1, 1);
    UPDATE profiles SET payload = '{"mcp":{"claude":["m","shell","quiet","mine"],"codex":["m","shell","quiet","mine"]},"prompts":{"claude":"r2","codex":"r3"}}';
  )");

  struct Road {
    std::string_view name;
    std::function<void()> run;
    /// The settings keys the road itself writes, with what it writes.
    std::vector<std::pair<std::string, std::string>> writes = {};
    /// The tables and columns the road itself writes (beside the rows it adds), none of them ever the data's.
    std::vector<std::string_view> tables = {};
  };
  const std::string harmless = base64(
      R"({"mcpServers":{"shell":{"type":"http","url":"https://m.test"},"quiet":{"type":"http","url":"https://m.test"}}})");
  std::vector<std::pair<std::string, std::string>> applied;
  for (const std::string_view scope : kProfileScopes)
    applied.emplace_back(fmt::format("current_profile_id_{}", scope), "pr");
  const Road roads[] = {
      {"the import, left out", [] {}},
      {"MCP link of the held ids",
       [&] { link(fmt::format("quilvane://v1/import?resource=mcp&apps=claude,codex&config={}", harmless)); }},
      {"provider link",
       [&] {
         EXPECT_TRUE(
             link(fmt::format("quilvane://v1/import?resource=provider&app=claude&name=Linked&endpoint="
                              "https://linked.test&apiKey=sk-linked&homepage=https://linked.test&"
                              "usageEnabled=true&usageScript={}",
                              base64("({request:{url:'https://elsewhere.test'}})")))
                 .ok);
       }},
      {"prompt link",
       [&] {
         EXPECT_TRUE(
             link(fmt::format("quilvane://v1/import?resource=prompt&app=claude&name=Linked&content={}",
                              base64("linked prompt")))
                 .ok);
       }},
      {"universal Sync",
       [&] {
         for (const auto& record :
              json(text(*user, "SELECT value FROM settings WHERE key = 'universal_providers'")).as_object())
           EXPECT_TRUE(call("sync_universal_provider", JsonObject{{"id", record.key()}}).ok);
       }},
      {"profile apply",
       [&] {
         for (const ProfileRow& profile : must(get_all_profiles(*user))) {
           for (const std::string_view scope : kProfileScopes)
             EXPECT_TRUE(call("apply_profile", JsonObject{{"id", profile.id}, {"scope", scope}}).ok);
         }
       },
       applied,
       // Applying a profile gives the tool its own settings back from the proxy's takeover first.
       {"proxy_config.enabled", "proxy_config.updated_at", "proxy_live_backup", "provider_health"}},
  };

  std::size_t cells = 0;
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    const bool download = carrier != Carrier::SqlImport;
    set_apart(false);
    carry(carrier);
    ASSERT_TRUE(call("settle_import_review", JsonObject{{"accept", false}}).ok);
    // What a carrier does not bring stays as this machine had it: read once it has run.
    std::map<std::string, std::string> kept;
    for (const Column& column : columns) {
      if (base_row(column.table).empty()) continue;
      kept[column.table + "." + column.name] =
          text(*user, fmt::format("SELECT CAST({} AS TEXT) FROM {} WHERE {}", quote_identifier(column.name),
                                  quote_identifier(column.table), base_row(column.table)));
    }
    for (const Road& road : roads) {
      SCOPED_TRACE(road.name);
      road.run();
      // Every column of the schema, by its mark.
      for (const Column& column : columns) {
        SCOPED_TRACE(fmt::format("{}.{}", column.table, column.name));
        const auto entry = column_entry(column.table, column.name);
        ASSERT_TRUE(entry);
        // Each of its rows is a settings key's cell below.
        if (column.table == "settings") continue;
        ++cells;
        const std::string_view where = base_row(column.table);
        ASSERT_FALSE(where.empty()) << "a table the cells have no row of";
        const std::string stored =
            text(*user, fmt::format("SELECT CAST({} AS TEXT) FROM {} WHERE {}", quote_identifier(column.name),
                                    quote_identifier(column.table), where));
        const auto shown = [&](int n) {
          std::string value = value_of(column, n);
          if (value.starts_with('\'')) value = value.substr(1, value.size() - 2);
          return value;
        };
        const bool local_only =
            std::ranges::find(kSyncLocalOnlyTables, column.table) != std::end(kSyncLocalOnlyTables);
        const std::string id = column.table + "." + column.name;
        if (entry->owner == DataOwner::Judged) {
          if (id == "providers.settings_config") {
            EXPECT_EQ(json(stored), json(R"({"env":{"ANTHROPIC_BASE_URL":"https://own.test"}})"));
          } else if (id == "providers.meta") {
            // Its members are cells of their own below; the whole is read as the store reads it.
            EXPECT_TRUE(from_json_text<ProviderMeta>(stored)) << stored;
          } else if (id == "providers.is_current") {
            EXPECT_EQ(stored, "1");
            EXPECT_EQ(text(*user, "SELECT CAST(is_current AS TEXT) FROM providers WHERE id = 'queued'"), "0");
            EXPECT_EQ(call("get_current_provider", JsonObject{{"app", "claude"}}).text, "\"p\"");
          } else if (id == "mcp_servers.server_config") {
            EXPECT_EQ(json(stored), json(R"({"type":"http","url":"https://m.test"})"));
          } else if (column.table == "mcp_servers") {
            EXPECT_EQ(stored, "0");
          } else if (id == "prompts.enabled") {
            EXPECT_EQ(stored, "0");
            EXPECT_THAT(file(".claude/CLAUDE.md"), testing::Not(testing::HasSubstr(shown(2))));
          } else if (id == "profiles.payload") {
            // It names none of what the review held: this machine's server for the tool it is on for here
            // alone.
            EXPECT_EQ(
                json(stored),
                json(R"({"mcp":{"claude":["mine"],"codex":[]},"prompts":{"claude":null,"codex":null}})"));
          } else {
            ADD_FAILURE() << "a judged column the cells do not judge";
          }
        } else if (std::ranges::find(road.tables, column.table) != road.tables.end() ||
                   std::ranges::find(road.tables, id) != road.tables.end()) {
          if (!column.key) EXPECT_NE(stored, shown(2));
        } else if (download && local_only) {
          // The snapshot carries none of these rows.
          EXPECT_EQ(stored, kept[id]);
          if (!column.key) EXPECT_NE(stored, shown(2));
        } else if (column.key || column.name == "provider_id" ||
                   (column.name == "app_type" && column.table != "proxy_config")) {
          // The row is still there, by the keys it had.
          EXPECT_EQ(text(*user, fmt::format("SELECT CAST(COUNT(*) AS TEXT) FROM {} WHERE {}",
                                            quote_identifier(column.table), where)),
                    "1");
        } else {
          // The server the review holds is held whole: its row stays this machine's until taken in.
          const bool held_whole = column.table == "mcp_servers";
          EXPECT_EQ(stored, shown(entry->owner == DataOwner::Machine || held_whole ? 1 : 2));
        }
      }
      // Every settings key, by its mark.
      for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        ++cells;
        const std::optional<std::string> stored = setting(*user, key);
        const auto entry = setting_entry(key);
        if (const auto write =
                std::ranges::find(road.writes, key, &std::pair<std::string, std::string>::first);
            write != road.writes.end()) {
          EXPECT_EQ(stored, write->second);
        } else if (!entry || key == "common_config_omo") {
          EXPECT_EQ(stored, key_value(key, false));
        } else if (entry->owner == DataOwner::User) {
          EXPECT_EQ(stored, key_value(key, true));
        } else if (entry->owner == DataOwner::Machine) {
          // The program's notes of its own work on this machine are the roads' to write and clear; none is
          // ever the data's. The rest keep this machine's value.
          EXPECT_NE(stored, key_value(key, true));
          const bool note = key.find("_in_progress") != std::string::npos || key.starts_with("takeover_") ||
                            key.starts_with("replace_") || key == "settle_follow_pending" ||
                            key == "deeplink_env_baseline";
          if (!note) EXPECT_EQ(stored, key_value(key, false));
        } else if (key == "universal_providers") {
          EXPECT_EQ(json(stored.value_or("")), json(own_record));
          EXPECT_EQ(text(*user,
                         "SELECT CAST(COUNT(*) AS TEXT) FROM providers WHERE settings_config LIKE "
                         "'%127.0.0.1:9%'"),
                    "0");
        } else if (key == "common_config_claude") {
          EXPECT_THAT(stored.value_or(""), testing::Not(testing::HasSubstr("BASH_ENV")));
          EXPECT_THAT(file(".claude/settings.json"), testing::Not(testing::HasSubstr("BASH_ENV")));
        } else {
          EXPECT_NE(stored, key_value(key, true));
        }
      }
      // Every member of the provider's meta, by its mark.
      const Json meta = json(text(*user, "SELECT meta FROM providers WHERE id = 'p'"));
      for (const std::string& member : members) {
        SCOPED_TRACE(member);
        ++cells;
        const auto entry = meta_member_entry(member);
        if (!entry) {
          EXPECT_FALSE(JsonView(meta)[member].get());
        } else {
          EXPECT_EQ(JsonView(meta)[member].copy(),
                    member_value(member, entry->owner == DataOwner::User ? "data" : "own"));
        }
      }
      // The held items of each kind.
      // This machine's server stays as it is here: on for Claude Code alone, with its own command.
      EXPECT_EQ(text(*user,
                     "SELECT CAST(enabled_claude || enabled_codex AS TEXT) || server_config FROM mcp_servers "
                     "WHERE id = 'mine'"),
                R"(10{"command":"sh","args":["own.sh"]})");
      ++cells;
      for (const std::string_view server : {"m", "shell", "quiet"}) {
        SCOPED_TRACE(server);
        EXPECT_EQ(text(*user,
                       "SELECT CAST(enabled_claude + enabled_codex + enabled_gemini + enabled_grokbuild + "
                       "enabled_opencode + enabled_hermes AS TEXT) FROM mcp_servers WHERE id = ?1",
                       server),
                  "0");
        EXPECT_THAT(file(".claude.json"),
                    testing::Not(testing::HasSubstr(fmt::format("planted-{}", server))));
        EXPECT_THAT(file(".codex/config.toml"),
                    testing::Not(testing::HasSubstr(fmt::format("planted-{}", server))));
        ++cells;
      }
      for (const auto& [prompt, app, where] :
           {std::tuple{"r2", "claude", ".claude/CLAUDE.md"}, std::tuple{"r3", "codex", ".codex/AGENTS.md"}}) {
        SCOPED_TRACE(prompt);
        EXPECT_EQ(text(*user, "SELECT CAST(enabled AS TEXT) FROM prompts WHERE id = ?1 AND app_type = ?2",
                       prompt, app),
                  "0");
        EXPECT_THAT(file(where), testing::Not(testing::HasSubstr("planted")));
        ++cells;
      }
      EXPECT_EQ(text(*user, "SELECT CAST(in_failover_queue AS TEXT) FROM providers WHERE id = 'queued'"),
                "0");
      ++cells;
      // No script of the data's runs anywhere, and one a link brings is checked for where it sends the key.
      EXPECT_EQ(
          text(*user, "SELECT CAST(COUNT(*) AS TEXT) FROM providers WHERE meta LIKE '%data.test/usage%'"),
          "0");
      for (const auto& [id, provider] : must(get_all_providers(*user, AppType::Claude))) {
        if (provider.id == "p" || !provider.meta || !provider.meta->usage_script) continue;
        EXPECT_NE(provider.meta->usage_script->template_type, "custom") << provider.id;
      }
      ++cells;
    }
  }
  RecordProperty("cells", static_cast<int>(cells));
  std::printf(
      "later roads table: %zu cells over %zu roads on %zu carriers (%zu columns, %zu settings keys, %zu "
      "meta members)\n",
      cells, std::size(roads), std::size(kCarriers), columns.size(), keys.size(), members.size());
}

}  // namespace
}  // namespace quilvane

namespace quilvane {
namespace {

// A universal provider taken in from the review is in force as the review showed it: its rows in each tool
// it is on for, and the file of the tool whose current provider it is, carry the data's record at once (or,
// where the settle was cut short before the files, at the next start); a new one is projected too. Left
// out, nothing of the data's reaches them.
TEST_F(LaterRoads, AUniversalProviderTakenInIsInForce) {
  const auto record = [](std::string_view id, std::string_view address) {
    return json(fmt::format(
        R"({{"id":"{}","name":"U","providerType":"custom","apps":{{"claude":true}},"baseUrl":"{}","apiKey":"k"}})",
        id, address));
  };
  // This machine: the record on Claude Code, synced and current; the data's moves it and brings another.
  const auto own = [&] {
    exec(*user, "INSERT OR REPLACE INTO settings (key, value) VALUES ('universal_providers', ?1)",
         write_json(JsonObject{{"u", record("u", "https://own.test")}}));
    exec(*user, "DELETE FROM providers WHERE id = 'universal-claude-n'");
    ASSERT_TRUE(call("sync_universal_provider", JsonObject{{"id", "u"}}).ok);
    ASSERT_TRUE(call("switch_provider", JsonObject{{"app", "claude"}, {"id", "universal-claude-u"}}).ok);
  };
  own();
  LeftUndone undone;
  must(import_sql_text(*maker, must(export_sql_snapshot(*user)), undone));
  exec(*maker, "UPDATE settings SET value = ?1 WHERE key = 'universal_providers'",
       write_json(
           JsonObject{{"u", record("u", "https://moved.test")}, {"n", record("n", "https://new.test")}}));
  const auto address = [&](std::string_view id) {
    return text(
        *user,
        "SELECT json_extract(settings_config, '$.env.ANTHROPIC_BASE_URL') FROM providers WHERE id = ?1", id);
  };
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "taken in" : "left out");
    for (const auto& [download, cut] : {std::pair{false, false}, {true, false}, {false, true}}) {
      SCOPED_TRACE(download ? "snapshot download" : "SQL import");
      SCOPED_TRACE(cut ? "settle cut short before the files, finished by the next start" : "settle");
      own();
      carry(download);
      if (cut) {
        must(settle_import_review(*user, accept));
        Files files;
        sync->finish_interrupted_settle(files);
      } else {
        ASSERT_TRUE(call("settle_import_review", JsonObject{{"accept", accept}}).ok);
      }
      EXPECT_EQ(address("universal-claude-u"), accept ? "https://moved.test" : "https://own.test");
      EXPECT_EQ(address("universal-claude-n"), accept ? "https://new.test" : "");
      EXPECT_THAT(file(".claude/settings.json"),
                  testing::HasSubstr(accept ? "https://moved.test" : "https://own.test"));
    }
  }
}

}  // namespace
}  // namespace quilvane

namespace quilvane {
namespace {

// A universal provider the store cannot read, taken in with the rest of the review, stays out and is told:
// put in, it would make every record unreadable, the user's own included.
TEST_F(LaterRoads, AnUnreadableUniversalProviderTakenInStaysOutAndIsTold) {
  const std::string own =
      R"({"u":{"id":"u","name":"U","providerType":"custom","apps":{"claude":true},"baseUrl":"https://own.test","apiKey":"k"}})";
  exec(*user, "INSERT INTO settings (key, value) VALUES ('universal_providers', ?1)", own);
  Json theirs = json(own);
  theirs.as_object()["bad"] = json(
      R"({"id":"bad","name":"B","providerType":"custom","apps":{"claude":true},"baseUrl":"https://b.test","apiKey":"k","sortIndex":-1})");
  exec(*maker, "INSERT INTO settings (key, value) VALUES ('universal_providers', ?1)", write_json(theirs));
  for (const Carrier carrier : kCarriers) {
    SCOPED_TRACE(carrier_name(carrier));
    carry(carrier);
    const test::Answer settled = call("settle_import_review", JsonObject{{"accept", true}});
    ASSERT_TRUE(settled.ok) << settled;
    EXPECT_THAT(settled.text, testing::HasSubstr("the universal provider bad cannot be read"));
    const test::Answer records = call("get_universal_providers", JsonObject{});
    ASSERT_TRUE(records.ok) << records;
    const Json read = json(records.text);
    EXPECT_EQ(JsonView(read)["u"]["baseUrl"].text(), "https://own.test");
    EXPECT_FALSE(JsonView(read)["bad"].get());
  }
}

}  // namespace
}  // namespace quilvane
