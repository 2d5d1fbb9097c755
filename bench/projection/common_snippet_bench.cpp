// What the first start does to a Codex file of n project tables, and to Codex's and Claude Code's files with
// an array of n equal elements: find that the provider carries the common snippet taken from the same file,
// and take the snippet out of it. Run at n and 10n, the two times stand about ten to one.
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

/// The provider's settings and the snippet of one tool, each with an array of n equal elements.
std::pair<Json, std::string> equal_elements(AppType app, std::int64_t n) {
  const auto count = static_cast<std::size_t>(n);
  if (app == AppType::Codex) {
    std::string array = "x = [";
    for (std::size_t i = 0; i < count; ++i) array += i ? ", { a = 1 }" : "{ a = 1 }";
    array += "]\n";
    return {Json(JsonObject{{"config", array + "model_provider = \"relay\"\n"}}), array};
  }
  const JsonArray items(count, Json(JsonObject{{"a", 1}}));
  return {
      Json(JsonObject{{"x", items}, {"env", JsonObject{{"ANTHROPIC_BASE_URL", "https://relay.example"}}}}),
      write_json(JsonObject{{"x", items}})};
}

void TidyingEqualElements(benchmark::State& state, AppType app) {
  const auto [settings, snippet] = equal_elements(app, state.range(0));
  Provider provider;
  provider.settings_config = settings;
  for (auto _ : state) {
    benchmark::DoNotOptimize(should_apply_common_config(app, provider, snippet));
    benchmark::DoNotOptimize(remove_common_config_snippet(app, settings, snippet));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(snippet.size()));
}
BENCHMARK_CAPTURE(TidyingEqualElements, codex, AppType::Codex)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TidyingEqualElements, claude, AppType::Claude)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilvane
