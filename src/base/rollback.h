// Undoing a change unless it is committed.
#pragma once

#include <functional>
#include <utility>

namespace quilvane {

/// Runs `undo` when it goes out of scope, unless `commit` was called.
class [[nodiscard]] Rollback {
 public:
  explicit Rollback(std::move_only_function<void()> undo) : undo_(std::move(undo)) {}
  Rollback(Rollback&& other) noexcept : undo_(std::exchange(other.undo_, nullptr)) {}
  ~Rollback() {
    if (undo_) undo_();
  }

  void commit() { undo_ = nullptr; }

 private:
  std::move_only_function<void()> undo_;
};

}  // namespace quilvane
