// What start-up leaves for the front end to read: why the database could not be used, and whether the legacy
// configuration was migrated.
#pragma once

#include <optional>

#include "store/database.h"

namespace quilvane {

void store_init_error(InitErrorPayload error);
std::optional<InitErrorPayload> read_init_error();

void set_legacy_migration_done();
/// True once after a successful legacy import, false on every later call.
bool take_migration_result();

}  // namespace quilvane
