// Putting files back when a change that spans several of them fails half way.
#pragma once

#include "platform/files.h"
#include "platform/write_plan.h"

namespace quilvane {

/// Remembers files as they are now, and restores those that changed when it goes out of scope uncommitted.
class [[nodiscard]] FileRollback {
 public:
  static Result<FileRollback> capture(const std::vector<Path>& paths);
  /// Reads and restores by the handle's functions: it must not outlive the handle.
  static Result<FileRollback> capture(Files& files, const std::vector<Path>& paths);

  FileRollback(FileRollback&& other) noexcept
      : files_(other.files_), snapshots_(std::exchange(other.snapshots_, {})) {}
  /// A failure to restore is logged; call `restore` to learn of it.
  ~FileRollback();

  void commit() { snapshots_.clear(); }
  /// Restores now. Every file is tried; the first failure is answered.
  Result<> restore();

 private:
  FileRollback(Files* files, std::vector<FileSnapshot> snapshots)
      : files_(files), snapshots_(std::move(snapshots)) {}
  Result<> restore(Files& files);

  /// None: the plain functions.
  Files* files_ = nullptr;
  std::vector<FileSnapshot> snapshots_;
};

}  // namespace quilvane
