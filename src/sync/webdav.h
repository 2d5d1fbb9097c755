// A snapshot kept on a WebDAV server: the client's five requests (PROPFIND, MKCOL, GET, PUT, HEAD) with Basic
// authentication, the remote folder layout, and the five commands of the settings screen.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "base/url.h"
#include "settings/sync_settings.h"
#include "sync/snapshot.h"
#include "sync/sync_outcome.h"

namespace quilvane {

class SyncService;

struct WebDavCredentials {
  std::string username;
  std::string password;
};

Result<Url> parse_webdav_base_url(std::string_view text);
/// Each segment appended as one percent-encoded path segment.
Result<std::string> webdav_url_with_segments(std::string_view base, const std::vector<std::string>& segments);
std::optional<WebDavCredentials> webdav_credentials(const WebDavSyncSettings& settings);
std::vector<std::string> webdav_remote_segments(const WebDavSyncSettings& settings, bool legacy_layout);
std::string webdav_remote_dir_path(const WebDavSyncSettings& settings, bool legacy_layout);
AppError webdav_status_error(std::string_view method, unsigned status, std::string_view url);

Task<Result<>> ensure_webdav_remote_dirs(std::string base, std::vector<std::string> segments,
                                         std::optional<WebDavCredentials> credentials);
struct WebDavBody {
  std::string bytes;
  std::optional<std::string> etag;
};
/// Nothing for a 404.
Task<Result<std::optional<WebDavBody>>> webdav_get(std::string url,
                                                   std::optional<WebDavCredentials> credentials,
                                                   std::uint64_t limit);
Task<Result<>> webdav_put(std::string url, std::string body, std::string content_type,
                          std::optional<WebDavCredentials> credentials);

struct RemoteSnapshot {
  SyncManifest manifest;
  std::string bytes;
  std::optional<std::string> etag;
  bool legacy = false;
};
Task<Result<std::optional<RemoteSnapshot>>> fetch_webdav_manifest(WebDavSyncSettings settings);

// ---- The commands' bodies
Result<WebDavSyncSettings> require_webdav_sync_enabled();
WebDavSyncSettings merge_webdav_password(WebDavSyncSettings incoming,
                                         const std::optional<WebDavSyncSettings>& stored, bool keep);
Task<Result<SyncOutcome>> webdav_test_connection(WebDavSyncSettings settings, bool preserve_empty_password);
Result<SyncOutcome> webdav_save_settings(WebDavSyncSettings settings, bool password_touched);
/// Takes the transfer lock itself.
Task<Result<SyncOutcome>> upload_webdav_snapshot(SyncService& sync, WebDavSyncSettings settings);
Task<Result<SyncOutcome>> webdav_sync_upload(SyncService& sync);
Task<Result<SyncOutcome>> webdav_sync_download(SyncService& sync);
Task<Result<Json>> webdav_fetch_remote_info();

/// Records a failed transfer's text in the stored status, with its source ("manual" or "auto").
void record_webdav_sync_failure(WebDavSyncStatus status, const AppError& error, std::string_view source);

}  // namespace quilvane
