// A remote a snapshot is kept on, and what every remote does the same way: the settings screen's commands,
// the upload, the download, the remote's description and the status kept after each. A remote differs in its
// transport (the requests of its protocol and where its files lie: `sync/webdav.cpp`, `sync/s3.cpp`) and in
// where its settings are stored, which its `RemoteKind` names: a third remote is a transport and a kind. The
// automatic upload (`sync/auto_sync.h`) goes through the same upload.
//
// A remote at a plain http address on another machine is refused on every road (test, save, upload, download)
// unless the person accepted it (`allowPlainHttp`, which the window asks for), since the snapshot holds every
// key: `refuse_plain_http`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/json.h"
#include "model/core_events.h"
#include "settings/sync_settings.h"
#include "sync/snapshot.h"
#include "sync/sync_outcome.h"

namespace quilvane {

class ChangeChannel;
class Files;
class SettingsStore;
class SyncService;

/// A file of the remote snapshot as the remote answered it.
struct RemoteBody {
  std::string bytes;
  std::optional<std::string> etag;
};

/// How a remote is reached, for the settings it was made from. Nothing for a file that is not there.
class RemoteTransport {
 public:
  virtual ~RemoteTransport() = default;
  /// Whether the remote answers with these settings, and takes a snapshot.
  virtual Task<Result<>> test() = 0;
  /// Makes the remote ready to take the snapshot's files.
  virtual Task<Result<>> prepare() = 0;
  virtual Task<Result<>> put(std::string file, std::string body, std::string content_type) = 0;
  /// `legacy`: in the layout before the database's version was part of the folder.
  virtual Task<Result<std::optional<RemoteBody>>> get(std::string file, bool legacy, std::uint64_t limit) = 0;
  virtual Task<Result<std::optional<std::string>>> etag(std::string file) = 0;
  /// Whether a snapshot may stand in the legacy layout too, which a download names.
  virtual bool reads_legacy_layout() const = 0;
  virtual std::string remote_dir(bool legacy) const = 0;
};

/// One remote: its names, where its settings and status are kept, the service's channel and quiet for it,
/// the event that tells of its automatic uploads, and its transport.
template <typename Settings>
struct RemoteKind {
  std::string_view name;  ///< "WebDAV", "S3": in its texts and the log.
  std::string_view key;   ///< "webdav", "s3": its texts' keys begin with it.
  std::optional<Settings> (SettingsStore::*stored)();
  Result<> (SettingsStore::*store)(Files&, Settings);
  Result<> (SettingsStore::*store_status)(Files&, WebDavSyncStatus);
  std::string Settings::* secret;
  std::string Settings::* address;
  void (*normalize)(Settings&);
  Result<> (*validate)(const Settings&);
  std::atomic<std::uint64_t>& (SyncService::*suppression)();
  ChangeChannel& (SyncService::*changes)();
  CoreEvent<SyncStatusUpdated> status_event;
  std::unique_ptr<RemoteTransport> (*transport)(const Settings&);
};

// ---- The commands of a remote's settings screen, and the upload after changes

/// The stored settings, when the remote is set up and on.
template <typename Settings>
Result<Settings> require_sync_enabled(const RemoteKind<Settings>& kind);
/// The stored secret in place of an empty one, when `keep`.
template <typename Settings>
Settings merge_sync_secret(const RemoteKind<Settings>& kind, Settings incoming,
                           const std::optional<Settings>& stored, bool keep);
template <typename Settings>
Task<Result<SyncOutcome>> test_sync_connection(const RemoteKind<Settings>& kind, Settings settings,
                                               bool preserve_empty_secret);
template <typename Settings>
Result<SyncOutcome> save_sync_settings(const RemoteKind<Settings>& kind, Settings settings,
                                       bool secret_touched);
/// Takes the transfer lock itself.
template <typename Settings>
Task<Result<SyncOutcome>> upload_snapshot(const RemoteKind<Settings>& kind, SyncService& sync,
                                          Settings settings, LeftUndone& undone);
/// The upload the user asked for, its failure kept in the status.
template <typename Settings>
Task<Result<SyncOutcome>> sync_upload(const RemoteKind<Settings>& kind, SyncService& sync,
                                      LeftUndone& undone);
template <typename Settings>
Task<Result<SyncOutcome>> sync_download(const RemoteKind<Settings>& kind, SyncService& sync,
                                        LeftUndone& undone);
template <typename Settings>
Task<Result<Json>> fetch_remote_info(const RemoteKind<Settings>& kind);
/// Records a failed transfer's text in the stored status, with its source ("manual" or "auto").
template <typename Settings>
void record_sync_failure(const RemoteKind<Settings>& kind, WebDavSyncStatus status, const AppError& error,
                         std::string_view source);

// ---- What the transports share

struct SnapshotFile {
  std::string_view name;
  const std::string* bytes;
  std::string_view content_type;
};

/// The manifest last, so that a reader never finds one naming files that are not there yet.
std::array<SnapshotFile, 3> snapshot_upload_order(const SyncSnapshot& snapshot);

/// Refuses a plain "http://" address on another machine unless the person chose it knowingly (`allowed`): the
/// snapshot holds every key, and the credentials go with each request. `what` names the remote in the error
/// ("WebDAV", "S3").
Result<> refuse_plain_http(std::string_view address, bool allowed, std::string_view what);

/// The remote snapshot for the window: who made it and when, whether this version can read it, and where.
Json describe_remote_snapshot(const SyncManifest& manifest, bool legacy_layout, std::string remote_path);

}  // namespace quilvane
