// Keeping the database in shape while the program runs: a backup when the newest is too old, old log rows
// rolled up or dropped, and freed pages given back.
#pragma once

#include <chrono>
#include <cstdint>

#include "store/database.h"

namespace quilvane {

/// `backup_interval_hours` 0 turns the automatic backup off. Only a failed backup is an error; the clean-ups
/// log theirs and go on.
Result<> run_periodic_maintenance(
    Database& database, std::uint32_t backup_interval_hours,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quilvane
