// A year of OpenClaw's daily memory: listing it against searching it, which also lower-cases every file.
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "live/openclaw/openclaw_workspace.h"
#include "platform/write_plan.h"

namespace quilvane {
namespace {

/// A home of its own with 365 files of about 2 KiB, made once.
void make_year() {
  static const bool made = [] {
    char pattern[] = "/tmp/quilvane-bench-XXXXXX";
    const std::filesystem::path home = ::mkdtemp(pattern);
    ::setenv("QUILVANE_TEST_HOME", home.c_str(), 1);
    const auto folder = home / ".openclaw/workspace/memory";
    std::filesystem::create_directories(folder);
    for (int day = 0; day < 365; ++day) {
      std::ofstream file(folder / fmt::format("2025-{:02}-{:02}.md", day / 31 + 1, day % 31 + 1));
      for (int line = 0; line < 40; ++line)
        file << "Worked on the Parser and met Ana about the Release plan.\n";
      if (day % 50 == 0) file << "Remember the Quarterly review.\n";
    }
    return true;
  }();
  (void)made;
}

void BM_ListDailyMemory(benchmark::State& state) {
  make_year();
  Files no_plan;
  for (auto _ : state) benchmark::DoNotOptimize(list_daily_memory_files(no_plan));
}
BENCHMARK(BM_ListDailyMemory)->Unit(benchmark::kMillisecond);

void BM_SearchDailyMemory(benchmark::State& state) {
  make_year();
  Files no_plan;
  for (auto _ : state) benchmark::DoNotOptimize(search_daily_memory_files(no_plan, "quarterly"));
}
BENCHMARK(BM_SearchDailyMemory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilvane
