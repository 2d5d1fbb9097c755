/*
 * Reads and rewrites a whole map of providers as one JSON value in the settings table. The inner
 * load and store take a connection and no lock, so that a public function can combine them under a
 * single hold. Saving and removing therefore use these helpers rather than the public load and
 * store, which lock for themselves.
 */
#include "store/universal_provider_store.h"

#include <fmt/format.h>

namespace quilvane {
namespace {

constexpr std::string_view kKey = "universal_providers";

Result<UniversalProviders> load(sql::Connection& connection) {
  sql::Statement statement = TRY(connection.prepare("SELECT value FROM settings WHERE key = ?"));
  statement.bind_all(kKey);
  if (!TRY(statement.step())) return UniversalProviders{};
  const std::optional<std::string> text = TRY(statement.optional_text(0));
  if (!text) return UniversalProviders{};
  // Unreadable JSON is returned as an error, which stops a save or removal before it reaches
  // store().
  auto providers = from_json_text<UniversalProviders>(*text);
  if (!providers)
    return fail(AppError::database(fmt::format("解析统一供应商数据失败: {}", providers.error())));
  return std::move(*providers);
}

Result<> store(sql::Connection& connection, const UniversalProviders& providers) {
  TRY(connection.execute("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)", kKey,
                         write_json(to_json(providers))));
  return {};
}

}  // namespace

Result<UniversalProviders> load_universal_providers(Database& database) {
  auto lock = database.lock();
  return load(lock.connection());
}

Result<> store_universal_providers(Database& database, const UniversalProviders& providers) {
  auto lock = database.lock();
  return store(lock.connection(), providers);
}

Result<std::optional<UniversalProvider>> find_universal_provider(Database& database, std::string_view id) {
  UniversalProviders providers = TRY(load_universal_providers(database));
  const auto found = providers.find(std::string(id));
  if (found == providers.end()) return std::nullopt;
  // The map is this call's own copy, so moving the entry out changes nothing stored.
  return std::move(found->second);
}

Result<> save_universal_provider(Database& database, const UniversalProvider& provider) {
  auto lock = database.lock();
  UniversalProviders providers = TRY(load(lock.connection()));
  // An entry with the same id is replaced whole, not merged.
  providers.insert_or_assign(provider.id, provider);
  return store(lock.connection(), providers);
}

Result<bool> remove_universal_provider(Database& database, std::string_view id) {
  auto lock = database.lock();
  UniversalProviders providers = TRY(load(lock.connection()));
  // Nothing erased means nothing to write, so the row is left untouched.
  if (providers.erase(std::string(id)) == 0) return false;
  TRY(store(lock.connection(), providers));
  return true;
}

}  // namespace quilvane
