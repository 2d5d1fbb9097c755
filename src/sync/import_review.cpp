#include "sync/import_review.h"

#include <map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "formats/toml_document.h"
#include "model/mcp_server.h"
#include "model/outside_input.h"
#include "model/provider_checks.h"
#include "model/tool_traits.h"
#include "providers/provider_rules.h"
#include "settings/settings_store.h"
#include "store/app_flag_columns.h"
#include "store/provider_store.h"
#include "store/schema.h"
#include "sync/sql_export.h"
#include "sync/sql_import.h"

namespace quilvane {
namespace {

constexpr std::string_view kDefaultListenAddress = "127.0.0.1";

// ---- What belongs to this machine, and what the schema alone makes

Result<> keep_listen_address(sql::Connection& live, sql::Connection& staging) {
  std::string address(kDefaultListenAddress);
  if (TRY(table_exists(live, "proxy_config")) && TRY(has_column(live, "proxy_config", "listen_address"))) {
    const auto own =
        TRY(live.query_text("SELECT listen_address FROM proxy_config WHERE app_type = 'claude'"));
    if (own && *own) address = **own;
  }
  if (!TRY(table_exists(staging, "proxy_config"))) return {};
  TRY(staging.execute("UPDATE proxy_config SET listen_address = ?1", address));
  return {};
}

/// What this machine's tool files held before the first deep link describes this machine, not the data.
Result<> keep_link_baseline(sql::Connection& live, sql::Connection& staging) {
  constexpr std::string_view kBaselineKey = "deeplink_env_baseline";
  TRY(staging.execute("DELETE FROM settings WHERE key = ?1", kBaselineKey));
  const auto own = TRY(live.query_text("SELECT value FROM settings WHERE key = ?1", kBaselineKey));
  if (own && *own) {
    TRY(staging.execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", kBaselineKey, **own));
  }
  return {};
}

using IndexList = std::map<std::string, std::string>;

Result<IndexList> read_indexes(sql::Connection& connection) {
  IndexList indexes;
  sql::Statement rows =
      TRY(connection.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"));
  while (TRY(rows.step())) indexes.emplace(TRY(rows.text(0)), TRY(rows.text(1)));
  return indexes;
}

/// An index of the data's own would stay in every later export: one that makes a second row of a tool
/// impossible, say. Only the indexes a fresh database of this version has survive, as the schema writes them.
Result<> keep_schema_indexes(sql::Connection& staging) {
  sql::Connection fresh = TRY(sql::Connection::open_in_memory());
  TRY(create_tables(fresh));
  TRY(apply_schema_migrations(fresh));
  const IndexList own = TRY(read_indexes(fresh));
  const IndexList found = TRY(read_indexes(staging));
  for (const auto& [name, text] : found) {
    const auto match = own.find(name);
    if (match != own.end() && match->second == text) continue;
    log::warn("[Import] dropped index {}, which the schema does not make", name);
    TRY(staging.execute_batch(fmt::format("DROP INDEX {}", quote_identifier(name))));
  }
  for (const auto& [name, text] : own) {
    const auto match = found.find(name);
    if (match != found.end() && match->second == text) continue;
    TRY(staging.execute_batch(text));
  }
  return {};
}

/// The counters of the AUTOINCREMENT tables from the rows: a counter at the top of its range would make
/// every later insert fail, and travel on in every export.
Result<> rebuild_counters(sql::Connection& staging) {
  if (!TRY(table_exists(staging, "sqlite_sequence"))) return {};
  std::vector<std::string> names;
  {
    sql::Statement rows = TRY(staging.prepare("SELECT DISTINCT name FROM sqlite_sequence"));
    while (TRY(rows.step())) {
      if (auto name = TRY(rows.optional_text(0))) names.push_back(std::move(*name));
    }
  }
  TRY(staging.execute_batch("DELETE FROM sqlite_sequence"));
  for (const std::string& name : names) {
    if (name.starts_with("sqlite_") || !TRY(table_exists(staging, name))) continue;
    const auto top =
        TRY(staging.query_integer(fmt::format("SELECT max(rowid) FROM {}", quote_identifier(name))));
    if (!top) continue;
    TRY(staging.execute("INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)", name, *top));
  }
  return {};
}

// ---- What runs code

/// Whether the tool reads a provider's settings (and its snippet) as a Claude settings file, whose members
/// can name commands.
bool reads_claude_settings(AppType app) { return tool_traits(app).common_snippet == CommonSnippet::Json; }

JsonObject variable_entry(AppType app, const std::optional<std::string>& provider,
                          const SettingsCodeMark& mark, const Json& value) {
  return JsonObject{{"app", app_id(app)},  {"provider", provider ? Json(*provider) : Json()},
                    {"kind", mark.kind},   {"name", mark.name},
                    {"reach", mark.reach}, {"value", value}};
}

/// Takes out of `settings` what runs code and lists it; true when something was taken.
bool take_code_out(AppType app, const std::optional<std::string>& provider, Json& settings,
                   JsonArray& listed) {
  const std::vector<SettingsCodeMark> marks = settings_code_marks(settings, reads_claude_settings(app));
  for (const SettingsCodeMark& mark : marks) {
    Json* owner = &settings;
    if (mark.kind == "variable") owner = settings.as_object().if_contains("env");
    const std::optional<Json> value = remove_member(*owner, mark.name);
    listed.emplace_back(variable_entry(app, provider, mark, value.value_or(Json())));
  }
  return !marks.empty();
}

/// The object that holds the last piece of a dotted path, made when `make`; nothing when it is not there.
JsonObject* holder_of(JsonObject& root, std::string_view path, bool make) {
  JsonObject* object = &root;
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
    Json* next = object->if_contains(path.substr(0, dot));
    if (!next && make) next = &((*object)[path.substr(0, dot)] = JsonObject{});
    if (!next || !next->is_object()) return nullptr;
    object = &next->as_object();
    path.remove_prefix(dot + 1);
  }
  return object;
}

std::string_view last_piece(std::string_view path) { return path.substr(path.rfind('.') + 1); }

/// Takes the members of a carried settings file that run code out of it and lists them.
bool take_config_code_out(AppType app, const std::string& provider, JsonObject& config, JsonArray& listed) {
  bool taken = false;
  for (const Carrier& row : outside_input_carriers()) {
    if (row.place != CarrierPlace::ConfigJson) continue;
    JsonObject* holder = holder_of(config, row.name, false);
    if (!holder || !holder->contains(last_piece(row.name))) continue;
    const std::optional<Json> value = remove_member(*holder, last_piece(row.name));
    listed.emplace_back(variable_entry(
        app, provider, {"config", std::string(row.name), std::string(row.reach)}, value.value_or(Json())));
    taken = true;
  }
  return taken;
}

/// Takes the keys of a TOML configuration that run code out of it and lists them; the new text when
/// something was taken.
std::optional<std::string> take_toml_code_out(AppType app, const std::optional<std::string>& provider,
                                              std::string_view text, JsonArray& listed) {
  auto document = toml::Document::parse(text);
  if (!document) return std::nullopt;
  bool taken = false;
  for (const std::string& key : document->keys({})) {
    const auto reach = code_running_config_key(key);
    if (!reach) continue;
    const Json value = document->get({key}).value_or(Json());
    document->remove({key});
    listed.emplace_back(variable_entry(app, provider, {"toml", key, std::string(*reach)}, value));
    taken = true;
  }
  if (!taken) return std::nullopt;
  return document->print();
}

/// Puts a listed key back into a TOML configuration; the text unchanged when it does not read.
std::string put_toml_back(std::string text, const JsonView entry) {
  auto document = toml::Document::parse(text);
  const auto name = entry["name"].string();
  if (!document || !name || !entry["value"].get()) return text;
  if (!document->set({std::string(*name)}, *entry["value"].get())) return text;
  return document->print();
}

Result<JsonArray> hold_mcp_servers(sql::Connection& staging) {
  JsonArray held;
  const AppKeys& keys = mcp_app_keys();
  std::vector<std::string> turned_off;
  {
    sql::Statement rows = TRY(
        staging.prepare(fmt::format("SELECT id, server_config, {} FROM mcp_servers", flag_columns(keys))));
    while (TRY(rows.step())) {
      const std::string id = TRY(rows.text(0));
      const Json server = parse_json(TRY(rows.text(1))).value_or(Json());
      JsonArray apps;
      for (std::size_t index = 0; index < keys.tools().size(); ++index) {
        if (TRY(rows.boolean(2 + static_cast<int>(index)))) apps.emplace_back(app_id(keys.tools()[index]));
      }
      const std::vector<McpCodeMark> marks = mcp_server_code_marks(id, server);
      if (marks.empty() || apps.empty()) continue;
      JsonArray runs;
      for (const McpCodeMark& mark : marks) {
        runs.emplace_back(JsonObject{{"kind", mark.kind}, {"name", mark.name}, {"value", mark.value}});
      }
      held.emplace_back(JsonObject{{"id", id}, {"apps", std::move(apps)}, {"runsCode", std::move(runs)}});
      turned_off.push_back(id);
    }
  }
  std::vector<std::string> off;
  for (const AppType app : keys.tools()) off.push_back(fmt::format("{} = 0", flag_column(app)));
  for (const std::string& id : turned_off) {
    TRY(staging.execute(fmt::format("UPDATE mcp_servers SET {} WHERE id = ?1", join(off, ", ")), id));
  }
  return held;
}

std::string snippet_key(AppType app) { return fmt::format("common_config_{}", app_id(app)); }

Result<> hold_snippet_code(sql::Connection& staging, JsonArray& listed) {
  for (const ToolTraits& tool : all_tool_traits()) {
    if (tool.common_snippet == CommonSnippet::None) continue;
    const auto text =
        TRY(staging.query_text("SELECT value FROM settings WHERE key = ?1", snippet_key(tool.app)));
    if (!text || !*text) continue;
    if (tool.common_snippet == CommonSnippet::Toml) {
      if (auto kept = take_toml_code_out(tool.app, std::nullopt, **text, listed)) {
        TRY(staging.execute("UPDATE settings SET value = ?1 WHERE key = ?2", *kept, snippet_key(tool.app)));
      }
      continue;
    }
    auto parsed = parse_json(**text);
    if (!parsed || !parsed->is_object()) continue;
    const bool flat = tool.common_snippet == CommonSnippet::JsonEnv;
    Json settings = flat ? Json(JsonObject{{"env", *parsed}}) : *parsed;
    if (!take_code_out(tool.app, std::nullopt, settings, listed)) continue;
    const Json& kept = flat ? settings.as_object()["env"] : settings;
    TRY(staging.execute("UPDATE settings SET value = ?1 WHERE key = ?2", write_json_pretty(kept),
                        snippet_key(tool.app)));
  }
  return {};
}

Result<> hold_provider_code(sql::Connection& staging, JsonArray& listed) {
  struct Changed {
    std::string id, app, settings;
  };
  std::vector<Changed> changed;
  {
    sql::Statement rows = TRY(staging.prepare("SELECT id, app_type, settings_config FROM providers"));
    while (TRY(rows.step())) {
      const std::string id = TRY(rows.text(0));
      const std::string app_text = TRY(rows.text(1));
      const auto app = parse_app_type(app_text);
      if (!app) continue;
      auto settings = parse_json(TRY(rows.text(2)));
      if (!settings || !settings->is_object()) continue;
      bool taken = take_code_out(*app, id, *settings, listed);
      // A tool whose provider carries its settings file as an object, or its `config.toml` as text.
      if (Json* carried = settings->as_object().if_contains("config"); carried && carried->is_object()) {
        taken = take_config_code_out(*app, id, carried->as_object(), listed) || taken;
      }
      if (const auto config = JsonView(*settings)["config"].string()) {
        if (auto kept = take_toml_code_out(*app, id, *config, listed)) {
          settings->as_object()["config"] = *kept;
          taken = true;
        }
      }
      if (taken) changed.push_back({id, app_text, write_json(*settings)});
    }
  }
  for (const Changed& row : changed) {
    TRY(staging.execute("UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = ?3",
                        row.settings, row.id, row.app));
  }
  return {};
}

struct CurrentProvider {
  std::string id;
  std::string name;
  std::string address;
};

/// The provider the tool would be written with: this machine's own choice when the data has it, else the
/// data's current one.
Result<std::optional<CurrentProvider>> current_provider(sql::Connection& connection, AppType app) {
  const std::optional<std::string> local = settings_store().get_local_current_provider_id(app);
  constexpr std::string_view kColumns =
      "SELECT id, name, settings_config, meta FROM providers WHERE app_type = ?1";
  sql::Statement rows = TRY(connection.prepare(fmt::format("{} AND id = ?2", kColumns)));
  rows.bind_all(app_id(app), local.value_or(""));
  bool found = local && TRY(rows.step());
  std::optional<sql::Statement> flagged;
  if (!found) {
    flagged.emplace(
        TRY(connection.prepare(fmt::format("{} AND is_current = 1 ORDER BY sort_index LIMIT 1", kColumns))));
    flagged->bind_all(app_id(app));
    found = TRY(flagged->step());
  }
  if (!found) return std::nullopt;
  const sql::Statement& row = flagged ? *flagged : rows;
  Provider provider;
  provider.id = TRY(row.text(0));
  provider.name = TRY(row.text(1));
  provider.settings_config = parse_json(TRY(row.text(2))).value_or(Json());
  if (auto meta = TRY(row.optional_text(3))) {
    if (auto read = from_json_text<ProviderMeta>(*meta)) provider.meta = std::move(*read);
  }
  const ProviderCredentials credentials = extract_provider_credentials(provider, app, live_config_readers());
  if (credentials.base_url.empty()) return std::nullopt;
  return CurrentProvider{provider.id, provider.name, credentials.base_url};
}

/// A current provider that would send the key to another address than this machine's current one waits for
/// the user, and neither the tool's files nor the proxy use it meanwhile: the same provider keeps this
/// machine's settings, with the data's kept in the review; another one is not current.
Result<JsonArray> hold_moved_current_providers(sql::Connection& live, sql::Connection& staging) {
  JsonArray held;
  for (const ToolTraits& tool : all_tool_traits()) {
    if (tool.additive()) continue;
    const auto after = TRY(current_provider(staging, tool.app));
    if (!after) continue;
    // A machine that had none takes the data's: there is no address of its own that the key would leave.
    const auto before = TRY(current_provider(live, tool.app));
    if (!before || before->address == after->address) continue;
    JsonObject entry{{"app", app_id(tool.app)},
                     {"id", after->id},
                     {"name", after->name},
                     {"address", after->address},
                     {"previousAddress", before->address}};
    constexpr std::string_view kSettings =
        "SELECT settings_config FROM providers WHERE id = ?1 AND app_type = ?2";
    if (after->id == before->id) {
      const auto own = TRY(live.query_text(kSettings, before->id, app_id(tool.app)));
      const auto theirs = TRY(staging.query_text(kSettings, after->id, app_id(tool.app)));
      entry["settings"] = parse_json(theirs && *theirs ? **theirs : "").value_or(Json());
      TRY(staging.execute("UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = ?3",
                          own && *own ? **own : std::string("{}"), after->id, app_id(tool.app)));
    } else {
      entry["current"] = true;
      TRY(staging.execute("UPDATE providers SET is_current = 0 WHERE app_type = ?1", app_id(tool.app)));
    }
    held.emplace_back(std::move(entry));
  }
  return held;
}

/// A held provider takes the data's settings; one the data had current is listed for the caller's switch.
Result<> release_held_providers(sql::Connection& live, const JsonArray& providers,
                                std::vector<std::pair<AppType, std::string>>& switches) {
  for (const Json& item : providers) {
    const JsonView entry(item);
    const auto id = entry["id"].string();
    const auto app = parse_app_type(entry["app"].text());
    if (!id || !app) continue;
    if (const Json* settings = entry["settings"].get(); settings && settings->is_object()) {
      TRY(live.execute("UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = ?3",
                       write_json(*settings), *id, app_id(*app)));
    }
    if (entry["current"].boolean() == true) switches.emplace_back(*app, std::string(*id));
  }
  return {};
}

/// Every app and provider row that taking the review in changes, as they are before it: the held providers
/// whose settings come back, the providers and the snippets that variables go back into.
Result<std::vector<SettledReview::App>> rows_before(Database& database, const Json& review) {
  std::vector<SettledReview::App> apps;
  const auto app_entry = [&](AppType app) -> SettledReview::App& {
    const auto found = std::ranges::find(apps, app, &SettledReview::App::app);
    if (found != apps.end()) return *found;
    return apps.emplace_back(SettledReview::App{app, {}, false});
  };
  const auto provider_before = [&](AppType app, std::string_view id) -> Result<> {
    SettledReview::App& entry = app_entry(app);
    if (std::ranges::find(entry.before, id, &Provider::id) != entry.before.end()) return {};
    if (auto row = TRY(get_provider_by_id(database, id, app))) entry.before.push_back(std::move(*row));
    return {};
  };
  for (const auto* list : {"providers", "variables"}) {
    const JsonArray* items = JsonView(review)[list].array();
    if (!items) continue;
    for (const Json& item : *items) {
      const JsonView entry(item);
      const auto app = parse_app_type(entry["app"].text());
      if (!app) continue;
      const auto id = entry[std::string_view(list) == "providers" ? "id" : "provider"].string();
      if (id) {
        TRY(provider_before(*app, *id));
      } else {
        app_entry(*app).snippet = true;
      }
    }
  }
  return apps;
}

Result<Json> review_of(Database& database) {
  Database::Lock live = database.lock();
  const auto text = TRY(live->query_text("SELECT value FROM settings WHERE key = ?1", kImportReviewKey));
  if (text && *text) {
    if (auto parsed = parse_json(**text); parsed && parsed->is_object()) return std::move(*parsed);
  }
  return Json(
      JsonObject{{"mcpServers", JsonArray{}}, {"variables", JsonArray{}}, {"providers", JsonArray{}}});
}

/// Puts one listed variable or setting back where it was taken from.
void put_back(Json& settings, const JsonView entry, bool flat) {
  const auto name = entry["name"].string();
  if (!name || !settings.is_object()) return;
  JsonObject* owner = &settings.as_object();
  if (!flat && entry["kind"].string() == std::optional<std::string_view>("variable")) {
    Json& env = settings.as_object()["env"];
    if (!env.is_object()) env = JsonObject{};
    owner = &env.as_object();
  }
  (*owner)[*name] = entry["value"].get() ? *entry["value"].get() : Json();
}

Result<> put_back_variables(sql::Connection& live, const JsonArray& variables) {
  for (const Json& item : variables) {
    const JsonView entry(item);
    const auto app = parse_app_type(entry["app"].text());
    if (!app) continue;
    if (const auto provider = entry["provider"].string()) {
      const auto text = TRY(live.query_text(
          "SELECT settings_config FROM providers WHERE id = ?1 AND app_type = ?2", *provider, app_id(*app)));
      if (!text || !*text) continue;
      Json settings = parse_json(**text).value_or(Json());
      if (!settings.is_object()) continue;
      if (entry["kind"] == "toml") {
        if (const auto config = JsonView(settings)["config"].string())
          settings.as_object()["config"] = put_toml_back(std::string(*config), entry);
      } else if (entry["kind"] == "config") {
        Json& config = settings.as_object()["config"];
        if (!config.is_object()) config = JsonObject{};
        const std::string_view path = entry["name"].text();
        if (JsonObject* holder = holder_of(config.as_object(), path, true); holder && entry["value"].get())
          (*holder)[last_piece(path)] = *entry["value"].get();
      } else {
        put_back(settings, entry, false);
      }
      TRY(live.execute("UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = ?3",
                       write_json(settings), *provider, app_id(*app)));
      continue;
    }
    const auto text = TRY(live.query_text("SELECT value FROM settings WHERE key = ?1", snippet_key(*app)));
    if (entry["kind"] == "toml") {
      TRY(live.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", snippet_key(*app),
                       put_toml_back(text && *text ? **text : std::string(), entry)));
      continue;
    }
    const bool flat = tool_traits(*app).common_snippet == CommonSnippet::JsonEnv;
    Json snippet = text && *text ? parse_json(**text).value_or(Json(JsonObject{})) : Json(JsonObject{});
    put_back(snippet, entry, flat);
    TRY(live.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", snippet_key(*app),
                     write_json_pretty(snippet)));
  }
  return {};
}

Result<> turn_servers_back_on(sql::Connection& live, const JsonArray& servers) {
  for (const Json& item : servers) {
    const JsonView entry(item);
    const auto id = entry["id"].string();
    const JsonArray* apps = entry["apps"].array();
    if (!id || !apps) continue;
    for (const Json& name : *apps) {
      if (!name.is_string()) continue;
      const auto app = parse_app_type(name.as_string());
      if (!app || !mcp_app_keys().holds(*app)) continue;
      TRY(live.execute(fmt::format("UPDATE mcp_servers SET {} = 1 WHERE id = ?1", flag_column(*app)), *id));
    }
  }
  return {};
}

}  // namespace

