// Universal providers, kept together as one JSON object under the settings key "universal_providers".
#pragma once

#include <map>
#include <optional>

#include "model/universal_provider.h"
#include "store/database.h"

namespace quilvane {

using UniversalProviders = std::map<std::string, UniversalProvider>;

/// No row, or a NULL value, is no universal providers; any other failure to read is an error, so that a save
/// never writes over entries it could not see.
Result<UniversalProviders> load_universal_providers(Database& database);
Result<> store_universal_providers(Database& database, const UniversalProviders& providers);
Result<std::optional<UniversalProvider>> find_universal_provider(Database& database, std::string_view id);
/// Load, change and store happen under one hold of the lock.
Result<> save_universal_provider(Database& database, const UniversalProvider& provider);
/// True when there was one; nothing is written otherwise.
Result<bool> remove_universal_provider(Database& database, std::string_view id);

}  // namespace quilvane
