// Carries what the legacy `config.json` held into the database, once: loaded at the first start (or while
// an earlier import of it failed), imported, and then kept aside as `config.json.migrated`.
#pragma once

#include "base/path.h"
#include "settings/legacy_config.h"
#include "shell/shell.h"
#include "store/database.h"
#include "store/legacy_import.h"

namespace quilvane {

/// The loaded file in the shape the store imports.
LegacyConfigData legacy_import_data(const MultiAppConfig& config);

bool legacy_config_present(const Path& config_dir);

/// A legacy file counts when no database exists yet, or when an import of it failed before: that one is
/// tried again at every start while the file is there. A file that turns up beside a database is ignored.
bool earlier_legacy_import_failed(Database& database);

/// A failed load asks the user to retry or exit.
MultiAppConfig load_legacy_config(Shell& shell);

/// A failed import is noted, so that the next start tries again; one that went through archives the file.
void import_legacy_config(Database& database, const Path& config_dir, const MultiAppConfig& legacy);

}  // namespace quilvane
