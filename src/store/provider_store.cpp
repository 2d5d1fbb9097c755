/*
 * Keeps providers, their endpoints, the current-provider flag and the failover flag in the
 * database, with rows identified by provider id and app together. Whole providers are written by
 * save_provider_in inside a transaction; full reads go through kProviderColumns and read_provider,
 * which depend on each other's column order. The flags is_current and in_failover_queue belong to
 * the stored row, so saving an existing provider leaves them alone and separate functions change
 * them. Public functions that run SQL take the database lock themselves, and combined ones such as
 * seed_official_providers call them in turn without holding it.
 */
#include "store/provider_store.h"

#include <fmt/format.h>

#include "base/json_readings.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "store/settings_store.h"

namespace quilvane {
namespace {

// read_provider finds each value by its place in this list, counted from 0: settings_config is 2,
// meta is 10 and in_failover_queue is 11. A column added or moved here needs the same change
// there, and read_all_providers also fetches column 2 directly. is_current is not in the list, so
// a Provider read this way does not tell whether it is current.
constexpr std::string_view kProviderColumns =
    "id, name, settings_config, website_url, category, created_at, sort_index, notes, icon, icon_color, "
    "meta, "
    "in_failover_queue";

// A missing index stays empty and is not an error. SQLite integers are signed while the index is
// unsigned, so a negative value is refused; a plain cast would turn -1 into 18446744073709551615.
Result<std::optional<std::uint64_t>> read_sort_index(const sql::Statement& statement, int column) {
  const auto value = TRY(statement.optional_integer(column));
  if (!value) return std::nullopt;
  if (*value < 0) {
    return fail(
        AppError::database(fmt::format("Integral value out of range at index {}: {}", column, *value)));
  }
  return static_cast<std::uint64_t>(*value);
}

/// Damaged JSON in a stored row never makes the provider unreadable: null settings, default options. Without
/// `with_settings` they stay null, for a caller that reads them otherwise.
Result<Provider> read_provider(const sql::Statement& row, int first, bool with_settings = true) {
  Provider provider;
  provider.id = TRY(row.text(first + 0));
  provider.name = TRY(row.text(first + 1));
  if (with_settings)
    replace_value(provider.settings_config, parse_json(TRY(row.text(first + 2))).value_or(Json()));
  provider.website_url = TRY(row.optional_text(first + 3));
  provider.category = TRY(row.optional_text(first + 4));
  provider.created_at = TRY(row.optional_integer(first + 5));
  provider.sort_index = TRY(read_sort_index(row, first + 6));
  provider.notes = TRY(row.optional_text(first + 7));
  provider.icon = TRY(row.optional_text(first + 8));
  provider.icon_color = TRY(row.optional_text(first + 9));
  // meta is set whatever the stored text holds, which read_all_providers counts on when it writes
  // through provider.meta without a check.
  provider.meta = from_json_text<ProviderMeta>(TRY(row.text(first + 10))).value_or(ProviderMeta{});
  provider.in_failover_queue = TRY(row.boolean(first + 11));
  return provider;
}

// Lists one provider's endpoints, oldest first and by url where the times are equal. An endpoint
// without a stored time gets added_at 0, while a missing last_used stays empty. It works on the
// caller's connection, since read_all_providers calls it with the lock held.
Result<OrderedMap<CustomEndpoint>> read_endpoints(sql::Connection& connection, AppType app,
                                                  std::string_view provider_id) {
  sql::Statement statement = TRY(
      connection.prepare("SELECT url, added_at, last_used FROM provider_endpoints WHERE provider_id = ?1 AND "
                         "app_type = ?2 ORDER BY added_at "
                         "ASC, url ASC"));
  statement.bind_all(provider_id, app);
  OrderedMap<CustomEndpoint> endpoints;
  while (TRY(statement.step())) {
    std::string url = TRY(statement.text(0));
    const std::int64_t added_at = TRY(statement.optional_integer(1)).value_or(0);
    endpoints[url] = CustomEndpoint{url, added_at, TRY(statement.optional_integer(2))};
  }
  return endpoints;
}

// A provider the program can create itself. settings is JSON text, parsed by provider_from_seed
// when the row is built; its shape differs by app, for instance an env object for Claude and a
// config string for GrokBuild.
struct OfficialSeed {
  std::string_view id, name;
  AppType app;
  std::string_view website, icon, icon_color, settings;
};

// Each app appears once here with an id of its own. is_official_seed_id knows official rows by
// these ids alone, so if an id were renamed, rows stored under the old one would count as
// non-official.
constexpr OfficialSeed kOfficialSeeds[] = {
    {"claude-official", "Claude Official", AppType::Claude, "https://www.anthropic.com/claude-code",
     "anthropic", "#D4915D", R"({"env":{}})"},
    {"claude-desktop-official", "Claude Desktop Official", AppType::ClaudeDesktop,
     "https://claude.ai/download", "anthropic", "#D4915D", R"({"env":{}})"},
    {"codex-official", "OpenAI Official", AppType::Codex, "https://openai.com/codex", "openai", "#00A67E",
     R"({"auth":{},"config":""})"},
    {"gemini-official", "Google Official", AppType::Gemini, "https://ai.google.dev", "gemini", "#4285F4",
     R"({"env":{},"config":{}})"},
    {"grokbuild-official", "Grok Official", AppType::GrokBuild, "https://x.ai/grok", "grok", "currentColor",
     R"({"config":""})"},
};

// Meta, notes and the failover flag keep the defaults of Provider; the caller supplies the
// creation time and the place in the list.
Result<Provider> provider_from_seed(const OfficialSeed& seed, std::int64_t created_at,
                                    std::uint64_t sort_index) {
  auto settings = parse_json(seed.settings);
  if (!settings)
    return fail(
        AppError::database(fmt::format("Seed JSON parse failed for {}: {}", seed.id, settings.error())));
  Provider provider;
  provider.id = seed.id;
  provider.name = seed.name;
  provider.settings_config = std::move(*settings);
  provider.website_url = std::string(seed.website);
  provider.category = "official";
  provider.created_at = created_at;
  provider.sort_index = sort_index;
  provider.icon = std::string(seed.icon);
  provider.icon_color = std::string(seed.icon_color);
  return provider;
}

// Updates the row if id and app are already stored, otherwise inserts it. The caller holds the
// lock and the transaction. An update keeps is_current and in_failover_queue from the row,
// whatever `provider` says, so saving edited settings can neither switch the current provider nor
// change the queue. Endpoints are written along with a new row; for a stored one those in
// `provider` are ignored and provider_endpoints is left as it is, to be changed through the
// endpoint functions further down.
Result<> save_provider_in(sql::Connection& connection, AppType app, const Provider& provider) {
  // Endpoints live in their own table; the stored options never carry them.
  ProviderMeta meta = provider.meta.value_or(ProviderMeta{});
  // Takes the endpoints out of the local copy, leaving an empty map, so that meta_text below is
  // written without them; `provider` itself is not changed.
  OrderedMap<CustomEndpoint> endpoints = std::exchange(meta.custom_endpoints, {});

  std::optional<std::pair<bool, bool>> existing;
  if (auto lookup = connection.prepare(
          "SELECT is_current, in_failover_queue FROM providers WHERE id = ?1 AND app_type = ?2")) {
    lookup->bind_all(provider.id, app);
    if (lookup->step().value_or(false)) {
      auto is_current = lookup->boolean(0);
      auto in_queue = lookup->boolean(1);
      if (is_current && in_queue) existing = std::pair(*is_current, *in_queue);
    }
  }
  const std::string settings = write_json(provider.settings_config);
  const std::string meta_text = write_json(to_json(meta));

  if (existing) {
    TRY(connection.execute(
        "UPDATE providers SET name = ?1, settings_config = ?2, website_url = ?3, category = ?4, created_at = "
        "?5, "
        "sort_index = ?6, notes = ?7, icon = ?8, icon_color = ?9, meta = ?10, is_current = ?11, "
        "in_failover_queue = ?12 WHERE id = ?13 AND app_type = ?14",
        provider.name, settings, provider.website_url, provider.category, provider.created_at,
        provider.sort_index, provider.notes, provider.icon, provider.icon_color, meta_text, existing->first,
        existing->second, provider.id, app));
  } else {
    // A new row starts as not current, and its failover flag comes from `provider`.
    TRY(connection.execute(
        "INSERT INTO providers (id, app_type, name, settings_config, website_url, category, created_at, "
        "sort_index, notes, icon, icon_color, meta, is_current, in_failover_queue) VALUES (?1, ?2, ?3, ?4, "
        "?5, "
        "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        provider.id, app, provider.name, settings, provider.website_url, provider.category,
        provider.created_at, provider.sort_index, provider.notes, provider.icon, provider.icon_color,
        meta_text, false, provider.in_failover_queue));
    for (const auto& [url, endpoint] : endpoints) {
      TRY(connection.execute(
          "INSERT INTO provider_endpoints (provider_id, app_type, url, added_at, last_used) "
          "VALUES (?1, ?2, ?3, ?4, ?5)",
          provider.id, app, url, endpoint.added_at, endpoint.last_used));
    }
  }
  return {};
}

}  // namespace

// Returns false if the app has no such provider. SQLite counts matched rows, so setting the value
// already stored returns true as well.
Result<bool> set_provider_sort_index(Database& database, AppType app, std::string_view id,
                                     std::optional<std::uint64_t> sort_index) {
  auto lock = database.lock();
  const int changed = TRY(lock.connection().execute(
      "UPDATE providers SET sort_index = ?1 WHERE id = ?2 AND app_type = ?3", sort_index, id, app));
  return changed > 0;
}

Result<> save_provider(Database& database, AppType app, const Provider& provider) {
  return save_providers(database, app, std::span(&provider, 1));
}

// One transaction covers the whole span, and the first failure returns before commit() is reached,
// so a batch is not committed in part. If the same id occurs twice, the first entry inserts the
// row and the second updates it.
Result<> save_providers(Database& database, AppType app, std::span<const Provider> providers) {
  auto lock = database.lock();
  sql::Connection& connection = lock.connection();
  sql::Transaction transaction = TRY(sql::Transaction::begin(connection));
  for (const Provider& provider : providers) TRY(save_provider_in(connection, app, provider));
  return transaction.commit();
}

Result<> delete_provider_row(Database& database, AppType app, std::string_view id) {
  auto lock = database.lock();
  TRY(lock->execute("DELETE FROM providers WHERE id = ?1 AND app_type = ?2", id, app));
  return {};
}

Result<std::set<std::string>> get_provider_ids(Database& database, AppType app) {
  auto lock = database.lock();
  sql::Statement statement = TRY(lock->prepare("SELECT id FROM providers WHERE app_type = ?1"));
  statement.bind_all(app);
  std::set<std::string> ids;
  while (TRY(statement.step())) ids.insert(TRY(statement.text(0)));
  return ids;
}

namespace {

/// Each of the app's rows in list order, with its endpoints, handed to `take`; without `with_settings`, with
/// the text of its settings instead.
template <class Take>
Result<> read_all_providers(Database& database, AppType app, bool with_settings, Take&& take) {
  // The lock stays held until the loop ends, while `take` runs too, so `take` should not call
  // functions here that lock the database.
  auto lock = database.lock();
  // A provider without a sort index is treated as 999999 and so follows those with smaller ones;
  // creation time and then id settle ties, which keeps the order the same from call to call.
  sql::Statement statement = TRY(lock->prepare(fmt::format(
      "SELECT {} FROM providers WHERE app_type = ?1 ORDER BY COALESCE(sort_index, 999999), created_at "
      "ASC, id ASC",
      kProviderColumns)));
  statement.bind_all(app);
  while (TRY(statement.step())) {
    Provider provider = TRY(read_provider(statement, 0, with_settings));
    provider.meta->custom_endpoints = TRY(read_endpoints(lock.connection(), app, provider.id));
    const std::string text = with_settings ? std::string() : TRY(statement.text(2));
    take(std::move(provider), text);
  }
  return {};
}

}  // namespace

Result<OrderedMap<Provider>> get_all_providers(Database& database, AppType app) {
  OrderedMap<Provider> providers;
  TRY(read_all_providers(database, app, true, [&](Provider provider, std::string_view) {
    std::string id = provider.id;
    // Moved in with the memory its settings were read into: assigned over the new entry's, they would be
    // copied into that one's.
    Provider& entry = providers[id];
    Json settings = std::move(provider.settings_config);
    entry = std::move(provider);
    replace_value(entry.settings_config, std::move(settings));
  }));
  return providers;
}

// Parses the settings through parse_json_shared into a read-only value beside the provider, whose
// own settings_config stays null. Text that does not parse gives a null value, as in
// read_provider, and the provider stays in the list.
Result<std::vector<ProviderLook>> look_at_all_providers(Database& database, AppType app) {
  std::vector<ProviderLook> providers;
  TRY(read_all_providers(database, app, false, [&](Provider provider, std::string_view text) {
    auto settings = parse_json_shared(text);
    providers.push_back(
        {std::move(provider), settings ? std::move(*settings) : std::make_shared<const Json>()});
  }));
  return providers;
}

// Gives nothing for an unknown id. Unlike get_all_providers, it does not read provider_endpoints,
// so custom_endpoints does not show the stored ones.
Result<std::optional<Provider>> get_provider_by_id(Database& database, std::string_view id, AppType app) {
  auto lock = database.lock();
  sql::Statement statement = TRY(lock->prepare(
      fmt::format("SELECT {} FROM providers WHERE id = ?1 AND app_type = ?2", kProviderColumns)));
  statement.bind_all(id, app);
  if (!TRY(statement.step())) return std::nullopt;
  return TRY(read_provider(statement, 0));
}

Result<bool> is_providers_table_empty(Database& database) {
  auto lock = database.lock();
  return TRY(lock->query_integer("SELECT EXISTS(SELECT 1 FROM providers)")).value_or(0) == 0;
}

Result<bool> app_has_providers(Database& database, AppType app) {
  auto lock = database.lock();
  return TRY(lock->query_integer("SELECT EXISTS(SELECT 1 FROM providers WHERE app_type = ?1)", app))
             .value_or(0) != 0;
}

// last_used is not given here; set_provider_endpoint_last_used fills it later. added_at is the
// present time and decides the place in read_endpoints.
Result<> insert_provider_endpoint(Database& database, AppType app, std::string_view provider_id,
                                  std::string_view url) {
  auto lock = database.lock();
  TRY(lock->execute(
      "INSERT INTO provider_endpoints (provider_id, app_type, url, added_at) VALUES (?1, ?2, ?3, ?4)",
      provider_id, app, url, now_unix_millis()));
  return {};
}

Result<bool> set_provider_endpoint_last_used(Database& database, AppType app, std::string_view provider_id,
                                             std::string_view url, std::int64_t last_used) {
  auto lock = database.lock();
  const int changed = TRY(lock->execute(
      "UPDATE provider_endpoints SET last_used = ?1 WHERE provider_id = ?2 AND app_type = ?3 AND url = ?4",
      last_used, provider_id, app, url));
  return changed > 0;
}

Result<> delete_provider_endpoint(Database& database, AppType app, std::string_view provider_id,
                                  std::string_view url) {
  auto lock = database.lock();
  TRY(lock->execute("DELETE FROM provider_endpoints WHERE provider_id = ?1 AND app_type = ?2 AND url = ?3",
                    provider_id, app, url));
  return {};
}

Result<std::optional<std::string>> get_current_provider_id(Database& database, AppType app) {
  auto lock = database.lock();
  sql::Statement statement =
      TRY(lock->prepare("SELECT id FROM providers WHERE app_type = ?1 AND is_current = 1 LIMIT 1"));
  statement.bind_all(app);
  if (!TRY(statement.step())) return std::nullopt;
  return TRY(statement.text(0));
}

// Clears the flag on all the app's providers, whatever their category, and then sets it on one.
// Both happen in one transaction, so a failure between them does not commit the cleared state.
Result<> set_current_provider(Database& database, AppType app, std::string_view id) {
  auto lock = database.lock();
  sql::Connection& connection = lock.connection();
  sql::Transaction transaction = TRY(sql::Transaction::begin(connection));
  TRY(connection.execute("UPDATE providers SET is_current = 0 WHERE app_type = ?1", app));
  // An unknown id would leave the app with no current provider; that is a caller's mistake, not a switch.
  if (TRY(connection.execute("UPDATE providers SET is_current = 1 WHERE id = ?1 AND app_type = ?2", id,
                             app)) != 1) {
    return fail(AppError::database(
        fmt::format("Failed to set current provider: provider '{}' not found in app '{}'", id, app)));
  }
  return transaction.commit();
}

// A missing provider, one in another category and one that is not current all give false.
Result<bool> is_current_in_category(Database& database, AppType app, std::string_view id,
                                    std::string_view category) {
  auto lock = database.lock();
  const auto value = TRY(lock->query_integer(
      "SELECT is_current FROM providers WHERE id = ?1 AND app_type = ?2 AND category = ?3", id, app,
      category));
  return value.value_or(0) != 0;
}

// One above the highest index in use, so a new provider goes after the indexed ones: 0, 1 and 5
// give 6, and gaps are not refilled. Without providers, or with no index set, MAX yields NULL and
// the result is 0.
Result<std::uint64_t> get_next_sort_index(Database& database, AppType app) {
  auto lock = database.lock();
  sql::Statement statement = TRY(lock->prepare("SELECT MAX(sort_index) FROM providers WHERE app_type = ?1"));
  statement.bind_all(app);
  if (!TRY(statement.step())) return 0;
  const auto max = TRY(read_sort_index(statement, 0));
  return max ? *max + 1 : 0;
}

// Stricter than read_provider: damaged settings or meta are reported with the provider's id
// instead of becoming null or defaults. Website, icons and the failover flag are not read and keep
// their defaults. With no current provider in the category, the result is empty.
Result<std::optional<Provider>> get_current_provider_in_category(Database& database, AppType app,
                                                                 std::string_view category) {
  auto lock = database.lock();
  sql::Statement statement = TRY(lock->prepare(
      "SELECT id, name, settings_config, category, created_at, sort_index, notes, meta FROM providers WHERE "
      "app_type = ?1 AND category = ?2 AND is_current = 1 LIMIT 1"));
  statement.bind_all(app, category);
  if (!TRY(statement.step())) return std::nullopt;
  Provider provider;
  provider.id = TRY(statement.text(0));
  provider.name = TRY(statement.text(1));
  auto settings = parse_json(TRY(statement.text(2)));
  if (!settings) {
    return fail(
        AppError::database(fmt::format("Failed to parse {} provider settings_config (provider_id={}): {}",
                                       category, provider.id, settings.error())));
  }
  replace_value(provider.settings_config, std::move(*settings));
  provider.category = std::string(category);
  provider.created_at = TRY(statement.optional_integer(4));
  provider.sort_index = TRY(read_sort_index(statement, 5));
  provider.notes = TRY(statement.optional_text(6));
  const std::string meta = TRY(statement.text(7));
  if (trim(meta).empty()) {
    provider.meta = ProviderMeta{};
  } else {
    auto parsed = from_json_text<ProviderMeta>(meta);
    if (!parsed) {
      return fail(AppError::database(fmt::format("Failed to parse {} provider meta (provider_id={}): {}",
                                                 category, provider.id, parsed.error())));
    }
    provider.meta = std::move(*parsed);
  }
  return provider;
}

// Unlike set_current_provider, this clears the flag within `category`, so current providers of
// other categories keep theirs. The exceptions are omo and omo-slim, which exclude each other:
// making an omo provider current also clears the one in omo-slim, and the reverse. If the id is
// not found in that app and category, the error returns before the commit.
Result<> set_current_omo_provider(Database& database, AppType app, std::string_view id,
                                  std::string_view category) {
  auto lock = database.lock();
  sql::Connection& connection = lock.connection();
  sql::Transaction transaction = TRY(sql::Transaction::begin(connection));
  constexpr std::string_view kClear =
      "UPDATE providers SET is_current = 0 WHERE app_type = ?1 AND category = ?2";
  TRY(connection.execute(kClear, app, category));
  if (category == "omo") TRY(connection.execute(kClear, app, "omo-slim"));
  if (category == "omo-slim") TRY(connection.execute(kClear, app, "omo"));
  if (TRY(connection.execute(
          "UPDATE providers SET is_current = 1 WHERE id = ?1 AND app_type = ?2 AND category = ?3", id, app,
          category)) != 1) {
    return fail(AppError::database(fmt::format(
        "Failed to set {} provider current: provider '{}' not found in app '{}'", category, id, app)));
  }
  return transaction.commit();
}

// Clears the flag on this one provider without choosing another, so the category may have no
// current provider afterwards.
Result<> clear_current_provider_in_category(Database& database, AppType app, std::string_view id,
                                            std::string_view category) {
  auto lock = database.lock();
  TRY(lock->execute("UPDATE providers SET is_current = 0 WHERE id = ?1 AND app_type = ?2 AND category = ?3",
                    id, app, category));
  return {};
}

// Writes the settings column alone, so name, options and flags stay. An unknown id changes nothing
// and still succeeds.
Result<> update_provider_settings_config(Database& database, AppType app, std::string_view id,
                                         const Json& settings) {
  auto lock = database.lock();
  TRY(lock->execute("UPDATE providers SET settings_config = ?1 WHERE id = ?2 AND app_type = ?3",
                    write_json(settings), id, app));
  return {};
}

bool is_official_seed_id(std::string_view id) {
  return std::ranges::any_of(kOfficialSeeds, [&](const OfficialSeed& seed) { return seed.id == id; });
}

// Adds one official provider at the end of its app's list unless it is there; true means it was
// added. Id and app must belong to the same seed, so codex-official with Claude is an error. It
// does not look at official_providers_seeded, so it can bring back a seed that was deleted. The
// lock is left to the functions it calls, since each takes it itself.
Result<bool> ensure_official_provider(Database& database, std::string_view seed_id, AppType app) {
  const auto seed = std::ranges::find_if(kOfficialSeeds, [&](const OfficialSeed& candidate) {
    return candidate.id == seed_id && candidate.app == app;
  });
  if (seed == std::end(kOfficialSeeds)) {
    return fail(AppError::database(fmt::format("unknown official seed: id={}, app_type={}", seed_id, app)));
  }
  if (TRY(get_provider_by_id(database, seed->id, app))) return false;
  const std::uint64_t sort_index = TRY(get_next_sort_index(database, app));
  TRY(save_provider(database, app, TRY(provider_from_seed(*seed, now_unix_millis(), sort_index))));
  return true;
}

Result<bool> has_non_official_provider(Database& database, AppType app) {
  const std::set<std::string> ids = TRY(get_provider_ids(database, app));
  return std::ranges::any_of(ids, [](const std::string& id) { return !is_official_seed_id(id); });
}

// Adds the official providers once per database and returns how many were new. The flag
// official_providers_seeded is written last, so a run that fails midway leaves it unset, and the
// next run skips the seeds already stored. Once it is set, a deleted seed does not come back
// through this function.
Result<std::size_t> seed_official_providers(Database& database) {
  if (get_bool_setting(database, "official_providers_seeded").value_or(false)) return 0;
  const std::int64_t created_at = now_unix_millis();
  std::size_t inserted = 0;
  for (const OfficialSeed& seed : kOfficialSeeds) {
    if (TRY(get_provider_by_id(database, seed.id, seed.app))) continue;
    const std::uint64_t sort_index = TRY(get_next_sort_index(database, seed.app));
    TRY(save_provider(database, seed.app, TRY(provider_from_seed(seed, created_at, sort_index))));
    log::info("✓ Seeded official provider: {} ({})", seed.name, app_id(seed.app));
    ++inserted;
  }
  TRY(set_setting(database, "official_providers_seeded", "true"));
  return inserted;
}

// ---- The failover queue

Result<std::vector<FailoverQueueItem>> get_failover_queue_entries(Database& database, AppType app) {
  auto lock = database.lock();
  // Ties on the sort index fall to the id here, not to the creation time as in read_all_providers,
  // so the queue can order such providers differently from the list.
  sql::Statement statement =
      TRY(lock->prepare("SELECT id, name, sort_index, notes FROM providers WHERE app_type = ?1 AND "
                        "in_failover_queue = 1 ORDER BY "
                        "COALESCE(sort_index, 999999), id ASC"));
  statement.bind_all(app);
  std::vector<FailoverQueueItem> items;
  while (TRY(statement.step())) {
    items.push_back({TRY(statement.text(0)), TRY(statement.text(1)), TRY(read_sort_index(statement, 2)),
                     TRY(statement.optional_text(3))});
  }
  return items;
}

// Sets a flag on the provider's row; its place in the queue comes from the sort index. Adding
// twice or naming an unknown id succeeds without further effect.
Result<> add_to_failover_queue_row(Database& database, AppType app, std::string_view provider_id) {
  auto lock = database.lock();
  TRY(lock->execute("UPDATE providers SET in_failover_queue = 1 WHERE id = ?1 AND app_type = ?2", provider_id,
                    app));
  return {};
}

Result<> remove_from_failover_queue_row(Database& database, AppType app, std::string_view provider_id) {
  // A health update still deferred would bring the row back.
  auto lock = database.lock_flushed();
  TRY(lock->execute("UPDATE providers SET in_failover_queue = 0 WHERE id = ?1 AND app_type = ?2", provider_id,
                    app));
  // Drops the health record along with the membership, so a provider added again later does not
  // start from its old health.
  TRY(lock->execute("DELETE FROM provider_health WHERE provider_id = ?1 AND app_type = ?2", provider_id,
                    app));
  log::info("已从故障转移队列移除供应商 {} ({}), 并清除其健康状态", provider_id, app);
  return {};
}

// Gives the providers that are not in the queue and can still be added to it, in the order of
// get_all_providers. They are moved out of a local map, which is then discarded with the rest.
Result<std::vector<Provider>> get_available_failover_providers(Database& database, AppType app) {
  OrderedMap<Provider> providers = TRY(get_all_providers(database, app));
  std::vector<Provider> available;
  for (auto& [id, provider] : providers) {
    if (!provider.in_failover_queue) available.push_back(std::move(provider));
  }
  return available;
}

}  // namespace quilvane
