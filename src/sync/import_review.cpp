/*
 * Splits imported data into what may enter at once and what waits for the user, then settles what
 * waited. `hold_outside_input` compares the staging copy with the live database, takes the held
 * parts out of the copy and stores them there as one JSON review in the settings table.
 * `settle_import_review` later reads that review from the database, writes the accepted parts back
 * and deletes it. The JSON is the contract between both halves: a key written by a hold function
 * is looked up by name in the put-back functions and the `held_` readers. A settle that changes
 * providers or snippets also leaves a note, written and read by the pair of note functions, for
 * the work after the commit.
 */
#include "sync/import_review.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "formats/toml_document.h"
#include "live/hermes/hermes_sections.h"
#include "model/mcp_server.h"
#include "model/outside_input.h"
#include "model/tool_traits.h"
#include "settings/settings_store.h"
#include "store/app_flag_columns.h"
#include "store/library_store.h"
#include "store/provider_store.h"
#include "store/schema.h"
#include "store/settings_store.h"
#include "sync/held_data.h"
#include "sync/held_providers.h"
#include "sync/import_schema.h"
#include "sync/sql_import.h"
#include "tools/outside_facet.h"
#include "tools/provider_facet.h"
#include "tools/provider_fields.h"

namespace quilvane {
namespace {

// A loopback address: a machine with no address of its own recorded gets one that other machines
// cannot reach.
constexpr std::string_view kDefaultListenAddress = "127.0.0.1";

// ---- What belongs to this machine

Result<> keep_listen_address(sql::Connection& live, sql::Connection& staging) {
  // The default stands when the live table, its column, the 'claude' row or the value in it is
  // missing.
  std::string address(kDefaultListenAddress);
  if (TRY(table_exists(live, "proxy_config")) && TRY(has_column(live, "proxy_config", "listen_address"))) {
    const auto own =
        TRY(live.query_text("SELECT listen_address FROM proxy_config WHERE app_type = 'claude'"));
    // Two layers of optional: the outer one is empty when no row matched, the inner one when the
    // column is NULL. The same pair of tests recurs wherever `query_text` is read below.
    if (own && *own) address = **own;
  }
  if (!TRY(table_exists(staging, "proxy_config"))) return {};
  // There is no WHERE, so the rows of the other tools take this one address too.
  TRY(staging.execute("UPDATE proxy_config SET listen_address = ?1", address));
  return {};
}

/// What this machine's tool files held before the first deep link describes this machine, not the data.
Result<> keep_link_baseline(sql::Connection& live, sql::Connection& staging) {
  constexpr std::string_view kBaselineKey = "deeplink_env_baseline";
  // Deleted before this machine's value is looked up, so the data's baseline goes even when there
  // is none here to replace it.
  TRY(staging.execute("DELETE FROM settings WHERE key = ?1", kBaselineKey));
  const auto own = TRY(live.query_text("SELECT value FROM settings WHERE key = ?1", kBaselineKey));
  if (own && *own) {
    TRY(staging.execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", kBaselineKey, **own));
  }
  return {};
}

// ---- What runs code, and everything else not known to be harmless

JsonObject held_entry(AppType app, const std::optional<std::string>& provider, const HeldMember& member) {
  // `provider` is null for a member of a common snippet, and that null later sends the member back
  // to the snippet instead of a provider row. `source` and `keptOwn` are written when they are
  // set; `held_member` reads their absence as empty and false.
  JsonArray path;
  for (const std::string& piece : member.path) path.emplace_back(piece);
  JsonObject entry{{"app", app_id(app)},      {"provider", provider ? Json(*provider) : Json()},
                   {"kind", member.kind},     {"name", member.name()},
                   {"path", std::move(path)}, {"reach", member.reach},
                   {"value", member.value}};
  if (!member.source.empty()) entry["source"] = member.source;
  if (member.kept_own) entry["keptOwn"] = true;
  return entry;
}

/// A held member as the review lists it; nothing for an entry that names no place.
std::optional<HeldMember> held_member(const JsonView entry) {
  // The reverse of `held_entry` for what putting back needs: `reach` stays empty and `name` is not
  // read, as the name comes from the member itself.
  const auto kind = entry["kind"].string();
  const JsonArray* pieces = entry["path"].array();
  // A whole text that did not read has no place inside it.
  if (!kind || !pieces || (pieces->empty() && *kind != "text")) return std::nullopt;
  HeldMember member{std::string(*kind),
                    {},
                    entry["value"].get() ? *entry["value"].get() : Json(),
                    {},
                    std::string(entry["source"].text()),
                    entry["keptOwn"].boolean() == true};
  for (const Json& piece : *pieces) {
    // One piece that is not a string drops the whole entry, since a shortened path would point at
    // another place.
    if (!piece.is_string()) return std::nullopt;
    member.path.emplace_back(piece.as_string());
  }
  return member;
}

/// A server that runs code is held for each tool the data turns it on for and this machine does not have it
/// on, as it is: one this machine has alike is its own. One the data changed stays this machine's own, with
/// the data's kept in the review (`server`) until the user takes it in; a new one comes in turned off.
Result<JsonArray> hold_mcp_servers(sql::Connection& live, sql::Connection& staging) {
  JsonArray held;
  const AppKeys& keys = mcp_app_keys();
  // Left empty when this machine has no such table, which makes each of the data's servers count
  // as new.
  OrderedMap<McpServer> own;
  if (TRY(table_exists(live, "mcp_servers"))) own = TRY(read_mcp_servers(live));
  for (const auto& [id, server] : TRY(read_mcp_servers(staging))) {
    const std::vector<McpCodeMark> marks = mcp_server_code_marks(id, server.server);
    if (marks.empty()) continue;
    const McpServer* mine = own.find(id);
    // Compares the server definition alone: a difference in the tools it is turned on for does not
    // make it changed.
    const bool changed = mine && mine->server != server.server;
    // `kept` is what the staging copy will hold: this machine's record for a changed server,
    // otherwise the data's, with flags cleared in the loop below.
    McpServer kept = changed ? *mine : server;
    JsonArray apps;
    for (const AppType app : keys.tools()) {
      // Say the data turns a server on for tools A and B. If it is new here, both are listed and
      // turned off. If this machine has it alike and on for A, B alone is listed and A stays on.
      // If its definition changed, both are listed, whatever this machine's flags are.
      if (!server.apps.get(app) || (mine && !changed && mine->apps.get(app))) continue;
      apps.emplace_back(app_id(app));
      if (!changed) kept.apps.set(app, false);
    }
    // With no tool to ask about there is no entry, and the row in the copy is left as it came.
    if (apps.empty()) continue;
    JsonArray runs;
    for (const McpCodeMark& mark : marks) {
      runs.emplace_back(JsonObject{{"kind", mark.kind}, {"name", mark.name}, {"value", mark.value}});
    }
    JsonObject entry{{"id", id}, {"apps", std::move(apps)}, {"runsCode", std::move(runs)}};
    // The presence of `server` marks the entry as a changed one: `changed_server` looks for it,
    // and taking the entry in then writes the whole record instead of turning flags on.
    if (changed) entry["server"] = to_json(server);
    held.emplace_back(std::move(entry));
    TRY(insert_mcp_server(staging, id, kept));
  }
  return held;
}

/// A prompt the data brings into a tool's prompt file (enabled, and not this machine's enabled one as it is
/// here) comes in turned off, and this machine's enabled prompt of that tool stays on as it is: the tool
/// reads a prompt as its own instructions, and follows the files it names (`@path`). The data's waits in
/// the review whole, named with its tool and first lines.
Result<JsonArray> hold_prompts(sql::Connection& live, sql::Connection& staging) {
  JsonArray held;
  if (!TRY(table_exists(staging, "prompts")) || !TRY(table_exists(live, "prompts"))) return held;
  constexpr std::string_view kColumns =
      "SELECT id, app_type, name, content, description, enabled, created_at, updated_at FROM prompts";
  // The column numbers follow the order in `kColumns`, so the two must be changed together. Rows
  // of a tool this program does not know are skipped.
  const auto read_rows = [](sql::Statement& rows) -> Result<std::vector<std::pair<AppType, Prompt>>> {
    std::vector<std::pair<AppType, Prompt>> read;
    while (TRY(rows.step())) {
      const auto app = parse_app_type(TRY(rows.text(1)));
      if (!app) continue;
      Prompt prompt;
      prompt.id = TRY(rows.text(0));
      prompt.name = TRY(rows.text(2));
      prompt.content = TRY(rows.text(3));
      prompt.description = TRY(rows.optional_text(4));
      prompt.enabled = TRY(rows.integer(5)) != 0;
      prompt.created_at = TRY(rows.optional_integer(6));
      prompt.updated_at = TRY(rows.optional_integer(7));
      read.emplace_back(*app, std::move(prompt));
    }
    return read;
  };
  sql::Statement theirs_rows = TRY(staging.prepare(fmt::format("{} WHERE enabled = 1", kColumns)));
  // Both lists are read to the end before the first UPDATE, so the changes below cannot disturb
  // the rows being stepped through.
  const auto theirs = TRY(read_rows(theirs_rows));
  sql::Statement own_rows = TRY(live.prepare(fmt::format("{} WHERE enabled = 1", kColumns)));
  const auto own = TRY(read_rows(own_rows));
  std::vector<AppType> apps;
  for (const auto& [app, prompt] : theirs) {
    const bool mine = std::ranges::any_of(own, [&](const auto& row) {
      // Tool, id and content must agree. A prompt that differs in its name or description alone
      // still counts as this machine's own and stays on.
      return row.first == app && row.second.id == prompt.id && row.second.content == prompt.content;
    });
    if (mine) continue;
    TRY(staging.execute("UPDATE prompts SET enabled = 0 WHERE id = ?1 AND app_type = ?2", prompt.id, app));
    held.emplace_back(JsonObject{{"app", app_id(app)},
                                 {"id", prompt.id},
                                 {"name", prompt.name},
                                 {"firstLines", first_lines_of(prompt.content)},
                                 {"prompt", to_json(prompt)}});
    // Each tool is noted once, and the loop below restores prompts for these tools alone.
    if (std::ranges::find(apps, app) == apps.end()) apps.push_back(app);
  }
  // This machine's own enabled prompt of each such tool stays on, as it is here.
  for (const auto& [app, prompt] : own) {
    if (std::ranges::find(apps, app) == apps.end()) continue;
    // Turning off the tool's rows comes before the insert, which then adds this machine's prompt
    // as enabled. With p1 on here and p2 on in the data, the copy ends with p1 on and p2 off. If
    // both share an id, this machine's text takes the row and the data's is found in the review
    // entry.
    TRY(staging.execute("UPDATE prompts SET enabled = 0 WHERE app_type = ?1", app));
    TRY(
        staging.execute("INSERT OR REPLACE INTO prompts (id, app_type, name, content, description, enabled, "
                        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)",
                        prompt.id, app, prompt.name, prompt.content, prompt.description, prompt.created_at,
                        prompt.updated_at));
  }
  return held;
}

// A tool whose id is "claude" has its snippet under "common_config_claude". Holding, putting back
// and rewriting a snippet share this key.
std::string snippet_key(AppType app) { return fmt::format("common_config_{}", app_id(app)); }

/// What the snippets bring that their tools do not keep is taken out, unless this machine's snippet has it.
Result<> hold_snippets(sql::Connection& live, sql::Connection& staging, JsonArray& listed) {
  const bool live_settings = TRY(table_exists(live, "settings"));
  for (const ToolTraits& tool : all_tool_traits()) {
    if (tool.common_snippet == CommonSnippet::None) continue;
    const auto text =
        TRY(staging.query_text("SELECT value FROM settings WHERE key = ?1", snippet_key(tool.app)));
    if (!text || !*text) continue;
    // Stays empty without a live settings table. That case, a missing row and a NULL value are all
    // passed on as an empty snippet of this machine's.
    std::optional<std::optional<std::string>> own;
    if (live_settings)
      own = TRY(live.query_text("SELECT value FROM settings WHERE key = ?1", snippet_key(tool.app)));
    std::vector<HeldMember> held;
    const std::string kept =
        hold_outside_snippet(tool.app, **text, own && *own ? std::string_view(**own) : "", held);
    // No provider is named, which is how `put_back_variables` recognises a snippet member.
    for (const HeldMember& member : held) listed.emplace_back(held_entry(tool.app, std::nullopt, member));
    // What was judged is what stays, in the form it was read in.
    if (kept == **text) continue;
    TRY(staging.execute("UPDATE settings SET value = ?1 WHERE key = ?2", kept, snippet_key(tool.app)));
  }
  return {};
}

/// What the providers' settings bring that their tools do not keep is taken out, unless this machine's
/// provider of the same id has it.
Result<> hold_provider_settings(sql::Connection& live, sql::Connection& staging, JsonArray& listed) {
  // Updates are gathered here and run after the reading statement's block has closed: SQLite does
  // not define whether a running SELECT sees rows changed under it.
  struct Changed {
    std::string id, app, settings;
  };
  std::vector<Changed> changed;
  const bool live_providers = TRY(table_exists(live, "providers"));
  {
    sql::Statement rows = TRY(staging.prepare("SELECT id, app_type, settings_config FROM providers"));
    while (TRY(rows.step())) {
      const std::string id = TRY(rows.text(0));
      const std::string app_text = TRY(rows.text(1));
      const auto app = parse_app_type(app_text);
      if (!app) continue;
      const std::string text = TRY(rows.text(2));
      // Stays empty when this machine has no provider with this id for this tool; an id alone does
      // not identify a provider.
      std::optional<std::string> own_text;
      if (live_providers) {
        const auto found = TRY(live.query_text(
            "SELECT settings_config FROM providers WHERE id = ?1 AND app_type = ?2", id, app_text));
        if (found && *found) own_text = **found;
      }
      // Read as the store reads it: settings that are not an object are held whole, and the provider keeps
      // this machine's, or none.
      auto settings = parse_json(text);
      if (!settings || !settings->is_object()) {
        // The same unreadable text already stands on this machine, so the data brings nothing new.
        if (own_text == text) continue;
        // The kind "text" with an empty path means the whole settings text. It is the one kind
        // `held_member` accepts without a path, and it is written back as it came instead of being
        // merged.
        listed.emplace_back(held_entry(*app, id, {"text", {}, Json(text), "unreadable", {}}));
        changed.push_back({id, app_text, own_text.value_or("{}")});
        continue;
      }
      std::optional<Json> own;
      // Settings of this machine's that do not parse become a JSON null, still passed as a
      // pointer; a null pointer is passed when there is no such provider here or its settings are
      // NULL.
      if (own_text) own = parse_json(*own_text).value_or(Json());
      const std::vector<HeldMember> held = hold_outside_settings(*app, *settings, own ? &*own : nullptr);
      // Nothing was held, so the row keeps its original text and is not written again in another
      // JSON layout.
      if (held.empty()) continue;
      for (const HeldMember& member : held) listed.emplace_back(held_entry(*app, id, member));
      // `settings` is written after the held members were taken out of it in place by
      // `hold_outside_settings`.
      changed.push_back({id, app_text, write_json(*settings)});
    }
  }
  for (const Changed& row : changed) {
    TRY(staging.execute("UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = ?3",
                        row.settings, row.id, row.app));
  }
  return {};
}

/// Every app and provider row that taking the review in changes, as they are before it: the held providers
/// whose settings come back, the providers and the snippets that variables go back into.
Result<std::vector<SettledReview::App>> rows_before(Database& database, const Json& review) {
  std::vector<SettledReview::App> apps;
  // Finds the tool's entry or appends an empty one. The reference points into a vector that may
  // move when it grows, so use it before the next call and do not store it.
  const auto app_entry = [&](AppType app) -> SettledReview::App& {
    const auto found = std::ranges::find(apps, app, &SettledReview::App::app);
    if (found != apps.end()) return *found;
    return apps.emplace_back(SettledReview::App{app, {}, false, {}});
  };
  const auto provider_before = [&](AppType app, std::string_view id) -> Result<> {
    SettledReview::App& entry = app_entry(app);
    // A provider named in both lists, or by several variables, is recorded once. One that no
    // longer exists adds no row, though its tool's entry is there already.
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
      // A universal provider's record and a settings key change no provider row and no snippet.
      if (!app || entry["kind"].text() == "universal provider" || entry["kind"].text() == "setting key")
        continue;
      // The two lists name the provider under different keys: `id` for a held provider, `provider`
      // for a variable.
      const auto id = entry[std::string_view(list) == "providers" ? "id" : "provider"].string();
      if (id) {
        TRY(provider_before(*app, *id));
      } else if (SettledReview::App& entry = app_entry(*app); !entry.snippet) {
        // Loaded once for each tool, however many members go back into its snippet. An absent
        // snippet is recorded as an empty string, so `snippet_before` is set whenever `snippet` is
        // true.
        entry.snippet = true;
        entry.snippet_before = TRY(load_common_config_snippet(database, *app)).value_or(std::string());
      }
    }
  }
  return apps;
}

// A missing, NULL, unparsable or non-object review gives the same four empty lists, so callers get
// an object and need no case for "no review". The lock is held until this returns, so do not call
// it while holding that lock.
Result<Json> review_of(Database& database) {
  Database::Lock live = database.lock();
  const auto text = TRY(live->query_text("SELECT value FROM settings WHERE key = ?1", kImportReviewKey));
  if (text && *text) {
    if (auto parsed = parse_json(**text); parsed && parsed->is_object()) return std::move(*parsed);
  }
  return Json(JsonObject{{"mcpServers", JsonArray{}},
                         {"variables", JsonArray{}},
                         {"providers", JsonArray{}},
                         {"prompts", JsonArray{}}});
}

Result<> put_back_variables(sql::Connection& live, const JsonArray& variables) {
  for (const Json& item : variables) {
    // True means the item has been dealt with there. The rest are members of provider settings or
    // of a snippet, told apart below by whether `provider` is a string.
    if (TRY(put_back_data_item(live, item))) continue;
    const JsonView entry(item);
    const auto app = parse_app_type(entry["app"].text());
    const std::optional<HeldMember> member = held_member(entry);
    if (!app || !member) continue;
    if (const auto provider = entry["provider"].string(); provider && member->kind == "text") {
      // Settings that did not read go back as they came.
      TRY(live.execute("UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = ?3",
                       entry["value"].text(), *provider, app_id(*app)));
      continue;
    }
    if (const auto provider = entry["provider"].string()) {
      // Read again for each item, so several members of one provider build on each other instead
      // of the last one overwriting the rest. `rows_before` has kept the state from before the
      // first of them.
      const auto text = TRY(live.query_text(
          "SELECT settings_config FROM providers WHERE id = ?1 AND app_type = ?2", *provider, app_id(*app)));
      // The provider may have been deleted while the review waited; there is then nothing to put
      // the member into.
      if (!text || !*text) continue;
      Json settings = parse_json(**text).value_or(Json());
      // Settings that do not read as an object are left as they are, since a merge would have to
      // throw their text away.
      if (!settings.is_object()) continue;
      put_member_back(*app, settings, *member);
      TRY(live.execute("UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = ?3",
                       write_json(settings), *provider, app_id(*app)));
      continue;
    }
    const auto text = TRY(live.query_text("SELECT value FROM settings WHERE key = ?1", snippet_key(*app)));
    // A tool without a snippet starts from an empty text, and the key may have no row yet, so an
    // UPDATE would not be enough.
    TRY(live.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", snippet_key(*app),
                     put_snippet_member_back(*app, text && *text ? **text : std::string(), *member)));
  }
  return {};
}

