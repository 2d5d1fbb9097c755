/*
 * Cleans up and checks the two kinds of sync settings. Normalising edits the record in place and
 * cannot fail; validating changes nothing and returns a localized error for the first blank field.
 * The two steps don't call each other, so a caller that needs both runs both.
 */
#include "settings/sync_settings.h"

#include "base/text.h"

namespace quilvane {
namespace {

// The trimmed text becomes a new string first, so the assignment never reads from the buffer it
// overwrites.
void trim_in_place(std::string& text) { text = std::string(trim(text)); }

// Trimming comes before the test, so a root of "  " also becomes "quilvane-sync".
void trim_or_default(std::string& text, std::string_view fallback) {
  trim_in_place(text);
  if (text.empty()) text = fallback;
}

}  // namespace

void normalize_webdav_sync_settings(WebDavSyncSettings& settings) {
  trim_in_place(settings.base_url);
  trim_in_place(settings.username);
  trim_or_default(settings.remote_root, kDefaultSyncRemoteRoot);
  trim_or_default(settings.profile, kDefaultSyncProfile);
}

void normalize_s3_sync_settings(S3SyncSettings& settings) {
  trim_in_place(settings.region);
  trim_in_place(settings.bucket);
  trim_in_place(settings.access_key_id);
  trim_in_place(settings.endpoint);
  trim_or_default(settings.remote_root, kDefaultSyncRemoteRoot);
  trim_or_default(settings.profile, kDefaultSyncProfile);
}

// An empty password passes, as do an empty root and profile, which normalising fills in.
Result<> validate_webdav_sync_settings(const WebDavSyncSettings& settings) {
  if (is_blank(settings.base_url)) {
    return fail(
        AppError::localized("webdav.base_url.required", "WebDAV 地址不能为空", "WebDAV URL is required."));
  }
  if (is_blank(settings.username)) {
    return fail(AppError::localized("webdav.username.required", "WebDAV 用户名不能为空",
                                    "WebDAV username is required."));
  }
  return {};
}

// The endpoint may be blank, since that selects Amazon S3. The secret is required here, so it must
// already be in the record.
Result<> validate_s3_sync_settings(const S3SyncSettings& settings) {
  if (is_blank(settings.bucket)) {
    return fail(AppError::localized("s3.bucket.required", "S3 存储桶不能为空", "S3 bucket is required."));
  }
  if (is_blank(settings.region)) {
    return fail(AppError::localized("s3.region.required", "S3 区域不能为空", "S3 region is required."));
  }
  if (is_blank(settings.access_key_id)) {
    return fail(AppError::localized("s3.access_key_id.required", "S3 Access Key ID 不能为空",
                                    "S3 Access Key ID is required."));
  }
  if (is_blank(settings.secret_access_key)) {
    return fail(AppError::localized("s3.secret_access_key.required", "S3 Secret Access Key 不能为空",
                                    "S3 Secret Access Key is required."));
  }
  return {};
}

}  // namespace quilvane
