/*
 * Keeps two start-up results in process-wide variables behind one mutex: the error can be read
 * repeatedly as a copy, while reading the migration flag clears it.
 */
#include "store/startup_status.h"

#include <mutex>
#include <shared_mutex>

namespace quilvane {
namespace {

std::shared_mutex status_mutex;
std::optional<InitErrorPayload> init_error;
bool legacy_migration_done = false;

}  // namespace

void store_init_error(InitErrorPayload error) {
  const std::unique_lock lock(status_mutex);
  init_error = std::move(error);
}

std::optional<InitErrorPayload> read_init_error() {
  const std::shared_lock lock(status_mutex);
  return init_error;
}

void set_legacy_migration_done() {
  const std::unique_lock lock(status_mutex);
  legacy_migration_done = true;
}

bool take_migration_result() {
  // Reading also writes here, so the lock is exclusive; two callers cannot both get true.
  const std::unique_lock lock(status_mutex);
  return std::exchange(legacy_migration_done, false);
}

}  // namespace quilvane