/// The data's server that a held entry keeps, when the data changed one of this machine's.
std::optional<McpServer> changed_server(const JsonView entry) {
  // Gives nothing for an entry without `server`, for a record that does not read, and for one
  // whose id differs from the entry's, so a record cannot be written under another server's id.
  const Json* server = entry["server"].get();
  if (!server) return std::nullopt;
  auto record = from_json<McpServer>(*server);
  if (!record || record->id != entry["id"].text()) return std::nullopt;
  return std::move(*record);
}

Result<> turn_servers_back_on(sql::Connection& live, const JsonArray& servers) {
  for (const Json& item : servers) {
    const JsonView entry(item);
    const auto id = entry["id"].string();
    const JsonArray* apps = entry["apps"].array();
    if (!id || !apps) continue;
    // A changed server is written whole, with the data's flags for its tools. A new one is already
    // in the table, turned off, and needs just its flags set by the loop below.
    if (const auto record = changed_server(entry)) {
      TRY(insert_mcp_server(live, *id, *record));
      TRY(put_back_profile_members(live, item, "mcp"));
      continue;
    }
    for (const Json& name : *apps) {
      if (!name.is_string()) continue;
      const auto app = parse_app_type(name.as_string());
      // A column name cannot be a bound parameter and is formatted into the statement, so the name
      // must first parse as a tool and belong to the set that has an MCP flag.
      if (!app || !mcp_app_keys().holds(*app)) continue;
      TRY(live.execute(fmt::format("UPDATE mcp_servers SET {} = 1 WHERE id = ?1", flag_column(*app)), *id));
    }
    TRY(put_back_profile_members(live, item, "mcp"));
  }
  return {};
}

}  // namespace

