#include "app/provider_directory.h"

#include "store/provider_store.h"

namespace quilvane {

Result<bool> DatabaseProviderDirectory::has_provider(AppType app, std::string_view id) {
  const auto ids = TRY(get_provider_ids(database_, app));
  return ids.contains(std::string(id));
}

Result<std::optional<std::string>> DatabaseProviderDirectory::current_provider_id(AppType app) {
  return get_current_provider_id(database_, app);
}

}  // namespace quilvane
