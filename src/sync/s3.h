// A snapshot kept in an S3-compatible bucket: our own client of four signed requests (GET, PUT and HEAD of an
// object, HEAD of the bucket), Signature Version 4 and the object keys, as the transport of the S3 remote.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/url.h"
#include "net/http.h"
#include "settings/sync_settings.h"
#include "sync/remote_target.h"

namespace quilvane {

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

/// The S3 remote.
extern const RemoteKind<S3SyncSettings> kS3Remote;

}  // namespace quilvane