Result<> hold_outside_input(sql::Connection& live, sql::Connection& staging) {
  // One transaction for every change to the staging copy, which is thrown away whole if this fails.
  sql::Transaction transaction = TRY(sql::Transaction::begin(staging));
  // Filled by several of the calls below, in their order; the user sees these lists as one.
  JsonArray variables;
  TRY(list_queued_providers(live, staging, variables));
  TRY(keep_machine_columns(live, staging));
  TRY(keep_listen_address(live, staging));
  TRY(keep_link_baseline(live, staging));
  TRY(keep_schema_indexes(staging));
  TRY(rebuild_counters(staging));
  // A review carried in the data goes before the settings are judged, so the one in the copy can
  // come just from this run.
  TRY(staging.execute("DELETE FROM settings WHERE key = ?1", kImportReviewKey));
  TRY(judge_settings_keys(live, staging, variables));
  JsonArray servers = TRY(hold_mcp_servers(live, staging));
  TRY(hold_snippets(live, staging, variables));
  TRY(hold_provider_settings(live, staging, variables));
  TRY(hold_provider_meta(live, staging, variables));
  TRY(hold_universal_providers(live, staging, variables));
  const JsonArray providers = TRY(hold_moved_current_providers(live, staging));
  JsonArray prompts = TRY(hold_prompts(live, staging));
  // Takes the servers and prompts already held and may change both lists, so it runs after they
  // are built and before the test for emptiness.
  TRY(hold_profile_members(live, staging, servers, prompts));
  // The commit is still needed with nothing held: the machine's own columns, address and baseline
  // were written above. No review is stored, so none waits.
  if (servers.empty() && variables.empty() && providers.empty() && prompts.empty())
    return transaction.commit();
  // The counts are taken before the review is built, because `variables` is moved into it.
  log::warn("[Import] held back {} MCP server(s), {} variable(s), {} provider(s) and {} prompt(s) for review",
            servers.size(), variables.size(), providers.size(), prompts.size());
  const Json review = JsonObject{{"mcpServers", servers},
                                 {"variables", std::move(variables)},
                                 {"providers", providers},
                                 {"prompts", prompts}};
  TRY(staging.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", kImportReviewKey,
                      write_json(review)));
  return transaction.commit();
}

