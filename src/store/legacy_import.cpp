/*
 * Copies the sections of a loaded legacy configuration into the database tables and records that
 * this was done. The import holds the database lock and one transaction throughout, handing the
 * locked connection to a helper for providers, MCP servers and prompts, and writing skill
 * repositories and settings itself. The first failing statement ends it, with a prefix naming the
 * step. A flag row in `settings` links the two public functions: the import writes it last, and
 * the check reads it to decide whether an import is still due.
 */
#include "store/legacy_import.h"

#include <fmt/format.h>

#include "store/library_store.h"

namespace quilvane {
namespace {

// Key of the `settings` row that both public functions use. Under another key, a database already
// imported would count as not imported and be filled again.
constexpr std::string_view kImportedFlag = "legacy_config_imported";

// Passes a success through and rewraps a failure as a database error with `context` in front:
// "Migrate prompt failed: " and the detail "disk full" give "Migrate prompt failed: disk full".
template <class T>
Result<T> in_context(Result<T> result, std::string_view context) {
  if (!result) return fail(AppError::database(fmt::format("{}{}", context, result.error().detail())));
  return result;
}

// `is_current` is set by comparing each id with `manager.current`, so if that names no provider in
// the map, none of the rows written here is marked current.
Result<> import_providers(sql::Connection& connection, std::string_view app, const ProviderManager& manager) {
  for (const auto& [id, provider] : manager.providers) {
    ProviderMeta meta = provider.meta.value_or(ProviderMeta{});
    // Takes the endpoints out of the copied meta before it is serialised below, so they go into
    // `provider_endpoints` and not into the `meta` JSON as well. `manager` stays unchanged.
    const OrderedMap<CustomEndpoint> endpoints = std::exchange(meta.custom_endpoints, {});
    TRY(in_context(
        connection.execute(
            "INSERT OR REPLACE INTO providers (id, app_type, name, settings_config, website_url, "
            "category, created_at, sort_index, notes, icon, icon_color, meta, is_current) VALUES (?1, ?2, "
            "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
            id, app, provider.name, write_json(provider.settings_config), provider.website_url,
            provider.category, provider.created_at, provider.sort_index, provider.notes, provider.icon,
            provider.icon_color, write_json(to_json(meta)), id == manager.current),
        "Migrate provider failed: "));
    for (const auto& [url, endpoint] : endpoints) {
      TRY(in_context(
          connection.execute(
              "INSERT INTO provider_endpoints (provider_id, app_type, url, added_at) VALUES (?1, ?2, ?3, ?4)",
              id, app, url, endpoint.added_at),
          "Migrate endpoint failed: "));
    }
  }
  return {};
}

Result<> import_mcp_server(sql::Connection& connection, std::string_view id, const McpServer& server) {
  TRY(in_context(insert_mcp_server(connection, id, server), "Migrate mcp server failed: "));
  return {};
}

Result<> insert_legacy_prompts(sql::Connection& connection, const OrderedMap<Prompt>& prompts,
                               std::string_view app) {
  for (const auto& [id, prompt] : prompts) {
    TRY(in_context(connection.execute(
                       "INSERT OR REPLACE INTO prompts (id, app_type, name, content, description, enabled, "
                       "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       id, app, prompt.name, prompt.content, prompt.description, prompt.enabled,
                       prompt.created_at, prompt.updated_at),
                   "Migrate prompt failed: "));
  }
  return {};
}

}  // namespace

Result<> import_legacy_config_into_database(Database& database, const LegacyConfigData& legacy) {
  auto lock = database.lock();
  sql::Connection& connection = lock.connection();
  // Declared after the lock, so an early return ends the transaction before the mutex is released.
  sql::Transaction transaction = TRY(sql::Transaction::begin(connection));
  for (const auto& [app, manager] : legacy.providers) TRY(import_providers(connection, app, manager));
  if (legacy.mcp_servers) {
    for (const auto& [id, server] : *legacy.mcp_servers) TRY(import_mcp_server(connection, id, server));
  }
  // Every app's prompts, not only the first three apps': the loader may have filled in any of them.
  for (const auto& [app, prompts] : legacy.prompts) TRY(insert_legacy_prompts(connection, prompts, app));
  for (const SkillRepo& repo : legacy.skill_repos) {
    TRY(in_context(
        connection.execute(
            "INSERT OR REPLACE INTO skill_repos (owner, name, branch, enabled) VALUES (?1, ?2, ?3, ?4)",
            repo.owner, repo.name, repo.branch, repo.enabled),
        "Migrate skill repo failed: "));
  }
  for (const auto& [app, snippet] : legacy.common_config_snippets) {
    // Skipping leaves a value already stored under this key as it was.
    if (!snippet) continue;
    TRY(in_context(connection.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)",
                                      fmt::format("common_config_{}", app), *snippet),
                   "Migrate settings failed: "));
  }
  // Written even when every section is empty, so an empty legacy file also counts as imported.
  TRY(in_context(
      connection.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?1, 'true')", kImportedFlag),
      "Migrate settings failed: "));
  return in_context(transaction.commit(), "Commit migration failed: ");
}

// Takes the lock itself, so the caller must not hold it. A missing row or a value other than
// "true" means an import is needed; a failed query is returned as an error, not as a yes.
Result<bool> legacy_config_import_needed(Database& database) {
  auto lock = database.lock();
  const auto flag = TRY(lock->query_text("SELECT value FROM settings WHERE key = ?1", kImportedFlag));
  return !(flag && *flag == "true");
}

}  // namespace quilvane
