/*
 * Supplies the parts of a snapshot transfer that do not depend on the remote's protocol. One
 * function lists the files to send, another turns a manifest into the window's JSON, and the third
 * checks an address before it is used. They share no state and send no requests.
 */
#include "sync/remote_transfer.h"

#include "base/text.h"
#include "base/url.h"
#include "net/global_client.h"

namespace quilvane {

// The entries point into `snapshot` and copy nothing, so the snapshot must outlive the array and
// stay unchanged while it is in use.
std::array<SnapshotFile, 3> snapshot_upload_order(const SyncSnapshot& snapshot) {
  return {{
      {"db.sql", &snapshot.db_sql, "application/sql"},
      {"skills.zip", &snapshot.skills_zip, "application/zip"},
      {"manifest.json", &snapshot.manifest_bytes, "application/json"},
  }};
}

Json describe_remote_snapshot(const SyncManifest& manifest, bool legacy_layout, std::string remote_path) {
  JsonArray artifacts;
  for (const auto& [name, meta] : manifest.artifacts) artifacts.push_back(Json(name));
  Json db_version = nullptr;
  // The manifest's own database version wins; without one, the legacy layout implies
  // `kLegacyDbCompatVersion`, and the current layout leaves null.
  if (manifest.db_compat_version) {
    db_version = *manifest.db_compat_version;
  } else if (legacy_layout) {
    db_version = kLegacyDbCompatVersion;
  }
  // The manifest's version goes out under both "version" and "protocolVersion". "compatible" keeps
  // only whether the check passed, not its error.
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

Result<> refuse_plain_http(std::string_view address, bool allowed, std::string_view what) {
  const auto url = Url::parse_for_request(trim(address));
  // An address that does not parse passes here as well, so success does not mean that the address
  // is valid.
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
