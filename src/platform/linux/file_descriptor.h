// An owned file descriptor.
#pragma once

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <unistd.h>

namespace quilvane {

// Call it right after the failure, before another call overwrites `errno`.
inline std::error_code last_os_error() { return {errno, std::generic_category()}; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int number = -1) : number_(number) {}
  FileDescriptor(FileDescriptor&& other) noexcept : number_(std::exchange(other.number_, -1)) {}
  // Taken by value: after the swap `other` holds the old descriptor and closes it on destruction,
  // and a self-move keeps its number.
  FileDescriptor& operator=(FileDescriptor other) noexcept {
    std::swap(number_, other.number_);
    return *this;
  }
  ~FileDescriptor() {
    if (number_ >= 0) close(number_);
  }

  int get() const { return number_; }
  /// Gives the descriptor up without closing it.
  int release() { return std::exchange(number_, -1); }
  explicit operator bool() const { return number_ >= 0; }

 private:
  int number_;
};

/// False when the write failed; `errno` says why.
inline bool write_all(int descriptor, std::string_view bytes) {
  // A write may take only part: 4 of 10 bytes leaves 6 for the next round. One interrupted by a
  // signal is tried again with the same bytes.
  while (!bytes.empty()) {
    const ssize_t written = write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno != EINTR) return false;
    if (written > 0) bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace quilvane
