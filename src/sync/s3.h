// A snapshot kept in an S3-compatible bucket: our own client of four signed requests (GET, PUT and HEAD of an
// object, HEAD of the bucket), Signature Version 4, the object keys, and the five commands of the settings
// screen.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/json.h"
#include "base/url.h"
#include "net/http.h"
#include "settings/sync_settings.h"
#include "sync/snapshot.h"
#include "sync/sync_outcome.h"

namespace quilvane {

class SyncService;

struct S3ClientConfig {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::string bucket;
  std::string endpoint;
};

S3ClientConfig s3_client_config_from_settings(const S3SyncSettings& settings);
/// "http" or "https", and the rest without trailing slashes.
std::pair<std::string, std::string> split_s3_endpoint(std::string_view endpoint);
std::string s3_bucket_url(const S3ClientConfig& config);
/// Each segment of the key percent-encoded, so that "#", "?", "+", "=" and "@" stay part of their name; the
/// signature is made over the same text.
std::string s3_object_url(const S3ClientConfig& config, std::string_view key);
std::string s3_remote_key(const S3SyncSettings& settings, std::string_view file);
std::string s3_remote_dir(const S3SyncSettings& settings);

/// Adds host, x-amz-date, x-amz-content-sha256 and authorization.
Result<> sign_s3_request(std::string_view method, const Url& url, net::HttpHeaders& headers,
                         std::string_view payload_hash, const S3ClientConfig& config,
                         std::chrono::system_clock::time_point time);

struct S3Body {
  std::string bytes;
  std::optional<std::string> etag;
};
/// Nothing for a 404.
Task<Result<std::optional<S3Body>>> s3_get(S3ClientConfig config, std::string key, std::uint64_t limit);
Task<Result<>> s3_put(S3ClientConfig config, std::string key, std::string body, std::string content_type);

// ---- The commands' bodies
Result<S3SyncSettings> require_s3_sync_enabled();
S3SyncSettings merge_s3_secret(S3SyncSettings incoming, const std::optional<S3SyncSettings>& stored,
                               bool keep);
Task<Result<SyncOutcome>> s3_test_connection(S3SyncSettings settings, bool preserve_empty_password);
Result<SyncOutcome> s3_save_settings(S3SyncSettings settings, bool password_touched);
/// Takes the transfer lock itself.
Task<Result<SyncOutcome>> upload_s3_snapshot(SyncService& sync, S3SyncSettings settings);
Task<Result<SyncOutcome>> s3_sync_upload(SyncService& sync);
Task<Result<SyncOutcome>> s3_sync_download(SyncService& sync);
Task<Result<Json>> s3_fetch_remote_info();

void record_s3_sync_failure(WebDavSyncStatus status, const AppError& error, std::string_view source);

}  // namespace quilvane
