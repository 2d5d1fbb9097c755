// What the tests of the file layer look at on the disk: a file's mode and a folder's entries.
#pragma once

#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/files.h"
#include "support/expect.h"

namespace quilvane::test {

inline mode_t mode_of(const Path& path) {
  struct stat status{};
  stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

/// The entries of a folder, by name.
inline std::vector<std::string> names_in(const Path& folder) {
  std::vector<std::string> names;
  for (const Path& entry : must(list_folder(folder))) names.push_back(entry.filename());
  return names;
}

}  // namespace quilvane::test