Result<Json> read_import_review(Database& database) { return review_of(database); }

bool import_review_waits(const Json& review) {
  // A list that is missing or not an array counts as empty. A new kind of held item must be added
  // here too, or a review holding just that kind would be passed over by the settle.
  for (const auto* list : {"mcpServers", "variables", "providers", "prompts"}) {
    const JsonArray* items = JsonView(review)[list].array();
    if (items && !items->empty()) return true;
  }
  return false;
}

std::vector<std::pair<std::string, AppType>> held_mcp_servers(const Json& review) {
  // One pair for each tool: a server held for two tools gives two pairs. Changed servers are left
  // out, as `changed_mcp_servers` gives those with their full record.
  std::vector<std::pair<std::string, AppType>> held;
  const JsonArray* servers = JsonView(review)["mcpServers"].array();
  if (!servers) return held;
  for (const Json& item : *servers) {
    const JsonView entry(item);
    const auto id = entry["id"].string();
    const JsonArray* apps = entry["apps"].array();
    if (!id || !apps || changed_server(entry)) continue;
    for (const Json& name : *apps) {
      if (!name.is_string()) continue;
      const auto app = parse_app_type(name.as_string());
      if (app && mcp_app_keys().holds(*app)) held.emplace_back(std::string(*id), *app);
    }
  }
  return held;
}

