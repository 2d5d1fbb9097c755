// A throw-away home folder for one test.
#pragma once

#include <string>
#include <string_view>

#include "base/path.h"

namespace quilvane::test {

/// While it lives, `QUILVANE_TEST_HOME` names it and the process-wide state starts afresh.
class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  ~TempHome();

  const Path& path() const { return path_; }
  Path operator/(const Path& relative) const { return path_ / relative; }

  /// Writes a file below the home, with its folders, and gives its full path.
  Path write(const Path& relative, std::string_view content) const;
  /// The file's content, or "<missing>".
  std::string read(const Path& relative) const;
  bool has(const Path& relative) const;

 private:
  Path path_;
};

}  // namespace quilvane::test