Result<> hold_outside_input(sql::Connection& live, sql::Connection& staging) {
  TRY(keep_listen_address(live, staging));
  TRY(keep_link_baseline(live, staging));
  TRY(keep_schema_indexes(staging));
  TRY(rebuild_counters(staging));
  TRY(staging.execute("DELETE FROM settings WHERE key = ?1", kImportReviewKey));
  JsonArray variables;
  const JsonArray servers = TRY(hold_mcp_servers(staging));
  TRY(hold_snippet_code(staging, variables));
  TRY(hold_provider_code(staging, variables));
  const JsonArray providers = TRY(hold_moved_current_providers(live, staging));
  if (servers.empty() && variables.empty() && providers.empty()) return {};
  log::warn("[Import] held back {} MCP server(s), {} variable(s) and {} current provider(s) for review",
            servers.size(), variables.size(), providers.size());
  const Json review =
      JsonObject{{"mcpServers", servers}, {"variables", std::move(variables)}, {"providers", providers}};
  TRY(staging.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", kImportReviewKey,
                      write_json(review)));
  return {};
}

Result<Json> read_import_review(Database& database) { return review_of(database); }

bool import_review_waits(const Json& review) {
  for (const auto* list : {"mcpServers", "variables", "providers"}) {
    const JsonArray* items = JsonView(review)[list].array();
    if (items && !items->empty()) return true;
  }
  return false;
}

std::vector<std::pair<std::string, AppType>> held_mcp_servers(const Json& review) {
  std::vector<std::pair<std::string, AppType>> held;
  const JsonArray* servers = JsonView(review)["mcpServers"].array();
  if (!servers) return held;
  for (const Json& item : *servers) {
    const JsonView entry(item);
    const auto id = entry["id"].string();
    const JsonArray* apps = entry["apps"].array();
    if (!id || !apps) continue;
    for (const Json& name : *apps) {
      if (!name.is_string()) continue;
      const auto app = parse_app_type(name.as_string());
      if (app && mcp_app_keys().holds(*app)) held.emplace_back(std::string(*id), *app);
    }
  }
  return held;
}

std::string settled_review_note(const SettledReview& settled) {
  JsonArray apps;
  for (const SettledReview::App& app : settled.apps) {
    JsonArray before;
    for (const Provider& provider : app.before) before.push_back(to_json(provider));
    apps.push_back(Json(
        JsonObject{{"app", app_id(app.app)}, {"before", Json(std::move(before))}, {"snippet", app.snippet}}));
  }
  JsonArray switches;
  for (const auto& [app, id] : settled.switches)
    switches.push_back(Json(JsonObject{{"app", app_id(app)}, {"provider", id}}));
  return write_json(
      Json(JsonObject{{"apps", Json(std::move(apps))}, {"switches", Json(std::move(switches))}}));
}

