// Uploading after local changes: a worker a target turns each burst of change notices (1 s of quiet, at most
// 10 s) into one upload, and tells the front end how it went.
#pragma once

#include <chrono>
#include <optional>

#include "base/async.h"

namespace quilvane {

class SyncService;

inline constexpr std::chrono::milliseconds kAutoSyncQuietPeriod{1000};
inline constexpr std::chrono::milliseconds kAutoSyncMaxDelay{10000};

/// How long to wait for the next notice of a burst that began at `first`; nothing once the burst is over.
std::optional<std::chrono::milliseconds> auto_sync_wait_budget(std::chrono::steady_clock::time_point first,
                                                               std::chrono::steady_clock::time_point now);

/// Starts the WebDAV and the S3 worker, once.
void start_auto_sync_workers(SyncService& sync);

}  // namespace quilvane