std::vector<std::string> held_universal_providers(const Json& review, bool readable) {
  std::vector<std::string> ids;
  const JsonArray* variables = JsonView(review)["variables"].array();
  if (!variables) return ids;
  for (const Json& item : *variables) {
    const JsonView entry(item);
    const JsonArray* path = entry["path"].array();
    // A universal provider's record is stored among the variables, with its id as the single piece
    // of its path; entries of another shape are passed over.
    if (entry["kind"] != "universal provider" || !entry["value"].get() || !path || path->size() != 1 ||
        !path->front().is_string())
      continue;
    const std::string id(path->front().as_string());
    // `readable` picks one of two groups, the records that can be read or those that cannot; a
    // call does not return both.
    if (universal_record_readable(id, *entry["value"].get()) == readable) ids.push_back(id);
  }
  return ids;
}

std::vector<std::pair<AppType, Prompt>> held_prompts(const Json& review) {
  std::vector<std::pair<AppType, Prompt>> held;
  if (const JsonArray* prompts = JsonView(review)["prompts"].array()) {
    for (const Json& item : *prompts) {
      const auto app = parse_app_type(JsonView(item)["app"].text());
      const Json* record = JsonView(item)["prompt"].get();
      // An entry without a known tool or a readable record is skipped, and the rest are still
      // returned.
      if (!app || !record) continue;
      if (auto prompt = from_json<Prompt>(*record)) held.emplace_back(*app, std::move(*prompt));
    }
  }
  return held;
}

