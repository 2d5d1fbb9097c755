#include "projection/common_config.h"

#include "support/expect.h"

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

}  // namespace
}  // namespace quilvane::test
