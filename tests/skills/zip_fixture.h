// ZIP archives for the skill tests, written with the same library the program reads them with.
#pragma once

#include <string>
#include <vector>

namespace quilvane::test {

struct ZipEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;
  /// A link entry to this target.
  std::string link;
  bool folder = false;
};

/// `options` as the writer takes them, such as "zip:compression=store".
std::string make_zip(const std::vector<ZipEntry>& entries, const char* options = nullptr);

}  // namespace quilvane::test
