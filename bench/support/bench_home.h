// What the C++ benchmarks share: their counts cut short on request, and a temporary folder or home.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

#include "base/path.h"
#include "settings/app_directory.h"

namespace quilvane::bench {

/// `full`, or a twentieth of it with QUILVANE_BENCH_QUICK set.
inline int scaled(int full) { return std::getenv("QUILVANE_BENCH_QUICK") ? full / 20 : full; }

/// A temporary folder, removed with everything in it at the end.
struct Folder {
  Path path;
  Folder() {
    std::string pattern = std::filesystem::temp_directory_path() / "quilvane-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  Folder(const Folder&) = delete;
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

/// A temporary folder that is the program's home (and its data folder) for the run.
struct Home : Folder {
  Home() {
    setenv("QUILVANE_TEST_HOME", path.c_str(), 1);
    setenv("HOME", path.c_str(), 1);
    setenv("XDG_DATA_HOME", (path / "data").c_str(), 1);
    read_app_config_dir_override();
  }
};

}  // namespace quilvane::bench
