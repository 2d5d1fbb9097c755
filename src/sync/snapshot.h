// A sync snapshot: `db.sql`, `skills.zip` and the `manifest.json` that describes them, built here and judged
// and applied here when it comes back, whichever back end carried it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/left_undone.h"
#include "base/record.h"
#include "store/database.h"

namespace quilvane {

class SyncService;

inline constexpr std::string_view kSyncFormat = "quilvane-webdav-sync";
inline constexpr std::uint32_t kSyncProtocolVersion = 2;
inline constexpr std::uint32_t kSyncDbCompatVersion = 6;
inline constexpr std::uint32_t kLegacyDbCompatVersion = 5;
inline constexpr std::uint64_t kMaxSyncArtifactBytes = 536'870'912;
inline constexpr std::uint64_t kManifestDownloadLimit = 1'048'576;

struct ArtifactMeta {
  std::string sha256;
  std::uint64_t size = 0;

  static constexpr auto fields = record("ArtifactMeta", required("sha256", &ArtifactMeta::sha256),
                                        required("size", &ArtifactMeta::size));
};

struct SyncManifest {
  std::string format;
  std::uint32_t version = 0;
  std::optional<std::uint32_t> db_compat_version;
  std::string device_name;
  std::string created_at;
  std::map<std::string, ArtifactMeta> artifacts;
  std::string snapshot_id;

  static constexpr auto fields = record(
      "SyncManifest", required("format", &SyncManifest::format), required("version", &SyncManifest::version),
      defaulted("dbCompatVersion", &SyncManifest::db_compat_version).omit_none(),
      required("deviceName", &SyncManifest::device_name), required("createdAt", &SyncManifest::created_at),
      required("artifacts", &SyncManifest::artifacts), required("snapshotId", &SyncManifest::snapshot_id));
};

struct SyncSnapshot {
  std::string db_sql;
  std::string skills_zip;
  std::string manifest_bytes;
  std::string manifest_hash;
};

/// Pretty-printed, as uploaded.
std::string serialize_sync_manifest(const SyncManifest& manifest);
/// A `Json` error naming "manifest.json" for anything that is no manifest.
Result<SyncManifest> deserialize_sync_manifest(std::string_view bytes);

/// Fails, before anything is uploaded, on a snapshot that no reader would accept.
Result<SyncSnapshot> build_sync_snapshot(SyncService& sync);
Result<> validate_manifest_compat(const SyncManifest& manifest, bool legacy_layout);
Result<> check_artifact_size(std::string_view name, std::uint64_t size);
Result<> verify_artifact(std::string_view bytes, std::string_view name, const ArtifactMeta& meta);
/// Replaces the skills folder and the database with a verified snapshot; on a failure both stay as they
/// were. The local log tables keep their rows.
Result<> apply_sync_snapshot(SyncService& sync, std::string_view db_sql, std::string_view skills_zip,
                             LeftUndone& undone);

std::optional<std::string> sanitize_device_name(std::string_view text);
std::string detect_device_name();

}  // namespace quilvane