std::vector<McpServer> changed_mcp_servers(const Json& review) {
  std::vector<McpServer> changed;
  if (const JsonArray* servers = JsonView(review)["mcpServers"].array()) {
    for (const Json& item : *servers) {
      if (auto record = changed_server(JsonView(item))) changed.push_back(std::move(*record));
    }
  }
  return changed;
}

std::string settled_review_note(const SettledReview& settled) {
  // The JSON that `read_settled_review_note` reads back; a key renamed here must be renamed there.
  // `before` holds the provider rows as they were, not as the settle leaves them.
  JsonArray apps;
  for (const SettledReview::App& app : settled.apps) {
    JsonArray before;
    for (const Provider& provider : app.before) before.push_back(to_json(provider));
    JsonObject entry{{"app", app_id(app.app)}, {"before", Json(std::move(before))}, {"snippet", app.snippet}};
    // Left out when not set, so reading the note back keeps "not recorded" apart from an empty
    // snippet.
    if (app.snippet_before) entry["snippetBefore"] = *app.snippet_before;
    apps.push_back(Json(std::move(entry)));
  }
  JsonArray switches;
  for (const auto& [app, id] : settled.switches)
    switches.push_back(Json(JsonObject{{"app", app_id(app)}, {"provider", id}}));
  JsonArray universal;
  for (const std::string& id : settled.universal) universal.emplace_back(id);
  return write_json(Json(JsonObject{{"apps", Json(std::move(apps))},
                                    {"switches", Json(std::move(switches))},
                                    {"universal", Json(std::move(universal))}}));
}

