#include "platform/file_rollback.h"

#include "base/log.h"
#include "platform/write_plan.h"

namespace quilvane {

Result<FileRollback> FileRollback::capture(const std::vector<Path>& paths) {
  std::vector<FileSnapshot> snapshots;
  std::vector<std::optional<std::optional<std::string>>> readings;
  for (const Path& path : paths) {
    snapshots.push_back(TRY(capture_file_snapshot(path)));
    readings.push_back(file_reading(path));
  }
  return FileRollback(std::move(snapshots), std::move(readings));
}

FileRollback::~FileRollback() {
  if (const Result<> restored = restore(); !restored)
    log::error("Rolling back a file failed: {}", restored.error());
}

Result<> FileRollback::restore() {
  Result<> outcome;
  const std::vector<std::optional<std::optional<std::string>>> readings = std::exchange(readings_, {});
  std::size_t at = 0;
  for (const FileSnapshot& snapshot : std::exchange(snapshots_, {})) {
    const std::optional<std::optional<std::string>>& read = readings[at++];
    if (read && file_reading(snapshot.path) == read) continue;
    if (capture_file_snapshot(snapshot.path) == snapshot) continue;
    Result<> restored = restore_file_snapshot(snapshot);
    if (outcome) outcome = std::move(restored);
  }
  return outcome;
}

}  // namespace quilvane
