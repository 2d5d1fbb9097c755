// Things that stand where a file was expected but are not one: a reader that opened first and looked
// afterwards would wait on each for good, walk in circles or read without end.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"

namespace quilvane::test {

enum class OddFile { Pipe, Device, Folder, LinkLoop };
inline constexpr OddFile kOddFiles[] = {OddFile::Pipe, OddFile::Device, OddFile::Folder, OddFile::LinkLoop};

inline std::string_view odd_file_name(OddFile kind) {
  switch (kind) {
    case OddFile::Pipe: return "a named pipe";
    case OddFile::Device: return "a device";
    case OddFile::Folder: return "a folder";
    case OddFile::LinkLoop: return "a link to itself";
  }
  return "?";
}

/// Puts one at `path`, in place of whatever was there, its folder made. The device is the endless
/// /dev/zero, reached through a link (making a device node takes privileges a test does not have).
inline void plant_odd_file(const Path& path, OddFile kind) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove_all(path);
  switch (kind) {
    case OddFile::Pipe: ::mkfifo(path.c_str(), 0600); break;
    case OddFile::Device: std::filesystem::create_symlink("/dev/zero", path); break;
    case OddFile::Folder: std::filesystem::create_directory(path); break;
    case OddFile::LinkLoop: std::filesystem::create_symlink(path, path); break;
  }
}

/// Ends the test run, as a failure, when the scope is still running after `seconds`: what it guards must
/// never wait on anything.
class Deadline {
 public:
  explicit Deadline(unsigned seconds) { ::alarm(seconds); }
  ~Deadline() { ::alarm(0); }
  Deadline(const Deadline&) = delete;
};

}  // namespace quilvane::test
