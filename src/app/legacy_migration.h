// Carries what the legacy `config.json` held into the database, once.
#pragma once

#include "settings/legacy_config.h"
#include "store/legacy_import.h"

namespace quilvane {

/// The loaded file in the shape the store imports.
LegacyConfigData legacy_import_data(const MultiAppConfig& config);

}  // namespace quilvane
