#include "platform/file_rollback.h"

#include "base/log.h"

namespace quilvane {

Result<FileRollback> FileRollback::capture(const std::vector<Path>& paths) {
  std::vector<FileSnapshot> snapshots;
  for (const Path& path : paths) snapshots.push_back(TRY(capture_file_snapshot(path)));
  return FileRollback(nullptr, std::move(snapshots));
}

Result<FileRollback> FileRollback::capture(Files& files, const std::vector<Path>& paths) {
  std::vector<FileSnapshot> snapshots;
  for (const Path& path : paths) snapshots.push_back(TRY(files.capture_file_snapshot(path)));
  return FileRollback(&files, std::move(snapshots));
}

FileRollback::~FileRollback() {
  if (const Result<> restored = restore(); !restored)
    log::error("Rolling back a file failed: {}", restored.error());
}

Result<> FileRollback::restore() {
  if (files_) return restore(*files_);
  Files files = Files::on_thread();
  return restore(files);
}

Result<> FileRollback::restore(Files& files) {
  Result<> outcome;
  for (const FileSnapshot& snapshot : std::exchange(snapshots_, {})) {
    if (files.capture_file_snapshot(snapshot.path) == snapshot) continue;
    Result<> restored = files.restore_file_snapshot(snapshot);
    if (outcome) outcome = std::move(restored);
  }
  return outcome;
}

}  // namespace quilvane
