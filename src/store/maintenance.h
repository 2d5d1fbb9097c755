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

/// Only the backup step: a backup when the newest is older than the interval. The timer runs this every hour,
/// so that an interval of a few hours is kept to within the hour; the clean-ups stay daily.
Result<> run_backup_age_check(Database& database, std::uint32_t backup_interval_hours,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// How often the timer checks the age of the newest backup, and after how many checks it cleans up.
inline constexpr std::chrono::hours kBackupAgeCheckPeriod{1};
inline constexpr int kChecksPerCleanup = 24;

}  // namespace quilvane
