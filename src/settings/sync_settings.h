// Where Quilvane syncs its data (a WebDAV server or an S3-compatible bucket), and how the last sync went.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "base/told.h"

namespace quilvane {

inline constexpr std::string_view kDefaultSyncRemoteRoot = "quilvane-sync";
inline constexpr std::string_view kDefaultSyncProfile = "default";

inline std::string default_sync_remote_root() { return std::string(kDefaultSyncRemoteRoot); }
inline std::string default_sync_profile() { return std::string(kDefaultSyncProfile); }

/// The outcome of the last sync with one target. Times are Unix seconds.
struct WebDavSyncStatus {
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::string> last_error;
  std::optional<std::string> last_error_source;  ///< "manual" or "auto".
  /// The kind of `last_error`, which the window words.
  std::optional<FailureTold> last_error_told;
  std::optional<std::string> last_remote_etag;
  std::optional<std::string> last_local_manifest_hash;
  std::optional<std::string> last_remote_manifest_hash;

  bool operator==(const WebDavSyncStatus&) const = default;

  static constexpr auto fields =
      record("WebDavSyncStatus", defaulted("lastSyncAt", &WebDavSyncStatus::last_sync_at).omit_none(),
             defaulted("lastError", &WebDavSyncStatus::last_error).omit_none(),
             defaulted("lastErrorSource", &WebDavSyncStatus::last_error_source).omit_none(),
             defaulted("lastErrorTold", &WebDavSyncStatus::last_error_told).omit_none(),
             defaulted("lastRemoteEtag", &WebDavSyncStatus::last_remote_etag).omit_none(),
             defaulted("lastLocalManifestHash", &WebDavSyncStatus::last_local_manifest_hash).omit_none(),
             defaulted("lastRemoteManifestHash", &WebDavSyncStatus::last_remote_manifest_hash).omit_none());
};

struct WebDavSyncSettings {
  bool enabled = false;
  bool auto_sync = false;  ///< Upload after local changes; acts only while `enabled`.
  std::string base_url;
  std::string username;
  std::string password;  ///< A secret: `settings.json` never holds it.
  std::string remote_root = default_sync_remote_root();
  std::string profile = default_sync_profile();
  /// The person was told that a plain "http://" address to another machine carries the snapshot, which holds
  /// every key, and the password in the clear, and chose it all the same.
  std::optional<bool> allow_plain_http;
  WebDavSyncStatus status;

  bool operator==(const WebDavSyncSettings&) const = default;

  static constexpr auto fields =
      record("WebDavSyncSettings", defaulted("enabled", &WebDavSyncSettings::enabled),
             defaulted("autoSync", &WebDavSyncSettings::auto_sync),
             defaulted("baseUrl", &WebDavSyncSettings::base_url),
             defaulted("username", &WebDavSyncSettings::username),
             defaulted("password", &WebDavSyncSettings::password),
             defaulted("remoteRoot", &WebDavSyncSettings::remote_root),
             defaulted("profile", &WebDavSyncSettings::profile),
             defaulted("allowPlainHttp", &WebDavSyncSettings::allow_plain_http).omit_none(),
             defaulted("status", &WebDavSyncSettings::status));
};

struct S3SyncSettings {
  bool enabled = false;
  bool auto_sync = false;
  std::string region;
  std::string bucket;
  std::string access_key_id;
  std::string secret_access_key;  ///< A secret: `settings.json` never holds it.
  std::string endpoint;           ///< Empty for Amazon S3 itself.
  std::string remote_root = default_sync_remote_root();
  std::string profile = default_sync_profile();
  /// As for WebDAV: a plain "http://" endpoint on another machine was chosen knowingly.
  std::optional<bool> allow_plain_http;
  WebDavSyncStatus status;

  bool operator==(const S3SyncSettings&) const = default;

  static constexpr auto fields = record(
      "S3SyncSettings", defaulted("enabled", &S3SyncSettings::enabled),
      defaulted("autoSync", &S3SyncSettings::auto_sync), defaulted("region", &S3SyncSettings::region),
      defaulted("bucket", &S3SyncSettings::bucket), defaulted("accessKeyId", &S3SyncSettings::access_key_id),
      defaulted("secretAccessKey", &S3SyncSettings::secret_access_key),
      defaulted("endpoint", &S3SyncSettings::endpoint), defaulted("remoteRoot", &S3SyncSettings::remote_root),
      defaulted("profile", &S3SyncSettings::profile),
      defaulted("allowPlainHttp", &S3SyncSettings::allow_plain_http).omit_none(),
      defaulted("status", &S3SyncSettings::status));
};

/// Trims the texts (never the secret) and puts the defaults in place of an empty root or profile.
void normalize_webdav_sync_settings(WebDavSyncSettings& settings);
void normalize_s3_sync_settings(S3SyncSettings& settings);

/// Refuses settings that cannot reach their target, naming the first empty field. Nothing is trimmed here.
Result<> validate_webdav_sync_settings(const WebDavSyncSettings& settings);
Result<> validate_s3_sync_settings(const S3SyncSettings& settings);

}  // namespace quilvane
