/*
 * Pins how a shared settings snippet is merged into a tool's own configuration and taken out
 * again, both for JSON values and for TOML text. Rows of a document, a snippet and an expected
 * outcome drive the matching tests, with nullopt standing for a document that does not carry the
 * snippet. Whether a snippet is carried is asked through should_apply_common_config and through
 * carried_common_config_removed, and the two answers must agree. The last test measures how the
 * cost of matching and removal grows with the input.
 */
#include "projection/common_config.h"

#include "model/tool_traits.h"
#include "support/expect.h"
#include "support/growth.h"

namespace quilvane::test {
namespace {

// Objects merge member by member, but an array is replaced whole. In the third row ["a","b","c"]
// becomes ["a","b"] on merging, so removal then empties the list, drops its key and leaves {}; the
// "c" does not come back.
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
  // Taken out without a merge before it, the snippet's two elements leave the array and the user's
  // "c" remains.
  remove_json_snippet(three, json(R"({"list":["a","b"]})"));
  EXPECT_EQ(three, json(R"({"list":["c"]})"));
  // An integer and a float are different values here, even when they are numerically equal.
  EXPECT_FALSE(json_contains(json(R"({"n":1})"), json(R"({"n":1.0})")));
}

TEST(CommonConfig, TomlSnippetsMergeAndLeaveWithoutTouchingTheRest) {
  const std::string config = "# mine\nmodel = \"gpt-5\"\n\n[tools]\nweb = true\n";
  const std::string merged =
      must(merge_codex_common_config_snippet(config, "approval = \"never\"\n[tools]\nx = 1\n", true));
  // The new root key lands above the [tools] header, since below it the key would belong to that
  // table. The snippet's x joins the existing table, as TOML allows a table header only once.
  EXPECT_EQ(merged, "# mine\nmodel = \"gpt-5\"\napproval = \"never\"\n\n[tools]\nweb = true\nx = 1\n");
  // With the last argument false the same call takes the snippet out, and the comment and blank
  // lines come back byte for byte.
  EXPECT_EQ(must(merge_codex_common_config_snippet(merged, "approval = \"never\"\n[tools]\nx = 1\n", false)),
            config);
  EXPECT_EQ(must(merge_codex_common_config_snippet(config, "  ", false)), config);
  // Only the start of the message is compared; the detail after it depends on the parse error.
  EXPECT_THAT(error_of(merge_codex_common_config_snippet(config, "x = ", true)),
              testing::StartsWith("Invalid Codex common config snippet: "));
}

/// The first tool whose common snippet is of this kind.
AppType first_with(CommonSnippet kind) {
  // The first element is read without a check for an empty range, so at least one tool must have
  // this kind.
  return *tools_where([&](const ToolTraits& tool) { return tool.common_snippet == kind; }).begin();
}

// A provider's config carries the snippet where it holds each of its values, however either writes them, and
// loses exactly what the snippet holds.
TEST(CommonConfig, TomlSnippetIsMatchedAndTakenOutByItsValues) {
  struct Case {
    const char* config;
    const char* snippet;
    std::optional<const char*> left;  // none where the config does not carry the snippet
  };
  // Arrays match as multisets: [1, 2, 3] without [2, 1] leaves [3], while [1, 2] cannot supply the
  // two 2s of [1, 2, 2]. The float nan never equals itself and so is never carried, though the
  // string "nan" is. Inline, dotted and header tables are compared by content, and a table or
  // array left with nothing in it goes together with its key.
  const Case cases[] = {
      {"x = [ 1,\n  2 ]  # mine\nk = 1\n", "x = [1, 2]", "k = 1\n"},
      {"x = [1, 2, 3]\nk = 1\n", "x = [2, 1]", "x = [3]\nk = 1\n"},
      {"x = [1, 2]\n", "x = [1, 2, 2]", std::nullopt},
      {"f = nan\nk = 1\n", "f = nan", std::nullopt},
      {"s = \"nan\"\nk = 1\n", "s = \"nan\"", "k = 1\n"},
      {"n = 1\n", "n = 1.0", std::nullopt},
      {"d = 1979-05-27T07:32:00Z\nk = 1\n", "d = 1979-05-27 07:32:00Z", std::nullopt},
      {"d = 1979-05-27T07:32:00Z\nk = 1\n", "d = 1979-05-27T07:32:00Z", "k = 1\n"},
      {"[t]\na = 1\nb = 2\n", "t = { a = 1 }", "[t]\nb = 2\n"},
      {"t = { a = 1, b = { c = [1] } }\nk = 1\n", "[t]\na = 1\nb.c = [1]", "k = 1\n"},
      {"t.a = 1\nt.b = 2\n", "[t]\na = 1\nb = 3", std::nullopt},
      {"t = 1\n", "[t]\na = 1", std::nullopt},
      {"[t]\na = 1\n", "t = 1", std::nullopt},
      {"[[p]]\nn = 1\n[[p]]\nn = 2\n", "p = [{ n = 1 }]", "p = [{ n = 2 }]\n"},
      {"[[p]]\nn = 1\n", "[[p]]\nn = 1", ""},
      {"x = [{ a = 1 }, { a = 1, b = 2 }]\n", "x = [{ a = 1, b = 2 }]", "x = [{ a = 1 }]\n"},
      {"m = \"\"\"\nv\"\"\"\nk = 1\n", "m = \"v\"", "k = 1\n"},
  };
  const AppType toml = first_with(CommonSnippet::Toml);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " | " + c.snippet);
    Provider provider;
    // For a TOML tool the whole configuration is one string under "config" in the provider's
    // settings.
    provider.settings_config = JsonObject{{"config", c.config}};
    const auto removed = carried_common_config_removed(toml, provider, c.snippet);
    EXPECT_EQ(should_apply_common_config(toml, provider, std::string(c.snippet)), removed.has_value());
    // The optional tells whether the snippet is carried, the result inside it whether the removal
    // worked. The null Json is never read, since the loop moves on when nothing was removed.
    const Json tidied = removed ? must(*removed) : Json();
    ASSERT_EQ(removed.has_value(), c.left.has_value());
    if (!removed) continue;
    EXPECT_EQ(JsonView(tidied)["config"].text(), *c.left);
    // For a carried snippet the plain merge function, told to remove, must arrive at the same text
    // as the provider-level call.
    EXPECT_EQ(must(merge_codex_common_config_snippet(c.config, c.snippet, false)), *c.left);
  }
}

