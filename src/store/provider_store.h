// Providers and their extra endpoints, the current provider of each app, the failover queue, and the official
// providers seeded once.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/ordered_map.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "store/database.h"

namespace quilvane {

/// Inserts, or updates every column but the current flag and the queue membership. A new provider's endpoints
/// are stored as rows; an existing one's change only through the endpoint operations.
Result<> save_provider(Database& database, AppType app, const Provider& provider);
/// Several, as one step: all of them or none.
Result<> save_providers(Database& database, AppType app, std::span<const Provider> providers);
/// The provider's place in the list (and in the failover queue) alone, over the row as it is now; false when
/// there is no such row.
Result<bool> set_provider_sort_index(Database& database, AppType app, std::string_view id,
                                     std::optional<std::uint64_t> sort_index);
Result<> delete_provider_row(Database& database, AppType app, std::string_view id);
Result<std::set<std::string>> get_provider_ids(Database& database, AppType app);
/// In list order, each with its endpoints.
Result<OrderedMap<Provider>> get_all_providers(Database& database, AppType app);
/// A provider whose settings a step only looks at: they are the reading of the stored text that the steps
/// of one job share (`parse_json_shared`), and `provider.settings_config` stays null.
struct ProviderLook {
  Provider provider;
  std::shared_ptr<const Json> settings;
};
/// `get_all_providers` for a step that only looks at the settings, or replaces them: nothing is copied.
Result<std::vector<ProviderLook>> look_at_all_providers(Database& database, AppType app);
/// Without the endpoint rows.
Result<std::optional<Provider>> get_provider_by_id(Database& database, std::string_view id, AppType app);
Result<bool> is_providers_table_empty(Database& database);
Result<bool> app_has_providers(Database& database, AppType app);

Result<> insert_provider_endpoint(Database& database, AppType app, std::string_view provider_id,
                                  std::string_view url);
/// Notes when the endpoint was last used; false where the provider has no such endpoint.
Result<bool> set_provider_endpoint_last_used(Database& database, AppType app, std::string_view provider_id,
                                             std::string_view url, std::int64_t last_used);
Result<> delete_provider_endpoint(Database& database, AppType app, std::string_view provider_id,
                                  std::string_view url);

Result<std::optional<std::string>> get_current_provider_id(Database& database, AppType app);
/// Fails, changing nothing, when the app has no provider of that id.
Result<> set_current_provider(Database& database, AppType app, std::string_view id);
Result<bool> is_current_in_category(Database& database, AppType app, std::string_view id,
                                    std::string_view category);
Result<std::uint64_t> get_next_sort_index(Database& database, AppType app);
Result<std::optional<Provider>> get_current_provider_in_category(Database& database, AppType app,
                                                                 std::string_view category);
/// The OpenCode plugin categories "omo" and "omo-slim" share one current provider.
Result<> set_current_omo_provider(Database& database, AppType app, std::string_view id,
                                  std::string_view category);
Result<> clear_current_provider_in_category(Database& database, AppType app, std::string_view id,
                                            std::string_view category);
Result<> update_provider_settings_config(Database& database, AppType app, std::string_view id,
                                         const Json& settings);

bool is_official_seed_id(std::string_view id);
/// Inserts the official provider when it is missing. True when it did.
Result<bool> ensure_official_provider(Database& database, std::string_view seed_id, AppType app);
Result<bool> has_non_official_provider(Database& database, AppType app);
/// Once per database; gives how many were inserted.
Result<std::size_t> seed_official_providers(Database& database);

/// One member of an app's failover queue, in queue order.
struct FailoverQueueItem {
  std::string provider_id;
  std::string provider_name;
  std::optional<std::uint64_t> sort_index;
  std::optional<std::string> provider_notes;

  static constexpr auto fields =
      record("FailoverQueueItem", required("providerId", &FailoverQueueItem::provider_id),
             required("providerName", &FailoverQueueItem::provider_name),
             optional("sortIndex", &FailoverQueueItem::sort_index),
             optional("providerNotes", &FailoverQueueItem::provider_notes).omit_none());
};

Result<std::vector<FailoverQueueItem>> get_failover_queue_entries(Database& database, AppType app);
Result<> add_to_failover_queue_row(Database& database, AppType app, std::string_view provider_id);
/// Also forgets the provider's health.
Result<> remove_from_failover_queue_row(Database& database, AppType app, std::string_view provider_id);
Result<std::vector<Provider>> get_available_failover_providers(Database& database, AppType app);

}  // namespace quilvane
