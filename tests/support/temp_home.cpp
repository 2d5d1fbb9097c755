#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>

#include "base/time.h"
#include "platform/files.h"
#include "settings/app_directory.h"

namespace quilvane::test {

TempHome::TempHome() {
  std::string pattern = std::filesystem::temp_directory_path() / "quilvane-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary home");
  path_ = pattern;
  setenv("QUILVANE_TEST_HOME", path_.c_str(), 1);
  for (const char* variable : {"HERMES_HOME", "PI_CODING_AGENT_DIR", "LOCALAPPDATA", "CODEX_SQLITE_HOME"}) {
    unsetenv(variable);
  }
  read_app_config_dir_override();
}

// The variable stays set, so that nothing left running by the test can reach the real home.
TempHome::~TempHome() {
  set_file_fault_hook(nullptr);
  set_clock_offset({});
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Path TempHome::write(const Path& relative, std::string_view content) const {
  const Path file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

std::string TempHome::read(const Path& relative) const {
  return read_file(path_ / relative).value_or("<missing>");
}

bool TempHome::has(const Path& relative) const { return path_exists(path_ / relative); }

}  // namespace quilvane::test
