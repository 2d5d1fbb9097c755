// A Gemini CLI switch over a `~/.gemini/.env` of 10,000 and of 100,000 variables: the provider's variables
// are the file's (a switch reads the file back into the provider it leaves), with its key and address
// changed. The two sizes side by side show whether the write grows with the file or faster.
#include <benchmark/benchmark.h>

#include "live/gemini/gemini_config.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"
#include "support/bench_home.h"

namespace quilvane {
namespace {

void BM_GeminiSwitch(benchmark::State& state) {
  const bench::Home home;
  const auto lines = static_cast<int>(state.range(0));
  std::string text = "# the user's own variables\n";
  GeminiEnv entries;
  for (int line = 0; line < lines; ++line) {
    const std::string name = fmt::format("VAR_{}", line);
    text += fmt::format("{}=value-{}\n", name, line);
    entries.emplace(name, fmt::format("value-{}", line));
  }
  entries["GEMINI_API_KEY"] = "k";
  entries["GOOGLE_GEMINI_BASE_URL"] = "https://relay.example";
  const auto put = [&] {
    if (!create_folders(get_gemini_dir()) || !own_files::write_file_atomically(get_gemini_env_path(), text))
      state.SkipWithError("the file could not be laid");
  };
  int round = 0;
  Files no_plan;
  for (auto _ : state) {
    state.PauseTiming();
    put();
    entries["GEMINI_API_KEY"] = fmt::format("k-{}", ++round);
    state.ResumeTiming();
    if (!write_gemini_env(no_plan, entries)) state.SkipWithError("the write failed");
  }
  state.SetComplexityN(lines);
}
BENCHMARK(BM_GeminiSwitch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace quilvane
