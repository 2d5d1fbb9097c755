#include "platform/file_rollback.h"

#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "platform/write_plan.h"

namespace quilvane {

Result<> FileRollback::capture(const std::vector<Path>& paths) {
  for (const Path& path : paths) {
    snapshots_.push_back(TRY(files_.capture_file_snapshot(path)));
    readings_.push_back(files_.reading(path));
  }
  return {};
}

FileRollback::~FileRollback() {
  if (const Result<> restored = restore(); !restored)
    log::error("Rolling back a file failed: {}", restored.error());
}

namespace {

/// Puts one file back as it was at the capture. Under a laid-over plan the write lays the work's change
/// back over the file as it is; a file that was not there is removed only while it holds what the work
/// wrote, and otherwise loses the work's change alone, laid over what another program put in it since.
Result<> take_back(Files& files, const FileSnapshot& snapshot) {
  const FileSnapshot now = TRY(files.capture_file_snapshot(snapshot.path));
  if (now == snapshot) return {};
  if (snapshot.content) return files.write_file_atomically(snapshot.path, *snapshot.content);
  const std::optional<std::optional<std::string>> ours = files.reading(snapshot.path);
  if (!ours || *ours == now.content) return files.delete_file(snapshot.path);
  return files.write_file_atomically(snapshot.path, "");
}

}  // namespace

Result<> FileRollback::restore() {
  Files& files = files_;
  std::vector<std::string> failures;
  std::vector<std::string> unrestored;
  const std::vector<std::optional<std::optional<std::string>>> readings = std::exchange(readings_, {});
  std::size_t at = 0;
  for (const FileSnapshot& snapshot : std::exchange(snapshots_, {})) {
    const std::optional<std::optional<std::string>>& read = readings[at++];
    if (read && files.reading(snapshot.path) == read) continue;
    if (Result<> restored = take_back(files, snapshot); !restored) {
      failures.push_back(restored.error().text());
      unrestored.push_back(path_text(snapshot.path));
    }
  }
  if (failures.empty()) return {};
  return fail(
      AppError::message(join(failures, "; ")).told_as(Told::FilesNotRestored, {join(unrestored, ", ")}));
}

AppError FileRollback::undo(const AppError& failed) {
  if (Result<> restored = restore(); !restored) return left_unrestored(failed, restored.error());
  return failed;
}

AppError left_unrestored(const AppError& failed, const AppError& restored) {
  return AppError::message(fmt::format("{}; {}", failed.text(), restored.text()))
      .told_as(Told::FilesNotRestored, restored.told_values());
}

}  // namespace quilvane
