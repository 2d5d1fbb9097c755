// What the first start does to a Codex file of n project tables: find that the provider carries the common
// snippet taken from the same file, and take the snippet out of it. Run at 2,000 and 20,000 tables, the two
// times stand about ten to one.
#include <benchmark/benchmark.h>

#include "projection/common_config.h"

namespace quilvane {
namespace {

std::pair<Json, std::string> codex_projects(std::int64_t n) {
  std::string tables;
  for (std::int64_t i = 0; i < n; ++i)
    tables += fmt::format("\n[projects.\"/home/user/work/project-{}\"]\ntrust_level = \"trusted\"\n", i);
  const std::string own =
      "model_provider = \"relay\"\nmodel = \"gpt-5\"\n\n[model_providers.relay]\nname = \"relay\"\n"
      "base_url = \"https://relay.example/v1\"\nwire_api = \"responses\"\n";
  return {Json(JsonObject{{"config", own + tables}}), tables};
}

void TidyingACodexFile(benchmark::State& state) {
  const auto [settings, snippet] = codex_projects(state.range(0));
  Provider provider;
  provider.settings_config = settings;
  for (auto _ : state) {
    benchmark::DoNotOptimize(should_apply_common_config(AppType::Codex, provider, snippet));
    benchmark::DoNotOptimize(remove_common_config_snippet(AppType::Codex, settings, snippet));
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(JsonView(settings)["config"].text().size()));
}
BENCHMARK(TidyingACodexFile)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilvane
