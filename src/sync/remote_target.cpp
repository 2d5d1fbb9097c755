/*
 * Checks settings, transfers snapshots and describes the remote for WebDAV and S3 alike, while a
 * `RemoteKind` supplies the member pointers, validation and transport that differ. The manual
 * upload and download first require sync to be enabled, then work under the service's transfer
 * lock and end by storing a status, whether of success or of failure. The manifest ties a snapshot
 * together: an upload writes it last, and a download reads it first and checks the artifacts
 * against it.
 */
#include "sync/remote_target.h"

#include "base/crypto.h"
#include "base/left_undone.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "net/global_client.h"
#include "platform/thread_files.h"
#include "settings/settings_store.h"
#include "sync/sync_service.h"

namespace quilvane {
namespace {

/// Complete settings, and a plain-http address only when chosen knowingly.
template <typename Settings>
Result<> check_settings(const RemoteKind<Settings>& kind, const Settings& settings) {
  // Validation comes first, so incomplete settings are reported before the question of plain http.
  // An unset `allow_plain_http` counts as no.
  TRY(kind.validate(settings));
  return refuse_plain_http(settings.*kind.address, settings.allow_plain_http.value_or(false), kind.name);
}

/// The status after a transfer that went through, kept in `settings` and stored; a status that could not be
/// stored is named as left undone, and the transfer stands.
template <typename Settings>
void persist_status(const RemoteKind<Settings>& kind, Settings& settings, std::string_view manifest_hash,
                    std::optional<std::string> etag, LeftUndone& undone) {
  // Starts from the status already in `settings`, so whatever is not set below is carried over.
  // One hash fills both the local and the remote field, because after a transfer in either
  // direction the two sides stand for the same manifest.
  WebDavSyncStatus status = settings.status;
  status.last_sync_at = to_unix_seconds(now());
  status.last_error.reset();
  status.last_error_told.reset();
  status.last_error_source.reset();
  status.last_remote_etag = std::move(etag);
  status.last_local_manifest_hash = std::string(manifest_hash);
  status.last_remote_manifest_hash = std::string(manifest_hash);
  // Copied before `status` is moved into the store call, so `settings` holds the new status even
  // when storing it fails.
  settings.status = status;
  if (auto stored = with_thread_files(
          [&](Files& files) { return (settings_store().*kind.store_status)(files, std::move(status)); });
      !stored) {
    log::warn("[Sync] Persist sync status failed, keep operation success: {}", stored.error());
    undone.name(warning(Told::SyncStatusNotStored, {}, stored.error()));
  }
}

// The raw bytes stay beside the parsed manifest because the hash recorded after a download is
// taken over them as received. `legacy` tells the later artifact requests which layout to read
// from.
struct RemoteSnapshot {
  SyncManifest manifest;
  std::string bytes;
  std::optional<std::string> etag;
  bool legacy = false;
};

/// The remote's manifest: in the current layout, else in the legacy one where the remote may hold it.
Task<Result<std::optional<RemoteSnapshot>>> fetch_manifest(RemoteTransport& transport) {
  // The legacy layout is tried only when the current one has no manifest. A transport error or a
  // manifest that does not parse ends the search with that error instead of falling back. An empty
  // result means that no layout tried had a manifest.
  for (const bool legacy : {false, true}) {
    if (legacy && !transport.reads_legacy_layout()) break;
    auto body = CO_TRY(co_await transport.get("manifest.json", legacy, kManifestDownloadLimit));
    if (!body) continue;
    SyncManifest manifest = CO_TRY(deserialize_sync_manifest(body->bytes));
    co_return RemoteSnapshot{std::move(manifest), std::move(body->bytes), std::move(body->etag), legacy};
  }
  co_return std::nullopt;
}

// Fetches one artifact that the manifest lists, from the layout the manifest came from. An
// artifact the manifest does not list and one the remote does not have are separate errors.
Task<Result<std::string>> download_artifact(std::string_view key, RemoteTransport& transport,
                                            const RemoteSnapshot& remote, std::string name) {
  const auto found = remote.manifest.artifacts.find(name);
  if (found == remote.manifest.artifacts.end()) {
    co_return fail(AppError::localized(fmt::format("{}.sync.manifest_missing_artifact", key),
                                       fmt::format("manifest 中缺少 artifact: {}", name),
                                       fmt::format("Manifest missing artifact: {}", name)));
  }
  // The size the manifest states is checked before the request, so an artifact refused for its
  // size costs no download.
  CO_TRY(check_artifact_size(name, found->second.size));
  auto body = CO_TRY(co_await transport.get(name, remote.legacy, kMaxSyncArtifactBytes));
  if (!body) {
    co_return fail(AppError::localized(fmt::format("{}.sync.remote_missing_artifact", key),
                                       fmt::format("远端缺少 artifact 文件: {}", name),
                                       fmt::format("Remote artifact file missing: {}", name)));
  }
  // The bytes are handed on only after they pass the check against the manifest's entry.
  CO_TRY(verify_artifact(body->bytes, name, found->second));
  co_return std::move(body->bytes);
}

}  // namespace

// Returns the stored settings, or one error for settings that are absent and another for sync that
// is turned off. The transfers call it before anything else, and its errors are not recorded as
// sync failures.
template <typename Settings>
Result<Settings> require_sync_enabled(const RemoteKind<Settings>& kind) {
  auto stored = (settings_store().*kind.stored)();
  if (!stored) {
    return fail(AppError::localized(fmt::format("{}.sync.not_configured", kind.key),
                                    fmt::format("未配置 {} 同步", kind.name),
                                    fmt::format("{} sync is not configured.", kind.name)));
  }
  if (!stored->enabled) {
    return fail(AppError::localized(fmt::format("{}.sync.disabled", kind.key),
                                    fmt::format("{} 同步未启用", kind.name),
                                    fmt::format("{} sync is disabled.", kind.name)));
  }
  return std::move(*stored);
}

// The stored secret fills in only when the incoming one is empty and `keep` is set. With `keep`
// false an empty secret stays empty, which is how a user who touched the field clears it.
template <typename Settings>
Settings merge_sync_secret(const RemoteKind<Settings>& kind, Settings incoming,
                           const std::optional<Settings>& stored, bool keep) {
  if (stored && keep && (incoming.*kind.secret).empty()) incoming.*kind.secret = (*stored).*kind.secret;
  return incoming;
}

// Lays the error over the status passed in and leaves its other fields alone, so the time and
// hashes of the last transfer that succeeded survive a failure.
template <typename Settings>
void record_sync_failure(const RemoteKind<Settings>& kind, WebDavSyncStatus status, const AppError& error,
                         std::string_view source) {
  status.last_error = error.text();
  status.last_error_told = failure_told(error);
  status.last_error_source = std::string(source);
  // Called on a failure, which is the answer; the status only shows it again later.
  (void)with_thread_files(
      [&](Files& files) { return (settings_store().*kind.store_status)(files, std::move(status)); });
}

// Tests the settings as given, which need be neither stored nor enabled, and stores nothing, not
// even a failure.
template <typename Settings>
Task<Result<SyncOutcome>> test_sync_connection(const RemoteKind<Settings>& kind, Settings settings,
                                               bool preserve_empty_secret) {
  settings =
      merge_sync_secret(kind, std::move(settings), (settings_store().*kind.stored)(), preserve_empty_secret);
  CO_TRY(check_settings(kind, settings));
  CO_TRY(co_await kind.transport(settings)->test());
  co_return SyncOutcome{.success = true, .message = fmt::format("{} connection ok", kind.name)};
}

template <typename Settings>
Result<SyncOutcome> save_sync_settings(const RemoteKind<Settings>& kind, Settings settings,
                                       bool secret_touched) {
  const auto stored = (settings_store().*kind.stored)();
  settings = merge_sync_secret(kind, std::move(settings), stored, !secret_touched);
  // The status always comes from the store when there is one, so saving settings cannot overwrite
  // the record of the last sync with what the caller happened to hold.
  if (stored) settings.status = stored->status;
  // Normalized before the check, so that what is checked is exactly what gets stored.
  kind.normalize(settings);
  TRY(check_settings(kind, settings));
  TRY(with_thread_files(
      [&](Files& files) { return (settings_store().*kind.store)(files, std::move(settings)); }));
  return SyncOutcome{.success = true};
}

// Neither asks whether sync is enabled nor records a failure; both are left to the caller, as
// `sync_upload` does. It takes the transfer lock itself, so a caller must not already hold it.
template <typename Settings>
Task<Result<SyncOutcome>> upload_snapshot(const RemoteKind<Settings>& kind, SyncService& sync,
                                          Settings settings, LeftUndone& undone) {
  const auto held = co_await sync.transfer_lock().lock();
  CO_TRY(check_settings(kind, settings));
  const std::unique_ptr<RemoteTransport> transport = kind.transport(settings);
  CO_TRY(co_await transport->prepare());
  // The lambda borrows `sync` by reference, which holds because the coroutine waits here until the
  // build is done.
  auto built = co_await run_blocking([&] { return build_sync_snapshot(sync); });
  SyncSnapshot snapshot = CO_TRY(std::move(built));
  for (const SnapshotFile& file : snapshot_upload_order(snapshot)) {
    CO_TRY(co_await transport->put(std::string(file.name), *file.bytes, std::string(file.content_type)));
  }
  // The snapshot is already uploaded at this point, so an ETag that cannot be read is only logged
  // and the status is stored without one.
  std::optional<std::string> etag;
  if (auto read = co_await transport->etag("manifest.json")) {
    etag = std::move(*read);
  } else {
    log::debug("[{}] Failed to fetch ETag after upload: {}", kind.name, read.error());
  }
  persist_status(kind, settings, snapshot.manifest_hash, std::move(etag), undone);
  co_return SyncOutcome{.status = "uploaded"};
}

template <typename Settings>
Task<Result<SyncOutcome>> sync_upload(const RemoteKind<Settings>& kind, SyncService& sync,
                                      LeftUndone& undone) {
  Settings settings = CO_TRY(require_sync_enabled(kind));
  // `settings` is passed as a copy, so a failure below is laid over the status as it was before
  // the attempt.
  auto uploaded = co_await upload_snapshot(kind, sync, settings, undone);
  if (!uploaded) record_sync_failure(kind, settings.status, uploaded.error(), "manual");
  co_return uploaded;
}

template <typename Settings>
Task<Result<SyncOutcome>> sync_download(const RemoteKind<Settings>& kind, SyncService& sync,
                                        LeftUndone& undone) {
  Settings settings = CO_TRY(require_sync_enabled(kind));
  // Held to the end of the function, so recording a failure also happens under the lock.
  const auto held = co_await sync.transfer_lock().lock();
  std::atomic<std::uint64_t>& suppression = (sync.*kind.suppression)();
  // The inner coroutine gathers every early error return into one result, so that a failure is
  // recorded in a single place. The closure is a temporary that lives until this expression ends;
  // awaiting its task in a later statement would leave the captures dangling.
  auto downloaded = co_await [&]() -> Task<Result<SyncOutcome>> {
    // An optional, so that it can be ended before the apply step; an early error return ends it
    // too.
    std::optional<ChangeSuppression> quiet(std::in_place, suppression);
    CO_TRY(check_settings(kind, settings));
    const std::unique_ptr<RemoteTransport> transport = kind.transport(settings);
    auto remote = CO_TRY(co_await fetch_manifest(*transport));
    if (!remote) {
      co_return fail(AppError::localized(fmt::format("{}.sync.remote_empty", kind.key),
                                         "远端没有可下载的同步数据",
                                         "No downloadable sync data found on the remote."));
    }
    // Checked before the artifacts are requested, so an incompatible snapshot costs only the
    // manifest's download.
    CO_TRY(validate_manifest_compat(remote->manifest, remote->legacy));
    // Both artifacts are fetched and verified before the apply step begins, so a missing or
    // damaged one leaves the local data as it was.
    const std::string db_sql = CO_TRY(co_await download_artifact(kind.key, *transport, *remote, "db.sql"));
    const std::string skills_zip =
        CO_TRY(co_await download_artifact(kind.key, *transport, *remote, "skills.zip"));
    // The service keeps the worker quiet while it applies the snapshot and runs the sync that follows.
    quiet.reset();
    auto applied = co_await run_blocking([&] {
      // Passed as a callback, so the service decides when the status is stored. The hash is taken
      // over the manifest bytes as received, since serializing the parsed manifest again could
      // give different ones.
      const auto persist = [&] {
        persist_status(kind, settings, sha256_hex(remote->bytes), remote->etag, undone);
      };
      return sync.apply_download(suppression, db_sql, skills_zip, persist, kind.name, undone);
    });
    CO_TRY(std::move(applied));
    SyncOutcome outcome{.status = "downloaded"};
    if (transport->reads_legacy_layout()) {
      outcome.source_layout = remote->legacy ? "legacy" : "current";
      outcome.source_path = transport->remote_dir(remote->legacy);
    }
    co_return outcome;
  }();
  // The inner coroutine shares this `settings` by reference: if the status was already persisted
  // when a later step failed, the error is laid over the new status, not the old one.
  if (!downloaded) record_sync_failure(kind, settings.status, downloaded.error(), "manual");
  co_return downloaded;
}

// Only reads: it takes no transfer lock and records no status, so it may run beside a transfer. A
// remote without a manifest is an answer, `empty`, and not an error.
template <typename Settings>
Task<Result<Json>> fetch_remote_info(const RemoteKind<Settings>& kind) {
  Settings settings = CO_TRY(require_sync_enabled(kind));
  CO_TRY(check_settings(kind, settings));
  const std::unique_ptr<RemoteTransport> transport = kind.transport(settings);
  auto remote = CO_TRY(co_await fetch_manifest(*transport));
  if (!remote) co_return Json(JsonObject{{"empty", true}});
  co_return describe_remote_snapshot(remote->manifest, remote->legacy, transport->remote_dir(remote->legacy));
}

// The two remotes' settings.
#define QUILVANE_REMOTE_KIND(Settings)                                                                       \
  template Result<Settings> require_sync_enabled(const RemoteKind<Settings>&);                               \
  template Settings merge_sync_secret(const RemoteKind<Settings>&, Settings, const std::optional<Settings>&, \
                                      bool);                                                                 \
  template Task<Result<SyncOutcome>> test_sync_connection(const RemoteKind<Settings>&, Settings, bool);      \
  template Result<SyncOutcome> save_sync_settings(const RemoteKind<Settings>&, Settings, bool);              \
  template Task<Result<SyncOutcome>> upload_snapshot(const RemoteKind<Settings>&, SyncService&, Settings,    \
                                                     LeftUndone& undone);                                    \
  template Task<Result<SyncOutcome>> sync_upload(const RemoteKind<Settings>&, SyncService&,                  \
                                                 LeftUndone& undone);                                        \
  template Task<Result<SyncOutcome>> sync_download(const RemoteKind<Settings>&, SyncService&,                \
                                                   LeftUndone& undone);                                      \
  template Task<Result<Json>> fetch_remote_info(const RemoteKind<Settings>&);                                \
  template void record_sync_failure(const RemoteKind<Settings>&, WebDavSyncStatus, const AppError&,          \
                                    std::string_view);
// The templates are defined in this source file, so other sources can link only against the types
// instantiated here. A further kind of remote needs its own line.
QUILVANE_REMOTE_KIND(WebDavSyncSettings)
QUILVANE_REMOTE_KIND(S3SyncSettings)
#undef QUILVANE_REMOTE_KIND

std::array<SnapshotFile, 3> snapshot_upload_order(const SyncSnapshot& snapshot) {
  // The manifest goes last, so an upload that breaks off earlier never leaves a new manifest
  // naming files that were not sent. The entries point into `snapshot`, which must outlive the
  // array.
  return {{
      {"db.sql", &snapshot.db_sql, "application/sql"},
      {"skills.zip", &snapshot.skills_zip, "application/zip"},
      {"manifest.json", &snapshot.manifest_bytes, "application/json"},
  }};
}

Json describe_remote_snapshot(const SyncManifest& manifest, bool legacy_layout, std::string remote_path) {
  JsonArray artifacts;
  for (const auto& [name, meta] : manifest.artifacts) artifacts.push_back(Json(name));
  // A version the manifest states wins. Without one, a legacy manifest gets the fixed legacy
  // version, and one in the current layout stays null.
  Json db_version = nullptr;
  if (manifest.db_compat_version) {
    db_version = *manifest.db_compat_version;
  } else if (legacy_layout) {
    db_version = kLegacyDbCompatVersion;
  }
  // `compatible` comes from the same check that a download makes, so it tells beforehand whether
  // the download would be refused there. `version` and `protocolVersion` carry the same number.
  return Json(JsonObject{{"deviceName", manifest.device_name},
                         {"createdAt", manifest.created_at},
                         {"snapshotId", manifest.snapshot_id},
                         {"version", manifest.version},
                         {"protocolVersion", manifest.version},
                         {"dbCompatVersion", std::move(db_version)},
                         {"compatible", static_cast<bool>(validate_manifest_compat(manifest, legacy_layout))},
                         {"artifacts", std::move(artifacts)},
                         {"layout", legacy_layout ? "legacy" : "current"},
                         {"remotePath", std::move(remote_path)}});
}

// Refuses only an address that parses, uses http and names a host other than loopback, unless the
// user has allowed it. An address that does not parse passes here, so this does not replace
// validating the settings.
Result<> refuse_plain_http(std::string_view address, bool allowed, std::string_view what) {
  const auto url = Url::parse_for_request(trim(address));
  if (allowed || !url || url->scheme != "http" || net::is_loopback_host(url->bare_host())) return {};
  return fail(AppError::localized(
      "sync.remote.plain_http",
      fmt::format("{} 地址使用明文 http：快照包含全部密钥，凭据也随每个请求发送，途经网络的任何人都能读到。"
                  "请改用 https，或确认仍要使用此地址。",
                  what),
      fmt::format("The {} address is plain http: the snapshot holds every key and the credentials go with "
                  "each request, readable by anyone on the network between. Use https, or confirm that you "
                  "want this address anyway.",
                  what)));
}

}  // namespace quilvane
