#include "projection/common_config.h"

#include "support/expect.h"
#include "support/growth.h"

namespace quilvane::test {
namespace {

TEST(CommonConfig, JsonMergeThenRemoveGivesBackTheDocument) {
  struct Case {
    const char* document;
    const char* snippet;
    const char* merged;
    const char* removed;
  };
  const Case cases[] = {
      {R"({"env":{"A":"1"}})", R"({"env":{"S":"x"},"top":true})", R"({"env":{"A":"1","S":"x"},"top":true})",
       R"({"env":{"A":"1"}})"},
      {R"({"model":"mine"})", R"({"other":{"k":1}})", R"({"model":"mine","other":{"k":1}})",
       R"({"model":"mine"})"},
      {R"({"list":["a","b","c"]})", R"({"list":["a","b"]})", R"({"list":["a","b"]})", R"({})"},
  };
  for (const Case& c : cases) {
    Json document = json(c.document);
    merge_json(document, json(c.snippet));
    EXPECT_EQ(document, json(c.merged)) << c.document;
    remove_json_snippet(document, json(c.snippet));
    EXPECT_EQ(document, json(c.removed)) << c.document;
  }
  // The user's own value stays when it no longer equals the snippet's.
  Json changed = json(R"({"model":"mine"})");
  remove_json_snippet(changed, json(R"({"model":"shared"})"));
  EXPECT_EQ(changed, json(R"({"model":"mine"})"));
  Json three = json(R"({"list":["a","b","c"]})");
  remove_json_snippet(three, json(R"({"list":["a","b"]})"));
  EXPECT_EQ(three, json(R"({"list":["c"]})"));
  EXPECT_FALSE(json_contains(json(R"({"n":1})"), json(R"({"n":1.0})")));
}

TEST(CommonConfig, TomlSnippetsMergeAndLeaveWithoutTouchingTheRest) {
  const std::string config = "# mine\nmodel = \"gpt-5\"\n\n[tools]\nweb = true\n";
  const std::string merged =
      must(merge_codex_common_config_snippet(config, "approval = \"never\"\n[tools]\nx = 1\n", true));
  EXPECT_EQ(merged, "# mine\nmodel = \"gpt-5\"\napproval = \"never\"\n\n[tools]\nweb = true\nx = 1\n");
  EXPECT_EQ(must(merge_codex_common_config_snippet(merged, "approval = \"never\"\n[tools]\nx = 1\n", false)),
            config);
  EXPECT_EQ(must(merge_codex_common_config_snippet(config, "  ", false)), config);
  EXPECT_THAT(error_of(merge_codex_common_config_snippet(config, "x = ", true)),
              testing::StartsWith("Invalid Codex common config snippet: "));
}

TEST(CommonConfig, OnlyProvidersThatOptInOrCarryTheSnippetUseIt) {
  Provider provider;
  provider.settings_config = json(R"({"env":{"S":"x","A":"1"}})");
  const std::optional<std::string> snippet = R"({"env":{"S":"x"}})";
  EXPECT_TRUE(should_apply_common_config(AppType::Claude, provider, snippet));
  provider.meta.emplace().common_config_enabled = false;
  EXPECT_FALSE(should_apply_common_config(AppType::Claude, provider, snippet));
  provider.meta->common_config_enabled = true;
  EXPECT_FALSE(should_apply_common_config(AppType::Claude, provider, std::string("  ")));
  EXPECT_FALSE(should_apply_common_config(AppType::OpenCode, Provider{}, snippet));
}

// The first start tidies every provider that carries what the snippet holds, which it took from the same
// file: that takes time in proportion to the file, whatever its shape.
TEST(CommonConfig, TakingTheSnippetOutIsLinearInEveryShape) {
  struct Shape {
    const char* name;
    AppType app;
    std::size_t n;
    // The provider's settings with n members, and the snippet that holds them.
    std::pair<Json, std::string> (*make)(std::size_t);
  };
  static constexpr std::string_view kOwn =
      "model_provider = \"relay\"\n\n[model_providers.relay]\nbase_url = \"https://relay.test/v1\"\n";
  const Shape shapes[] = {
      {"Codex, n project tables", AppType::Codex, 200,
       [](std::size_t n) {
         std::string tables;
         for (std::size_t i = 0; i < n; ++i)
           tables += fmt::format("\n[projects.\"/home/user/p{}\"]\ntrust_level = \"trusted\"\n", i);
         return std::pair{Json(JsonObject{{"config", std::string(kOwn) + tables}}), tables};
       }},
      {"Codex, n dotted keys", AppType::Codex, 200,
       [](std::size_t n) {
         std::string keys;
         for (std::size_t i = 0; i < n; ++i) keys += fmt::format("tools.k{}.enabled = true\n", i);
         return std::pair{Json(JsonObject{{"config", keys + std::string(kOwn)}}), keys};
       }},
      {"Claude Code, n settings members", AppType::Claude, 1000,
       [](std::size_t n) {
         JsonObject members;
         for (std::size_t i = 0; i < n; ++i) members[fmt::format("member{}", i)] = JsonObject{{"x", i}};
         Json settings = members;
         settings.as_object()["env"] = JsonObject{{"ANTHROPIC_BASE_URL", "https://relay.test"}};
         return std::pair{settings, write_json(members)};
       }},
      // Each element matches every one of the snippet's: matched pairwise from the start, they cost n * n.
      {"Codex, an array of n equal tables", AppType::Codex, 1000,
       [](std::size_t n) {
         std::string array = "x = [";
         for (std::size_t i = 0; i < n; ++i) array += i ? ", { a = 1 }" : "{ a = 1 }";
         array += "]\n";
         return std::pair{Json(JsonObject{{"config", array + std::string(kOwn)}}), array};
       }},
      {"Claude Code, an array of n equal objects", AppType::Claude, 1000,
       [](std::size_t n) {
         JsonArray items(n, Json(JsonObject{{"a", 1}}));
         Json settings = JsonObject{{"x", items}};
         settings.as_object()["env"] = JsonObject{{"ANTHROPIC_BASE_URL", "https://relay.test"}};
         return std::pair{settings, write_json(JsonObject{{"x", items}})};
       }},
      {"Gemini CLI, n .env lines", AppType::Gemini, 1000,
       [](std::size_t n) {
         JsonObject env;
         for (std::size_t i = 0; i < n; ++i) env[fmt::format("VAR_{}", i)] = fmt::format("v{}", i);
         const std::string snippet = write_json(env);
         env["GEMINI_API_KEY"] = "k";
         return std::pair{Json(JsonObject{{"env", env}, {"config", JsonObject{}}}), snippet};
       }},
  };
  for (const Shape& shape : shapes) {
    const double ratio = growth_ratio(shape.n, shape.make, [&](const std::pair<Json, std::string>& input) {
      Provider provider;
      provider.settings_config = input.first;
      ASSERT_TRUE(should_apply_common_config(shape.app, provider, input.second)) << shape.name;
      const Json tidied = must(remove_common_config_snippet(shape.app, input.first, input.second));
      EXPECT_NE(tidied, input.first);
    });
    EXPECT_LT(ratio, kLinearGrowthBound) << shape.name;
    std::printf("the start's tidying, %s: n to 10n took %.1fx\n", shape.name, ratio);
  }
}

}  // namespace
}  // namespace quilvane::test