Result<SettledReview> read_settled_review_note(std::string_view note) {
  const auto read = parse_json(note);
  // Reading is strict, unlike the readers of the review: one bad row fails the whole note, so that
  // work is not continued from part of a list.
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
  // Both lists are required, though either may be empty.
  if (!apps || !switches) return fail_message("the note of the settle cannot be read: {}", note);
  for (const Json& item : *apps) {
    const JsonView entry(item);
    // A missing `snippet` reads as false, meaning the tool's snippet was not touched.
    SettledReview::App app{TRY(app_of(entry)), {}, entry["snippet"].boolean().value_or(false), {}};
    if (const auto text = entry["snippetBefore"].string()) app.snippet_before = std::string(*text);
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
  // A note of an earlier version has none.
  if (const JsonArray* universal = view["universal"].array()) {
    for (const Json& id : *universal) {
      if (!id.is_string()) return fail_message("the note of the settle cannot be read: {}", note);
      settled.universal.emplace_back(id.as_string());
    }
  }
  return settled;
}

Json chosen_items(const Json& review, const ReviewChoice& take) {
  // The review is filtered, not the choice: the result keeps the review's order, and a chosen item
  // that the review does not hold adds nothing.
  const auto listed = [&](std::string_view list, const auto& taken) {
    JsonArray kept;
    if (const JsonArray* items = JsonView(review)[list].array()) {
      for (const Json& item : *items) {
        if (taken(item)) kept.push_back(item);
      }
    }
    return kept;
  };
  const auto among = [](const std::vector<Json>& chosen) {
    // Equality of the whole JSON value decides, so a caller must hand back these entries exactly
    // as it read them. Servers are matched by id alone.
    return [&chosen](const Json& item) { return std::ranges::find(chosen, item) != chosen.end(); };
  };
  return JsonObject{{"mcpServers", listed("mcpServers",
                                          [&](const Json& item) {
                                            const auto id = JsonView(item)["id"].string();
                                            return id && std::ranges::find(take.mcp_servers, *id) !=
                                                             take.mcp_servers.end();
                                          })},
                    {"variables", listed("variables", among(take.variables))},
                    {"providers", listed("providers", among(take.providers))},
                    {"prompts", listed("prompts", among(take.prompts))}};
}

Result<SettledReview> settle_import_review(Database& database, bool accept, const ReviewChoice* take) {
  const Json waiting = TRY(review_of(database));
  SettledReview settled;
  // Returns before any write when nothing waits, so a second settle of the same review changes
  // nothing.
  if (!import_review_waits(waiting)) return settled;
  // What is not chosen is left out: the review goes either way.
  const Json review = take ? chosen_items(waiting, *take) : waiting;
  // A choice counts as accepting even when `accept` is false. Without a choice, true takes the
  // whole review in and false takes nothing in.
  accept = accept || take != nullptr;
  if (accept) {
    // Must run before the changes below, or the rows recorded as "before" would already carry the
    // data's settings.
    settled.apps = TRY(rows_before(database, review));
    settled.universal = held_universal_providers(review);
  }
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
    // A prompt taken in is its tool's enabled one (its file follows through the caller, as enabling it does).
    if (const JsonArray* prompts = JsonView(review)["prompts"].array()) {
      for (const Json& item : *prompts) TRY(put_back_profile_members(live.connection(), item, "prompts"));
    }
    for (const auto& [app, prompt] : held_prompts(review)) {
      // Turned off inside the loop, so if two prompts of one tool are taken in, the later one in
      // the review ends up enabled.
      TRY(live->execute("UPDATE prompts SET enabled = 0 WHERE app_type = ?1", app));
      TRY(
          live->execute("INSERT OR REPLACE INTO prompts (id, app_type, name, content, description, enabled, "
                        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)",
                        prompt.id, app, prompt.name, prompt.content, prompt.description, prompt.created_at,
                        prompt.updated_at));
    }
    // The tools' files follow after the commit: a kill before they have has the next start finish it.
    if (!settled.apps.empty() || !settled.switches.empty() || !settled.universal.empty()) {
      // Written in the same transaction as the changes it describes, so neither is stored without
      // the other. Servers and prompts alone write no note.
      TRY(live->execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
                        kSettleFollowPendingKey, settled_review_note(settled)));
    }
  }
  // Runs on refusal as well, and removes the items that were not chosen along with the rest: a
  // review is settled once.
  TRY(live->execute("DELETE FROM settings WHERE key = ?1", kImportReviewKey));
  TRY(transaction.commit());
  return settled;
}

}  // namespace quilvane
