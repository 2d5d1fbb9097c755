#include "platform/file_rollback.h"

#include "base/log.h"

namespace quilvane {

Result<FileRollback> FileRollback::capture(const std::vector<Path>& paths) {
  std::vector<FileSnapshot> snapshots;
  for (const Path& path : paths) snapshots.push_back(TRY(capture_file_snapshot(path)));
  return FileRollback(std::move(snapshots));
}

FileRollback::~FileRollback() {
  if (const Result<> restored = restore(); !restored)
    log::error("Rolling back a file failed: {}", restored.error());
}

Result<> FileRollback::restore() {
  Result<> outcome;
  for (const FileSnapshot& snapshot : std::exchange(snapshots_, {})) {
    if (capture_file_snapshot(snapshot.path) == snapshot) continue;
    Result<> restored = restore_file_snapshot(snapshot);
    if (outcome) outcome = std::move(restored);
  }
  return outcome;
}

}  // namespace quilvane