Result<SettledReview> read_settled_review_note(std::string_view note) {
  const auto read = parse_json(note);
  if (!read) return fail_message("the note of the settle cannot be read: {}", read.error());
  const Json& parsed = *read;
  const JsonView view(parsed);
  const auto app_of = [](JsonView entry) -> Result<AppType> {
    const auto app = parse_app_type(entry["app"].text());
    if (!app) return fail_message("the note of the settle names no tool: {}", entry["app"].text());
    return *app;
  };
  SettledReview settled;
  const JsonArray* apps = view["apps"].array();
  const JsonArray* switches = view["switches"].array();
  if (!apps || !switches) return fail_message("the note of the settle cannot be read: {}", note);
  for (const Json& item : *apps) {
    const JsonView entry(item);
    SettledReview::App app{TRY(app_of(entry)), {}, entry["snippet"].boolean().value_or(false)};
    if (const JsonArray* before = entry["before"].array()) {
      for (const Json& row : *before) {
        auto provider = from_json<Provider>(row);
        if (!provider) return fail_message("the note of the settle cannot be read: {}", provider.error());
        app.before.push_back(std::move(*provider));
      }
    }
    settled.apps.push_back(std::move(app));
  }
  for (const Json& item : *switches) {
    const JsonView entry(item);
    const auto id = entry["provider"].string();
    if (!id) return fail_message("the note of the settle names no provider: {}", note);
    settled.switches.emplace_back(TRY(app_of(entry)), std::string(*id));
  }
  return settled;
}

