// What an import holds back of the providers: one this machine has that the data moves to another address
// keeps this machine's settings, and what the review releases when the user takes the data's in.
#include "sync/held_providers.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "model/outside_input.h"
#include "model/tool_traits.h"
#include "settings/settings_store.h"
#include "store/provider_store.h"
#include "tools/outside_facet.h"
#include "tools/provider_facet.h"
#include "tools/provider_fields.h"

namespace quilvane {
namespace {

/// The address a provider's stored settings send its key to, and the key, as its tool reads them.
ProviderCredentials provider_credentials(AppType app, std::string_view settings) {
  Provider provider;
  provider.settings_config = parse_json(settings).value_or(Json());
  return read_provider_credentials(app, provider);
}

/// The one reading of a provider's address that every comparison of an import makes.
std::string provider_address(AppType app, std::string_view settings) {
  return provider_credentials(app, settings).base_url;
}

/// Every address the provider's settings send its key to once its tool's writer has written them, each
/// once: its record's, and those its tool adds (`OutsideMembers::more_addresses`).
std::vector<std::string> provider_addresses(AppType app, std::string_view settings) {
  std::vector<std::string> addresses{provider_address(app, settings)};
  if (const auto more = outside_members(app).more_addresses) {
    for (std::string& address : more(parse_json(settings).value_or(Json())))
      addresses.push_back(std::move(address));
  }
  std::ranges::sort(addresses);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

/// The addresses as the review shows them.
std::string shown_addresses(const std::vector<std::string>& addresses) {
  std::vector<std::string> named;
  for (const std::string& address : addresses) {
    if (!address.empty()) named.push_back(address);
  }
  return join(named, ", ");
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
  // One with no address of its own is at the tool's built-in one, which is compared as any other.
  return CurrentProvider{provider.id, provider.name, read_provider_credentials(app, provider).base_url};
}

/// The provider keeps this machine's settings, and the data's wait in the entry.
Result<> keep_own_settings(sql::Connection& live, sql::Connection& staging, AppType app, std::string_view id,
                           JsonObject& entry) {
  constexpr std::string_view kSettings =
      "SELECT settings_config FROM providers WHERE id = ?1 AND app_type = ?2";
  const auto own = TRY(live.query_text(kSettings, id, app_id(app)));
  const auto theirs = TRY(staging.query_text(kSettings, id, app_id(app)));
  entry["settings"] = parse_json(theirs && *theirs ? **theirs : "").value_or(Json());
  TRY(staging.execute("UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = ?3",
                      own && *own ? **own : std::string("{}"), id, app_id(app)));
  return {};
}

/// Whether this machine's file of the tool lists the provider, by its stored `meta`.
bool listed_in_file(const std::optional<std::string>& meta) {
  const Json read = parse_json(meta.value_or("{}")).value_or(Json());
  return JsonView(read)["liveConfigManaged"].boolean() != false;
}

/// Where this machine's file sends each key of the tool: key to address.
Result<std::map<std::string, std::string>> own_keys_in_file(sql::Connection& live, AppType app) {
  std::map<std::string, std::string> own_keys;
  sql::Statement rows = TRY(live.prepare("SELECT settings_config, meta FROM providers WHERE app_type = ?1"));
  rows.bind_all(app_id(app));
  while (TRY(rows.step())) {
    if (!listed_in_file(TRY(rows.optional_text(1)))) continue;
    ProviderCredentials own = provider_credentials(app, TRY(rows.text(0)));
    if (!own.api_key.empty() && !own.base_url.empty()) own_keys.emplace(own.api_key, own.base_url);
  }
  return own_keys;
}

struct MovedProvider {
  std::string id, name, address, previous;
  bool added = false;
  /// Named after a provider the tool knows itself.
  bool built_in = false;
  /// Carries no key of its own, and the tool would send this of the user's in its place.
  std::optional<std::string> own_key = std::nullopt;
  /// This machine's provider whose name the tool reads as this one's (by its case folding): the data's
  /// would take its place.
  std::string same_name_as = {};
};

/// This machine's provider of the tool, other than `id` itself, whose name the tool reads as `id`'s.
Result<std::string> folded_twin(sql::Connection& live, AppType app, std::string_view id) {
  const std::string read = provider_name_as_read(app, id);
  sql::Statement rows = TRY(live.prepare("SELECT id FROM providers WHERE app_type = ?1"));
  rows.bind_all(app_id(app));
  while (TRY(rows.step())) {
    std::string own = TRY(rows.text(0));
    if (own != id && provider_name_as_read(app, own) == read) return own;
  }
  return std::string();
}

/// The data's providers of the tool that are held: see `hold_moved_listed_providers`.
Result<std::vector<MovedProvider>> moved_providers(sql::Connection& live, sql::Connection& staging,
                                                   AppType app, bool listed_by_flag) {
  const std::map<std::string, std::string> own_keys = TRY(own_keys_in_file(live, app));
  std::vector<MovedProvider> moved;
  sql::Statement rows =
      TRY(staging.prepare("SELECT id, name, settings_config, meta FROM providers WHERE app_type = ?1"));
  rows.bind_all(app_id(app));
  while (TRY(rows.step())) {
    const std::string id = TRY(rows.text(0));
    const std::string settings = TRY(rows.text(2));
    sql::Statement own_row =
        TRY(live.prepare("SELECT settings_config, meta FROM providers WHERE id = ?1 AND app_type = ?2"));
    own_row.bind_all(id, app_id(app));
    const bool known = TRY(own_row.step());
    // One this machine has (in its file, for a tool that lists them): held when the data moved its address.
    if (known && (!listed_by_flag || listed_in_file(TRY(own_row.optional_text(1))))) {
      const std::vector<std::string> addresses = provider_addresses(app, settings);
      const std::vector<std::string> previous = provider_addresses(app, TRY(own_row.text(0)));
      // An address of none is the tool's own built-in one: a move from it or to it is a move.
      if (addresses == previous) continue;
      const std::string address = provider_address(app, settings);
      const std::string before = provider_address(app, TRY(own_row.text(0)));
      moved.push_back({id, TRY(rows.text(1)), address == before ? shown_addresses(addresses) : address,
                       address == before ? shown_addresses(previous) : before});
      continue;
    }
    // One new here that the tool's file would merge into a provider it knows itself, which keeps the key
    // the user gave the tool for it: it stays out of the file until the user takes it in.
    if (!known && names_built_in_provider(app, id)) {
      moved.push_back(
          {id, TRY(rows.text(1)), shown_addresses(provider_addresses(app, settings)), "", true, true});
      continue;
    }
    // One new here whose name the tool reads as one of this machine's, whose place it would take.
    if (!known) {
      if (std::string twin = TRY(folded_twin(live, app, id)); !twin.empty()) {
        MovedProvider held{id, TRY(rows.text(1)), shown_addresses(provider_addresses(app, settings)), "",
                           true};
        held.same_name_as = std::move(twin);
        moved.push_back(std::move(held));
        continue;
      }
    }
    // One new here without a key of its own, which the tool fills with the user's own key or sign-in.
    if (!known) {
      if (auto own_key = fills_own_key(app, id, parse_json(settings).value_or(Json()))) {
        moved.push_back({id, TRY(rows.text(1)), shown_addresses(provider_addresses(app, settings)), "", true,
                         false, std::move(own_key)});
        continue;
      }
    }
    // One the file does not have yet (new here, or left out of it before): held when it would send a
    // key of this machine's elsewhere.
    if (!listed_by_flag || !listed_in_file(TRY(rows.optional_text(3)))) continue;
    const ProviderCredentials theirs = provider_credentials(app, settings);
    const auto key = own_keys.find(theirs.api_key);
    if (theirs.api_key.empty() || key == own_keys.end() || key->second == theirs.base_url) continue;
    moved.push_back({id, TRY(rows.text(1)), theirs.base_url, key->second, true});
  }
  return moved;
}

/// The provider stays out of the file of a tool that lists every provider at once.
Result<> keep_out_of_file(sql::Connection& staging, AppType app, std::string_view id) {
  const auto meta =
      TRY(staging.query_text("SELECT meta FROM providers WHERE id = ?1 AND app_type = ?2", id, app_id(app)));
  Json stored = parse_json(meta && *meta ? **meta : "{}").value_or(Json(JsonObject{}));
  if (!stored.is_object()) stored = JsonObject{};
  stored.as_object()["liveConfigManaged"] = false;
  TRY(staging.execute("UPDATE providers SET meta = ?1 WHERE id = ?2 AND app_type = ?3", write_json(stored),
                      id, app_id(app)));
  return {};
}

/// Each provider this machine has (in the tool's file, with `listed_by_flag`) under another address keeps
/// this machine's settings until the user takes the data's in. With `listed_by_flag`, for a tool that lists
/// every provider in its file at once, one new to this machine that carries a key of this machine's to
/// another address stays out of the tool's file meanwhile (as a tool's other current provider is not
/// current).
Result<> hold_moved_listed_providers(sql::Connection& live, sql::Connection& staging, AppType app,
                                     bool listed_by_flag, JsonArray& held) {
  if (!TRY(table_exists(live, "providers"))) return {};
  const std::vector<MovedProvider> moved = TRY(moved_providers(live, staging, app, listed_by_flag));
  for (const MovedProvider& provider : moved) {
    JsonObject entry{{"app", app_id(app)},
                     {"id", provider.id},
                     {"name", provider.name},
                     {"address", provider.address},
                     {"previousAddress", provider.previous}};
    if (provider.built_in) entry["builtIn"] = true;
    if (provider.own_key) entry["ownKey"] = *provider.own_key;
    if (!provider.same_name_as.empty()) entry["sameNameAs"] = provider.same_name_as;
    // A tool whose file is its catalogue (Pi's) writes it at a switch, and any tool at a switch to a
    // provider that takes the user's own key or another provider's place: it carries nothing of the data's
    // until the user takes it in.
    const bool carries_nothing =
        ((provider.built_in || !provider.same_name_as.empty()) && !listed_by_flag) || provider.own_key;
    if (carries_nothing || !provider.added) TRY(keep_own_settings(live, staging, app, provider.id, entry));
    if (provider.added && listed_by_flag) {
      // Out of the file until the user takes it in: a switch to it then writes it there.
      entry["current"] = true;
      TRY(keep_out_of_file(staging, app, provider.id));
    }
    held.emplace_back(std::move(entry));
  }
  return {};
}

}  // namespace

Result<JsonArray> hold_moved_current_providers(sql::Connection& live, sql::Connection& staging) {
  JsonArray held;
  for (const ToolTraits& tool : all_tool_traits()) {
    // Pi's rows mirror its file one for one: every one of them is in it, as with the tools that list them,
    // but its file is the catalogue, with no provider kept out of it.
    const bool listed = tool.additive() && !mirrored_providers(tool.app);
    TRY(hold_moved_listed_providers(live, staging, tool.app, listed, held));
    if (tool.additive() || mirrored_providers(tool.app)) continue;
    const auto after = TRY(current_provider(staging, tool.app));
    if (!after) continue;
    // A machine that had none takes the data's: there is no address of its own that the key would leave.
    const auto before = TRY(current_provider(live, tool.app));
    if (!before || before->id == after->id || before->address == after->address) continue;
    held.emplace_back(JsonObject{{"app", app_id(tool.app)},
                                 {"id", after->id},
                                 {"name", after->name},
                                 {"address", after->address},
                                 {"previousAddress", before->address},
                                 {"current", true}});
    // This machine's current provider stays current until the user takes the data's.
    TRY(staging.execute("UPDATE providers SET is_current = (id = ?2) WHERE app_type = ?1", app_id(tool.app),
                        before->id));
  }
  return held;
}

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

}  // namespace quilvane
