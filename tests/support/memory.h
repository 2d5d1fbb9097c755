// The memory this test process holds, read from the kernel, for tests that show a bound on it.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace quilvane::test {

/// A figure of /proc/self/status ("VmRSS", "VmHWM"), in MiB.
inline double process_memory_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

/// How much more than it held at its start the process held at its peak while it lived.
class PeakMemory {
 public:
  PeakMemory() {
    // Starts the peak afresh at what is held now.
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = process_memory_mib("VmRSS");
  }
  double growth_mib() const { return process_memory_mib("VmHWM") - start_; }

 private:
  double start_ = 0;
};

}  // namespace quilvane::test
