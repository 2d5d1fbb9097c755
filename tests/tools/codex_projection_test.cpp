// Codex's live files read back into a provider, and what the live write adds that a stored provider must
// not keep.
#include "base/left_undone.h"
#include "base/text.h"
#include "live/codex/codex_unified_routing.h"
#include "projection/live_settings.h"
#include "store/database.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "tools/tool_registry.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

class CodexProjectionTest : public testing::Test {
 protected:
  CodexProjectionTest()
      : db_(must(Database::open(home_ / ".quilvane"))),
        projectors_(make_live_projectors(*db_)),
        projection_{*db_, projectors_, nullptr} {}

  /// The `modelCatalog` read back from the live files, or null.
  Json live_catalog() {
    Files files;
    const Json live = must(read_app_live_settings(files, projection_, AppType::Codex));
    return JsonView(live)["modelCatalog"].copy();
  }

  /// A member of what the backfill keeps of `live` for the provider.
  Json backfilled(const Provider& stored, const Json& live, std::string_view key) {
    const Json kept = backfill_live_settings(projection_, AppType::Codex, stored, live);
    return JsonView(kept)[key].copy();
  }

  static Provider provider(std::string_view id, std::string_view settings) {
    Provider p;
    p.id = id;
    p.name = id;
    p.settings_config = json(settings);
    return p;
  }

  TempHome home_;
  std::unique_ptr<Database> db_;
  LiveProjectors projectors_;
  Projection projection_;
};

constexpr std::string_view kCatalogConfig =
    "model_provider = \"relay\"\nmodel_catalog_json = \"quilvane-model-catalog.json\"\n"
    "[model_providers.relay]\nbase_url = \"https://relay.example/v1\"\n";

TEST_F(CodexProjectionTest, AWrittenModelCatalogReadsBackAsTheProviderWroteIt) {
  const Provider written = provider("relay", R"({
    "auth": {"OPENAI_API_KEY": "k"},
    "config": "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"https://relay.example/v1\"\n",
    "modelCatalog": {"models": [
      {"model": "relay-large", "displayName": "Relay Large", "contextWindow": 400000,
       "supportsParallelToolCalls": false},
      {"model": "deepseek-chat", "supportsParallelToolCalls": true},
      {"model": "reader", "supportsParallelToolCalls": true, "inputModalities": ["text"]}]}})");
  Files files;
  must(write_provider_live_config(files, projection_, AppType::Codex, written, undone));
  EXPECT_EQ(live_catalog(), written.settings_config.as_object().at("modelCatalog"));
}

TEST_F(CodexProjectionTest, TheCatalogKeepsOnlyWhatDiffersFromTheDefaults) {
  home_.write(".codex/auth.json", R"({"OPENAI_API_KEY":"k"})");
  home_.write(".codex/config.toml", kCatalogConfig);
  home_.write(".codex/quilvane-model-catalog.json", R"({"models":[
    {"slug":"  "},
    "not an entry",
    {"slug":" same ","display_name":"same","context_window":128000},
    {"slug":"wide","context_window":200000,"supports_parallel_tool_calls":true},
    {"slug":"zero","context_window":0},
    {"slug":"negative","context_window":-5},
    {"slug":"fraction","context_window":1.5},
    {"slug":"ordered","input_modalities":["image","text"]},
    {"slug":"default","input_modalities":["text","image"]},
    {"slug":"deepseek-chat","input_modalities":["text"]},
    {"slug":"empty","input_modalities":[1,2]}]})");
  EXPECT_EQ(live_catalog(), json(R"({"models":[
    {"model":"same"},
    {"model":"wide","contextWindow":200000,"supportsParallelToolCalls":true},
    {"model":"zero"},{"model":"negative"},{"model":"fraction"},
    {"model":"ordered","inputModalities":["image","text"]},
    {"model":"default"},{"model":"deepseek-chat"},{"model":"empty"}]})"));

  // The configuration's own context window is the default then.
  home_.write(".codex/config.toml", fmt::format("model_context_window = 200000\n{}", kCatalogConfig));
  EXPECT_EQ(live_catalog(), json(R"({"models":[
    {"model":"same","contextWindow":128000},{"model":"wide","supportsParallelToolCalls":true},
    {"model":"zero"},{"model":"negative"},{"model":"fraction"},
    {"model":"ordered","inputModalities":["image","text"]},
    {"model":"default"},{"model":"deepseek-chat"},{"model":"empty"}]})"));
}

