// Putting files back when a change that spans several of them fails half way.
#pragma once

#include "platform/files.h"

namespace quilvane {

/// Remembers files as they are now, and restores those that changed when it goes out of scope uncommitted.
class [[nodiscard]] FileRollback {
 public:
  static Result<FileRollback> capture(const std::vector<Path>& paths);

  FileRollback(FileRollback&& other) noexcept : snapshots_(std::exchange(other.snapshots_, {})) {}
  /// A failure to restore is logged; call `restore` to learn of it.
  ~FileRollback();

  void commit() { snapshots_.clear(); }
  /// Restores now. Every file is tried; the first failure is answered.
  Result<> restore();

 private:
  explicit FileRollback(std::vector<FileSnapshot> snapshots) : snapshots_(std::move(snapshots)) {}

  std::vector<FileSnapshot> snapshots_;
};

}  // namespace quilvane
