#include "live/codex/codex_model_catalog.h"

#include <fstream>

#include "codex_fixture.h"
#include "live/codex/codex_model_template.h"
#include "platform/json_files.h"

namespace quilvane::test {
namespace {

Files no_plan;

using Upstream = CodexUpstreamClass;

Json catalog_settings(std::string_view models) {
  return json(fmt::format(R"({{"auth":{{}},"config":"","modelCatalog":{{"models":{}}}}})", models));
}

Json written_catalog(const TempHome& home) {
  return must(parse_json(home.read(".codex/quilvane-model-catalog.json")));
}

JsonView entry(const Json& catalog, std::size_t index) { return JsonView(catalog)["models"][index]; }

// A Codex installed on the machine running the tests is not asked: the programs on the search path are
// only those a test puts there.
struct CatalogTest : testing::Test {
  TempHome home;
  std::string saved_path;
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) saved_path = path;
    setenv("PATH", (home / "bin").c_str(), 1);
    reset_gpt55_template_cache();
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    reset_gpt55_template_cache();
  }
};

TEST_F(CatalogTest, WithoutModelsNoFileIsWrittenAndOurKeysGo) {
  const std::string config =
      "model_catalog_json = \"quilvane-model-catalog.json\"\nweb_search = \"disabled\"\n";
  EXPECT_EQ(
      must(build_codex_model_catalog(no_plan, catalog_settings("[]"), config, Upstream::ChatCompletions)),
      "");
  EXPECT_EQ(must(build_codex_model_catalog(no_plan, catalog_settings(R"([{"model":"  "},7])"), config,
                                           Upstream::AnthropicMessages)),
            "web_search = \"disabled\"\n");
  EXPECT_FALSE(home.has(".codex/quilvane-model-catalog.json"));
  // A value the user chose stays.
  EXPECT_EQ(must(build_codex_model_catalog(no_plan, catalog_settings("[]"), "web_search = \"live\"\n",
                                           Upstream::NativeResponses)),
            "web_search = \"live\"\n");
  EXPECT_EQ(must(build_codex_model_catalog_if_present(no_plan, json(R"({"config":""})"), "x = 1\n",
                                                      Upstream::AnthropicMessages)),
            "x = 1\n");
}

TEST_F(CatalogTest, ReadsModelInputsInEitherSpelling) {
  const auto inputs = parse_codex_catalog_inputs(catalog_settings(R"([
      {"model":" m1 ","displayName":null,"display_name":"hidden","context_window":"+32000",
       "input_modalities":["text",""," image",3]},
      {"model":"m1"},
      {"model":"m2","contextWindow":"0","reasoningLevels":[" high ",""]},
      {"model":"m3","contextWindow":-1},{"model":"m4","contextWindow":3.5},{"model":"m5","contextWindow":"12k"}])"));
  ASSERT_EQ(inputs.size(), 5u);
  EXPECT_EQ(inputs[0].model, "m1");
  EXPECT_EQ(inputs[0].display_name, std::nullopt);
  EXPECT_EQ(inputs[0].context_window, 32000u);
  EXPECT_EQ(inputs[0].input_modalities, (std::vector<std::string>{"text", "", " image"}));
  EXPECT_EQ(inputs[1].reasoning_levels, std::vector<std::string>{"high"});
  for (const auto& input : inputs) {
    if (input.model != "m1") EXPECT_EQ(input.context_window, std::nullopt) << input.model;
  }
}

TEST_F(CatalogTest, BuildsChatEntriesFromTheGpt55Template) {
  const Json settings = catalog_settings(R"([
      {"model":"mine","baseInstructions":"ignored","supportsParallelToolCalls":false,
       "reasoningLevels":["ultra","low","nonsense","low"]},
      {"model":"deepseek-chat","contextWindow":64000,"reasoningLevels":["high"],"defaultReasoningLevel":"low"}])");
  const std::string config = "model_context_window = 200000\nmodel_catalog_json = \"/own/catalog.json\"\n";
  EXPECT_EQ(must(build_codex_model_catalog(no_plan, settings, config, Upstream::ChatCompletions)), config);
  const Json catalog = written_catalog(home);
  const Json gpt55 = must(get_gpt55_template(no_plan));
  EXPECT_EQ(entry(catalog, 0)["base_instructions"].copy(), JsonView(gpt55)["base_instructions"].copy());
  EXPECT_EQ(entry(catalog, 0)["supports_parallel_tool_calls"].boolean(), true);
  EXPECT_EQ(entry(catalog, 0)["context_window"].u64(), 200000u);
  EXPECT_EQ(entry(catalog, 0)["priority"].u64(), 1000u);
  EXPECT_EQ(entry(catalog, 0)["supported_reasoning_levels"].copy(),
            json(R"([{"effort":"low","description":"Fast responses with lighter reasoning"},
                     {"effort":"ultra","description":"Ultra reasoning depth"}])"));
  EXPECT_EQ(entry(catalog, 0)["default_reasoning_level"], "ultra");
  EXPECT_EQ(entry(catalog, 0)["input_modalities"].copy(), json(R"(["text","image"])"));
  EXPECT_TRUE(entry(catalog, 0)["model_messages"].is_object());
  EXPECT_EQ(entry(catalog, 1)["default_reasoning_level"], "high");
  EXPECT_EQ(entry(catalog, 1)["context_window"].u64(), 64000u);
  EXPECT_EQ(entry(catalog, 1)["input_modalities"].copy(), json(R"(["text"])"));
  EXPECT_EQ(entry(catalog, 1)["service_tiers"].copy(), json("[]"));
}

TEST_F(CatalogTest, ResponsesUpstreamsUseTheirOwnTemplateAndWebSearchRules) {
  const Json settings =
      catalog_settings(R"([{"model":"m","baseInstructions":"Be brief.","inputModalities":["text"]}])");
  const std::string config =
      "model = \"Vendor/GLM-5\"\nmodel_catalog_json = \"/abs/quilvane-model-catalog.json\"\n";
  EXPECT_EQ(must(build_codex_model_catalog(no_plan, settings, config, Upstream::NativeResponses)),
            "model = \"Vendor/GLM-5\"\nmodel_catalog_json = \"quilvane-model-catalog.json\"\nweb_search = "
            "\"disabled\"\n");
  const Json catalog = written_catalog(home);
  EXPECT_EQ(entry(catalog, 0)["base_instructions"], "Be brief.");
  EXPECT_EQ(entry(catalog, 0)["context_window"].u64(), 128000u);
  EXPECT_FALSE(entry(catalog, 0)["model_messages"].exists());
  EXPECT_EQ(entry(catalog, 0)["input_modalities"].copy(), json(R"(["text"])"));
  // A vendor without web search, known by its host.
  EXPECT_EQ(must(build_codex_model_catalog(
                no_plan, settings, "openai_base_url = \"https://open.bigmodel.cn/api/coding/paas/v4\"\n",
                Upstream::NativeResponses)),
            "openai_base_url = \"https://open.bigmodel.cn/api/coding/paas/v4\"\nmodel_catalog_json = "
            "\"quilvane-model-catalog.json\"\nweb_search = \"disabled\"\n");
  EXPECT_EQ(must(build_codex_model_catalog(no_plan, settings, "model = \"gpt\"\nweb_search = \"disabled\"\n",
                                           Upstream::NativeResponses)),
            "model = \"gpt\"\nmodel_catalog_json = \"quilvane-model-catalog.json\"\n");
}

TEST_F(CatalogTest, DeepSeekModelsComeFromItsOwnCatalog) {
  const Json settings =
      catalog_settings(R"([{"model":"DeepSeek-V4-Pro","displayName":"Pro"},{"model":"other"}])");
  must(build_codex_model_catalog(no_plan, settings, "openai_base_url = \"https://API.deepseek.com/v1\"\n",
                                 Upstream::NativeResponses));
  const Json catalog = written_catalog(home);
  EXPECT_EQ(entry(catalog, 0)["slug"], "deepseek-v4-pro");
  EXPECT_EQ(entry(catalog, 0)["display_name"], "Pro");
  EXPECT_EQ(entry(catalog, 0)["priority"].u64(), 2u);
  EXPECT_EQ(entry(catalog, 1)["priority"].u64(), 1001u);
  EXPECT_FALSE(entry(catalog, 1)["context_window"].exists());
  EXPECT_EQ(entry(catalog, 1)["supports_reasoning_summaries"].boolean(), true);
}

TEST_F(CatalogTest, ResolvesOnlyTheGeneratedFileInsideTheCodexDirectory) {
  const Path dir = home / ".codex";
  EXPECT_EQ(resolve_codex_model_catalog_path("model_catalog_json = \"quilvane-model-catalog.json\"", dir),
            dir / "quilvane-model-catalog.json");
  EXPECT_EQ(resolve_codex_model_catalog_path("model_catalog_json = \"../quilvane-model-catalog.json\"", dir),
            std::nullopt);
  EXPECT_EQ(resolve_codex_model_catalog_path("model_catalog_json = \"other.json\"", dir), std::nullopt);
  const Path outside = home.write("elsewhere/quilvane-model-catalog.json", "{}");
  std::filesystem::create_directories(dir / "link");
  std::filesystem::create_symlink(outside, dir / "link" / "quilvane-model-catalog.json");
  EXPECT_EQ(
      resolve_codex_model_catalog_path("model_catalog_json = \"link/quilvane-model-catalog.json\"", dir),
      std::nullopt);
}

