// A provider's custom endpoints: listed newest first, added and removed by their address without a trailing
// slash, and the one last used noted in the row.
#include "base/text.h"
#include "base/time.h"
#include "providers/provider_service.h"
#include "store/provider_store.h"

namespace quilvane {

Result<std::vector<CustomEndpoint>> ProviderService::get_custom_endpoints(Files& files, AppType app,
                                                                          std::string_view provider_id) {
  const OrderedMap<Provider> providers = TRY(get_providers(files, app));
  std::vector<CustomEndpoint> endpoints;
  if (const Provider* provider = providers.find(provider_id); provider && provider->meta) {
    for (const auto& [url, endpoint] : provider->meta->custom_endpoints) endpoints.push_back(endpoint);
  }
  // Newest first; using one does not move it.
  std::ranges::sort(endpoints, [](const CustomEndpoint& a, const CustomEndpoint& b) {
    return a.added_at != b.added_at ? a.added_at > b.added_at : a.url < b.url;
  });
  return endpoints;
}

Result<> ProviderService::add_custom_endpoint(AppType app, std::string_view provider_id,
                                              std::string_view url) {
  std::string_view normal = trim(url);
  while (normal.ends_with('/')) normal.remove_suffix(1);
  if (normal.empty()) {
    return fail(AppError::localized("provider.endpoint.url_required", "URL 不能为空", "URL cannot be empty"));
  }
  return insert_provider_endpoint(projection_.db, app, provider_id, normal);
}

Result<> ProviderService::remove_custom_endpoint(AppType app, std::string_view provider_id,
                                                 std::string_view url) {
  std::string_view normal = trim(url);
  while (normal.ends_with('/')) normal.remove_suffix(1);
  return delete_provider_endpoint(projection_.db, app, provider_id, normal);
}

Result<> ProviderService::update_endpoint_last_used(AppType app, std::string_view provider_id,
                                                    std::string_view url) {
  std::string_view normal = trim(url);
  while (normal.ends_with('/')) normal.remove_suffix(1);
  // The endpoint's own row keeps the time; a provider or an address it lacks changes nothing.
  TRY(set_provider_endpoint_last_used(projection_.db, app, provider_id, normal,
                                      std::max<std::int64_t>(0, now_unix_millis())));
  return {};
}

}  // namespace quilvane