Result<SettledReview> settle_import_review(Database& database, bool accept) {
  const Json review = TRY(review_of(database));
  SettledReview settled;
  if (!import_review_waits(review)) return settled;
  if (accept) settled.apps = TRY(rows_before(database, review));
  Database::Lock live = database.lock();
  sql::Transaction transaction = TRY(sql::Transaction::begin(live.connection()));
  if (accept) {
    // The held settings first: a variable taken out of the data's settings goes back into them.
    if (const JsonArray* providers = JsonView(review)["providers"].array())
      TRY(release_held_providers(live.connection(), *providers, settled.switches));
    if (const JsonArray* servers = JsonView(review)["mcpServers"].array())
      TRY(turn_servers_back_on(live.connection(), *servers));
    if (const JsonArray* variables = JsonView(review)["variables"].array())
      TRY(put_back_variables(live.connection(), *variables));
    // The tools' files follow after the commit: a kill before they have has the next start finish it.
    if (!settled.apps.empty() || !settled.switches.empty()) {
      TRY(live->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
                        kSettleFollowPendingKey, settled_review_note(settled)));
    }
  }
  TRY(live->execute("DELETE FROM settings WHERE key = ?1", kImportReviewKey));
  TRY(transaction.commit());
  return settled;
}

}  // namespace quilvane
