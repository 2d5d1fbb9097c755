// Putting files back when a change that spans several of them fails half way.
#pragma once

#include "platform/files.h"
#include "platform/write_plan.h"

namespace quilvane {

/// Remembers files as they are now, and restores those that changed when it goes out of scope uncommitted.
/// Under a laid-over plan, a file that no write of the work reached since the capture is left as it is: it
/// holds nothing of the work's to take back, and what another program wrote there since stays. One the work
/// wrote loses the work's change alone, laid over the file as it is: a file that was not there is removed
/// only while it holds what the work wrote, and one that cannot be read or laid over is left as it is, and
/// the restore fails naming it.
class [[nodiscard]] FileRollback {
 public:
  /// Reads and restores by the handle's functions (`Files no_plan;` for work under no plan). It is bound to
  /// the handle: made in the scope that has it, it can be neither copied nor moved out of that scope, so it
  /// never outlives the handle.
  explicit FileRollback(Files& files) : files_(files) {}
  FileRollback(const FileRollback&) = delete;
  FileRollback& operator=(const FileRollback&) = delete;
  /// A failure to restore is logged; call `restore` to learn of it.
  ~FileRollback();

  /// Remembers the files as they are now, beside any remembered before.
  Result<> capture(const std::vector<Path>& paths);
  void commit() {
    snapshots_.clear();
    readings_.clear();
  }
  /// Restores now. Every file is tried; a failure names the files left as they are, and why.
  Result<> restore();
  /// Restores now, after the work failed with `failed`: gives that failure back, told as the files left as
  /// they are where the restore fails too.
  AppError undo(const AppError& failed);

 private:
  Files& files_;
  std::vector<FileSnapshot> snapshots_;
  /// What the handle's laid-over plan knew of each file at the capture (`Files::reading`).
  std::vector<std::optional<std::optional<std::string>>> readings_;
};

/// The failure that made a piece of work roll back, where the rollback failed too (`restored`, as `restore`
/// answers it): told as the files left as they are, its text followed by why they are.
AppError left_unrestored(const AppError& failed, const AppError& restored);

}  // namespace quilvane
