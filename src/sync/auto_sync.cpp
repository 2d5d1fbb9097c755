/*
 * Turns notices of local changes into uploads, with one long-lived worker coroutine for WebDAV and
 * one for S3. start_auto_sync_workers wraps each remote's RemoteKind in a Target, so run_worker
 * needs no knowledge of the settings type behind it. A worker waits on its channel, gathers a
 * burst of notices and uploads once, then records a failure and emits a status event if there is a
 * sink. Closing the channel is what ends a worker.
 */
#include "sync/auto_sync.h"

#include "base/log.h"
#include "base/told.h"
#include "model/core_events.h"
#include "settings/settings_store.h"
#include "sync/s3.h"
#include "sync/sync_service.h"
#include "sync/webdav.h"

namespace quilvane {
namespace {

struct Target {
  std::string_view name;  ///< For the log: "WebDAV" or "S3".
  CoreEvent<SyncStatusUpdated> event;
  ChangeChannel& (SyncService::*channel)();
  /// The upload, when the settings ask for one.
  std::function<std::optional<Task<Result<SyncOutcome>>>(SyncService&)> start_upload;
  std::function<void(const AppError&)> record_failure;
};

Task<> run_worker(SyncService& sync, Target target) {
  struct Running {
    std::atomic<int>& count;
    // Lowers the count that start_auto_sync_workers raised, whichever co_return ends the worker.
    ~Running() { count.fetch_sub(1); }
  } running{sync.running_workers()};
  ChangeChannel& channel = (sync.*target.channel)();
  for (;;) {
    const std::optional<std::string> first = co_await channel.receive(std::nullopt);
    if (!first) {
      if (channel.closed()) co_return;
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t merged = 1;
    // Each notice restarts the quiet wait, but `started` stays fixed, so a steady stream of
    // changes cannot put the upload off past the maximum delay.
    while (const auto budget = auto_sync_wait_budget(started, std::chrono::steady_clock::now())) {
      if (!co_await channel.receive(*budget)) {
        // Closed in mid-burst, the worker leaves without uploading what it gathered.
        if (channel.closed()) co_return;
        break;
      }
      ++merged;
    }
    log::debug("[{}][AutoSync] Triggered by table={}, merged_changes={}", target.name, *first, merged);
    auto upload = target.start_upload(sync);
    if (!upload) continue;
    auto uploaded = co_await std::move(*upload);
    SyncStatusUpdated payload{"auto", uploaded ? "success" : "error", std::nullopt, std::nullopt};
    if (!uploaded) {
      target.record_failure(uploaded.error());
      payload.error = uploaded.error().text();
      payload.told = told_failure(uploaded.error());
      log::warn("[{}][AutoSync] Upload failed: {}", target.name, uploaded.error());
    }
    if (EventSink* events = sync.events()) emit_event(*events, target.event, payload);
  }
}

/// An upload no command asked for: the log is all there is of a status it could not store.
template <typename Settings>
Task<Result<SyncOutcome>> upload_unasked(const RemoteKind<Settings>& kind, SyncService& sync,
                                         Settings settings) {
  LeftUndone unheard;
  co_return co_await upload_snapshot(kind, sync, std::move(settings), unheard);
}

/// A remote's worker: it uploads while the remote's settings have it on and automatic.
template <typename Settings>
Target remote_target(const RemoteKind<Settings>& kind) {
  return Target{
      .name = kind.name,
      .event = kind.status_event,
      .channel = kind.changes,
      .start_upload = [&kind](SyncService& s) -> std::optional<Task<Result<SyncOutcome>>> {
        // The settings are read anew for each burst; with the remote off or not automatic, that
        // burst's notices are used up without an upload.
        auto settings = (settings_store().*kind.stored)();
        if (!settings || !settings->enabled || !settings->auto_sync) return std::nullopt;
        return upload_unasked(kind, s, *settings);
      },
      .record_failure =
          [&kind](const AppError& error) {
            if (auto settings = (settings_store().*kind.stored)())
              record_sync_failure(kind, settings->status, error, "auto");
          },
  };
}

}  // namespace

std::optional<std::chrono::milliseconds> auto_sync_wait_budget(std::chrono::steady_clock::time_point first,
                                                               std::chrono::steady_clock::time_point now) {
  // At 9.4 s into a burst 600 ms are left, so the wait is 600 ms and not the full quiet second; at
  // 10 s the burst is over.
  const auto left = kAutoSyncMaxDelay - std::chrono::duration_cast<std::chrono::milliseconds>(now - first);
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  return std::min(left, kAutoSyncQuietPeriod);
}

void start_auto_sync_workers(SyncService& sync) {
  if (!sync.claim_workers()) return;
  // Raised before either worker is spawned, so the count covers a worker that has yet to begin.
  sync.running_workers().fetch_add(2);
  spawn(run_worker(sync, remote_target(kWebDavRemote)));
  spawn(run_worker(sync, remote_target(kS3Remote)));
}

}  // namespace quilvane