TEST_F(CatalogTest, ReadsACatalogOfUpTo32MiB) {
  const Path path = home / "catalog.json";
  std::filesystem::resize_file(home.write("catalog.json", ""), 32 * 1024 * 1024);
  EXPECT_TRUE(read_codex_model_catalog_text(no_plan, path));
  std::ofstream(path, std::ios::app) << "x";
  EXPECT_THAT(error_of(read_codex_model_catalog_text(no_plan, path)),
              testing::HasSubstr("超过大小上限 33554432 字节"));
}

TEST_F(CatalogTest, ACatalogThatCannotBeWrittenStopsTheLiveWrite) {
  home.write(".codex/config.toml", "model = \"old\"\n");
  set_file_fault_hook([](const Path& path) {
    return path.filename() == "quilvane-model-catalog.json" ? std::make_error_code(std::errc::io_error)
                                                            : std::error_code();
  });
  EXPECT_FALSE(write_codex_live_with_catalog(no_plan, catalog_settings(R"([{"model":"m"}])"), std::nullopt,
                                             json("{}"), "model = \"new\"\n", Upstream::AnthropicMessages));
  EXPECT_EQ(home.read(".codex/config.toml"), "model = \"old\"\n");
}

std::string cache_with(std::string_view gpt55_members) {
  return fmt::format(R"({{"models":[{{"slug":"other"}},{{"slug":"gpt-5.5"{}}}]}})", gpt55_members);
}

TEST_F(CatalogTest, TakesTheTemplateFromTheCacheFileFilledFromTheCarriedCopy) {
  home.write(".codex/models_cache.json", cache_with(""));
  EXPECT_EQ(
      must(resolve_gpt55_template(no_plan)),
      json(R"({"slug":"gpt-5.5","supports_reasoning_summaries":true,"supports_parallel_tool_calls":true})"));
  home.write(".codex/models_cache.json", cache_with(R"(,"supports_parallel_tool_calls":false)"));
  const Json kept = must(resolve_gpt55_template(no_plan));
  EXPECT_EQ(JsonView(kept)["supports_parallel_tool_calls"].boolean(), false);
  home.write(".codex/models_cache.json", R"({"models":[]})");
  EXPECT_EQ(must(resolve_gpt55_template(no_plan)), *builtin_gpt55_template());
  // A cache Codex left half written serves no more than a missing one: the carried copy serves instead, and
  // a Chat-format provider's live files are written with it.
  home.write(".codex/models_cache.json", "{ broken");
  EXPECT_EQ(must(resolve_gpt55_template(no_plan)), *builtin_gpt55_template());
  must(write_codex_live_with_catalog(no_plan, catalog_settings(R"([{"model":"m"}])"), std::nullopt,
                                     json("{}"), "model = \"m\"\n", Upstream::ChatCompletions));
  EXPECT_THAT(home.read(".codex/quilvane-model-catalog.json"), testing::HasSubstr("\"slug\": \"m\""));
}

Path fake_codex(const TempHome& home, const Path& relative, std::string_view output) {
  const Path path = home.write(relative, fmt::format("#!/bin/sh\n/bin/cat <<'END'\n{}\nEND\n", output));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST_F(CatalogTest, AsksInstalledCodexProgramsNewestFirst) {
  setenv("NVM_DIR", (home / "nvm").c_str(), 1);
  const Path newer = fake_codex(home, "nvm/versions/node/20.1.0/bin/codex", R"({"models":[]})");
  const Path older = fake_codex(home, "nvm/versions/node/18.0.0/bin/codex", cache_with(R"(,"from":"older")"));
  std::filesystem::create_directories(home / "nvm/versions/node/22.0.0");
  const Path volta = fake_codex(home, ".volta/bin/codex", "not json");
  setenv("VOLTA_HOME", (home / ".volta").c_str(), 1);

  const std::vector<Path> candidates = codex_executable_candidates();
  unsetenv("NVM_DIR");
  unsetenv("VOLTA_HOME");
  auto position = [&](const Path& path) {
    return std::find(candidates.begin(), candidates.end(), path) - candidates.begin();
  };
  EXPECT_LT(position(volta), position(newer));
  EXPECT_LT(position(newer), position(older));
  EXPECT_EQ(std::count(candidates.begin(), candidates.end(), volta), 1);
  EXPECT_EQ(std::count_if(candidates.begin(), candidates.end(),
                          [](const Path& path) { return path_text(path).contains("22.0.0"); }),
            0);

  setenv("NVM_DIR", (home / "nvm").c_str(), 1);
  const Json found = must(get_gpt55_template(no_plan));
  EXPECT_EQ(JsonView(found)["from"], "older");
  unsetenv("NVM_DIR");
}

}  // namespace
}  // namespace quilvane::test