TEST_F(CodexProjectionTest, AnUnusableCatalogLeavesOnlyAuthAndConfig) {
  home_.write(".codex/auth.json", R"({"OPENAI_API_KEY":"k"})");
  home_.write(".codex/config.toml", kCatalogConfig);
  for (const char* catalog : {"not json", R"({"items":[]})", R"({"models":[{"slug":" "}]})", R"([])"}) {
    home_.write(".codex/quilvane-model-catalog.json", catalog);
    EXPECT_TRUE(live_catalog().is_null()) << catalog;
  }
  // A catalog outside the Codex folder is never read.
  home_.write("elsewhere/quilvane-model-catalog.json", R"({"models":[{"slug":"m"}]})");
  home_.write(".codex/config.toml", fmt::format("model_catalog_json = \"{}\"\n",
                                                (home_ / "elsewhere/quilvane-model-catalog.json").string()));
  EXPECT_TRUE(live_catalog().is_null());
}

TEST_F(CodexProjectionTest, TheBearerTokenGoesBackIntoAuthUnlessTheProviderSignsIn) {
  const Json live = json(R"({"auth":{},"config":
    "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"u\"\nexperimental_bearer_token = \"live-key\"\n"})");
  const Json keyed = backfill_live_settings(
      projection_, AppType::Codex,
      provider("relay", R"({"auth":{"OPENAI_API_KEY":"old","extra":1},"config":""})"), live);
  EXPECT_EQ(JsonView(keyed)["auth"].copy(), json(R"({"OPENAI_API_KEY":"live-key","extra":1})"));
  EXPECT_EQ(JsonView(keyed)["config"].text(),
            "model_provider = \"relay\"\n[model_providers.relay]\nbase_url = \"u\"\n");

  // No stored auth: the key alone.
  EXPECT_EQ(backfilled(provider("relay", "{}"), live, "auth"), json(R"({"OPENAI_API_KEY":"live-key"})"));

  // A ChatGPT sign-in keeps its own auth and the text as it was.
  const Json signed_in = backfill_live_settings(
      projection_, AppType::Codex,
      provider("relay", R"({"auth":{"tokens":{"access_token":"a"}},"config":""})"), live);
  EXPECT_EQ(signed_in, live);

  // The official provider never carries a key in its table.
  Provider official = provider("codex-official", R"({"auth":{"OPENAI_API_KEY":"old"}})");
  official.category = "official";
  EXPECT_EQ(backfilled(official, live, "auth"), json("{}"));
}

TEST_F(CodexProjectionTest, TheSharedHistoryRoutingNeverReachesTheOfficialProvider) {
  Provider official = provider("codex-official", R"({"auth":{},"config":"model = \"gpt-5\"\n"})");
  official.category = "official";
  const std::string routed = must(apply_codex_unified_routing("model = \"gpt-5\"\n"));
  ASSERT_NE(routed, "model = \"gpt-5\"\n");
  const Json back = backfill_live_settings(projection_, AppType::Codex, official,
                                           JsonObject{{"auth", JsonObject()}, {"config", routed}});
  // Up to the blank line the routing's table was separated by.
  EXPECT_EQ(trim(JsonView(back)["config"].text()), "model = \"gpt-5\"");
}

TEST_F(CodexProjectionTest, SignInsThroughTheProxyStopAskingCodexForAnOpenAiLogin) {
  const auto written = [&](std::string_view type, std::string_view config) {
    Provider p = provider("p", "{}");
    p.settings_config = JsonObject{{"auth", JsonObject()}, {"config", config}};
    p.meta.emplace().provider_type = std::string(type);
    const Provider resolved = must(resolve_live_settings(projection_, AppType::Codex, p, undone));
    return std::string(JsonView(resolved.settings_config)["config"].text());
  };
  const std::string custom =
      "model_provider = \"relay\"\n[model_providers.relay]\nrequires_openai_auth = true # mine\n";
  EXPECT_EQ(written("xai_oauth", custom),
            "model_provider = \"relay\"\n[model_providers.relay]\nrequires_openai_auth = false # mine\n");
  EXPECT_EQ(written("github_copilot", custom),
            "model_provider = \"relay\"\n[model_providers.relay]\nrequires_openai_auth = false # mine\n");
  EXPECT_EQ(written("codex_oauth", custom), custom);
  for (const std::string_view unchanged :
       {"model_provider = \"relay\"\n[model_providers.relay]\nrequires_openai_auth = \"true\"\n",
        "model_provider = \"openai\"\n[model_providers.openai]\nrequires_openai_auth = true\n",
        "[model_providers.relay]\nrequires_openai_auth = true\n", "not toml = = ="}) {
    EXPECT_EQ(written("xai_oauth", unchanged), unchanged);
  }
}

}  // namespace
}  // namespace quilvane::test