// The same for a snippet of JSON settings: carried where each of its members is held, taken out exactly.
TEST(CommonConfig, JsonSnippetIsMatchedAndTakenOutByItsValues) {
  struct Case {
    const char* settings;
    const char* snippet;
    std::optional<const char*> left;
  };
  // Member order does not matter, and a single missing or different member means the snippet is
  // not carried at all. In the row with x and y, {"x":1} fits both elements but {"x":1,"y":2} only
  // one, so the matching has to leave the fuller element for the fuller snippet entry to empty the
  // array.
  const Case cases[] = {
      {R"({"a":1,"o":{"p":[1,2,3],"q":"x"},"k":true})", R"({"o":{"p":[3,1]},"a":1})",
       R"({"o":{"p":[2],"q":"x"},"k":true})"},
      {R"({"a":1,"o":{"p":1}})", R"({"o":{"p":1},"a":1})", R"({})"},
      {R"({"a":1,"o":{"p":1}})", R"({"o":{"p":1},"b":1})", std::nullopt},
      {R"({"a":1,"o":{"p":1}})", R"({"a":1,"o":{"p":2}})", std::nullopt},
      {R"({"a":[{"x":1},{"x":1,"y":2}]})", R"({"a":[{"x":1,"y":2},{"x":1}]})", R"({})"},
      {R"({"a":[1,2]})", R"({"a":[1,2,2]})", std::nullopt},
      {R"({"a":1})", R"({"a":1.0})", std::nullopt},
      {R"({"a":{"b":1}})", R"({"a":[1]})", std::nullopt},
      {R"([1])", R"({"a":1})", std::nullopt},
  };
  const AppType json_tool = first_with(CommonSnippet::Json);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " | " + c.snippet);
    Provider provider;
    provider.settings_config = json(c.settings);
    const auto removed = carried_common_config_removed(json_tool, provider, c.snippet);
    EXPECT_EQ(should_apply_common_config(json_tool, provider, std::string(c.snippet)), removed.has_value());
    // Stops the test on a mismatch, so that *c.left below is read only when it holds a value.
    ASSERT_EQ(removed.has_value(), c.left.has_value());
    if (removed) EXPECT_EQ(must(*removed), json(*c.left));
  }
}

TEST(CommonConfig, OnlyProvidersThatOptInOrCarryTheSnippetUseIt) {
  Provider provider;
  provider.settings_config = json(R"({"env":{"S":"x","A":"1"}})");
  const std::optional<std::string> snippet = R"({"env":{"S":"x"}})";
  // With no choice stored in meta, the answer comes from the settings, which hold S with the
  // snippet's value.
  EXPECT_TRUE(should_apply_common_config(AppType::Claude, provider, snippet));
  // An explicit false wins even though the settings still carry the snippet.
  provider.meta.emplace().common_config_enabled = false;
  EXPECT_FALSE(should_apply_common_config(AppType::Claude, provider, snippet));
  provider.meta->common_config_enabled = true;
  // Opting in does not help a blank snippet, as there is nothing to apply.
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
  // Static, because the lambdas below capture nothing (they must convert to a plain function
  // pointer) and still read it.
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
         // The dotted keys go before kOwn; after its last header they would belong to the relay
         // table instead of the root.
         std::string keys;
         for (std::size_t i = 0; i < n; ++i) keys += fmt::format("tools.k{}.enabled = true\n", i);
         return std::pair{Json(JsonObject{{"config", keys + std::string(kOwn)}}), keys};
       }},
      {"Claude Code, n settings members", AppType::Claude, 1000,
       [](std::size_t n) {
         JsonObject members;
         for (std::size_t i = 0; i < n; ++i) members[fmt::format("member{}", i)] = JsonObject{{"x", i}};
         Json settings = members;
         // Added to the settings alone, so the provider has something of its own left once the
         // snippet is out.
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
         // Set after the snippet was written from the same map, so the key is the provider's and
         // not the snippet's.
         env["GEMINI_API_KEY"] = "k";
         return std::pair{Json(JsonObject{{"env", env}, {"config", JsonObject{}}}), snippet};
       }},
  };
  for (const Shape& shape : shapes) {
    const double ratio = growth_ratio(shape.n, shape.make, [&](const std::pair<Json, std::string>& input) {
      Provider provider;
      provider.settings_config = input.first;
      // Matching and removal are timed together. A failed ASSERT leaves only this lambda, not the
      // test.
      ASSERT_TRUE(should_apply_common_config(shape.app, provider, input.second)) << shape.name;
      const Json tidied = must(remove_common_config_snippet(shape.app, input.first, input.second));
      // A removal that changed nothing would be quick for the wrong reason.
      EXPECT_NE(tidied, input.first);
    });
    // The input grows tenfold between the two timings, so quadratic work would show a ratio near
    // 100 and linear work one near 10.
    EXPECT_LT(ratio, kLinearGrowthBound) << shape.name;
    std::printf("the start's tidying, %s: n to 10n took %.1fx\n", shape.name, ratio);
  }
}

}  // namespace
}  // namespace quilvane::test
