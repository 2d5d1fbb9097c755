// What the WebDAV and S3 transfers share: the files of a snapshot in the order they go up and the remote
// snapshot as the window describes it.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sync/snapshot.h"

namespace quilvane {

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
