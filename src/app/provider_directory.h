// The stored providers, as the settings store asks after them.
#pragma once

#include "settings/settings_store.h"
#include "store/database.h"

namespace quilvane {

class DatabaseProviderDirectory final : public ProviderDirectory {
 public:
  explicit DatabaseProviderDirectory(Database& database) : database_(database) {}

  Result<bool> has_provider(AppType app, std::string_view id) override;
  Result<std::optional<std::string>> current_provider_id(AppType app) override;

 private:
  Database& database_;
};

}  // namespace quilvane
