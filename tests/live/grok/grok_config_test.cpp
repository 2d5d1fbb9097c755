/*
 * Checks the functions that read, validate and edit the TOML config of Grok Build, where
 * `models.default` names the `[model.<key>]` entry in use. Most tests pass text in and compare the
 * parsed fields, an error key or the edited text; one sends the config through a temporary home.
 * Edits are compared as whole texts where comments and layout have to survive.
 */
#include "live/grok/grok_config.h"

#include <cstdlib>

#include "live/local_proxy_url.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

// The default, the address and the key carry extra blanks or slashes, so parsing has something to
// trim. The comments and the `[ui]` table show in the edit and write tests that the rest of the
// text is kept.
constexpr std::string_view kConfig = R"(# my Grok setup
[models]
default = " fast "

[model.fast]
model = "grok-code"   # the quick one
base_url = "https://api.example.com/v1///"
name = "Fast"
api_key = "  PROXY_MANAGED "
api_backend = "responses"
context_window = 256000

[ui]
theme = "dark"
)";

// Makes `[model.m]` the default entry and ends the given lines with a line break. Pass `entry`
// without a final break, or a blank line follows it.
std::string with_entry(std::string_view entry) {
  return fmt::format("[models]\ndefault = \"m\"\n[model.m]\n{}\n", entry);
}

TEST(GrokConfig, ParsesTheDefaultEntry) {
  const GrokDefaultModel entry = *parse_grok_model_config(kConfig);
  EXPECT_EQ(entry.key, "fast");
  // All three trailing slashes go: `v1///` becomes `v1`.
  EXPECT_EQ(entry.base_url, "https://api.example.com/v1");
  EXPECT_EQ(entry.api_key, "PROXY_MANAGED");
  EXPECT_EQ(entry.context_window, 256000);
  EXPECT_TRUE(grok_api_key_is_proxy_placeholder(kConfig));
  // The comparison trims the given address as well, but it is case-sensitive, so a host in
  // capitals does not match.
  EXPECT_TRUE(grok_base_url_matches(kConfig, "  https://api.example.com/v1/ "));
  EXPECT_FALSE(grok_base_url_matches(kConfig, "https://API.example.com/v1"));
  EXPECT_FALSE(parse_grok_model_config("models = ["));

  // An inline table under `[model]` is read like a `[model.m]` section. The placeholder check is
  // case-sensitive: the lower-case text here counts as an ordinary key.
  const std::string inline_entry =
      "[models]\ndefault = \"m\"\n[model]\nm = { model = \"x\", base_url = \"u\", name = \"n\", "
      "api_backend = \"b\", context_window = 1, api_key = \"proxy_managed\" }\n";
  EXPECT_EQ(extract_grok_base_url(inline_entry), "u");
  EXPECT_FALSE(grok_api_key_is_proxy_placeholder(inline_entry));
}

TEST(GrokConfig, KeyFallsBackToTheNamedVariable) {
  const std::string text = with_entry(
      "model = \"x\"\nbase_url = \"u\"\nname = \"n\"\napi_key = \"\"\nenv_key = \"QV_GROK_TEST_KEY\"\n"
      "api_backend = \"b\"\ncontext_window = 1");
  // An empty `api_key` is accepted when `env_key` names a variable. The inline reader still
  // reports no key, as it does not consult the environment.
  EXPECT_TRUE(validate_grok_config(text));
  EXPECT_FALSE(extract_grok_inline_api_key(text));
  ::unsetenv("QV_GROK_TEST_KEY");
  EXPECT_FALSE(extract_grok_api_key(text));
  ::setenv("QV_GROK_TEST_KEY", " sk-env ", 1);
  // The result pairs the base address with the key, and the variable's value is trimmed. Unsetting
  // it afterwards keeps it from leaking into other tests of the process.
  EXPECT_EQ(extract_grok_api_key(text), (std::pair<std::string, std::string>("u", "sk-env")));
  ::unsetenv("QV_GROK_TEST_KEY");
}

TEST(GrokConfig, ValidationNamesTheFirstFault) {
  // Ends with a line break, so a `context_window` line can be added directly.
  const std::string good =
      "model = \"x\"\nbase_url = \"u\"\nname = \"n\"\napi_key = \"k\"\napi_backend = \"b\"\n";
  struct Case {
    std::string text;
    std::string_view key;
  };
  // The rows follow the lookup: syntax, `[models]`, its default, `[model]`, the default entry,
  // that entry's fields, credentials, context window. A blank default and a numeric `model` both
  // count as missing. An empty text is valid TOML, so it fails at `[models]` and not at the syntax
  // step.
  const Case cases[] = {
      {"a = [", "provider.grokbuild.config.invalid_toml"},
      {"", "provider.grokbuild.models.missing"},
      {"[models]\ndefault = \" \"\n", "provider.grokbuild.field.missing"},
      {"[models]\ndefault = \"m\"\n", "provider.grokbuild.model.missing"},
      {"[models]\ndefault = \"m\"\n[model.other]\n", "provider.grokbuild.default_model.missing"},
      {with_entry("model = 1"), "provider.grokbuild.field.missing"},
      {with_entry("model = \"x\"\nbase_url = \"u\"\nname = \"n\"\napi_backend = \"b\""),
       "provider.grokbuild.credentials.missing"},
      {with_entry(good + "context_window = 0"), "provider.grokbuild.context_window.invalid"},
      {with_entry(good + "context_window = \"5\""), "provider.grokbuild.context_window.invalid"},
      {with_entry(good + "context_window = 1.5"), "provider.grokbuild.context_window.invalid"},
  };
  for (const Case& c : cases) {
    const auto result = validate_grok_config(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().key(), c.key) << c.text;
  }
  EXPECT_TRUE(validate_grok_config(with_entry(good + "context_window = 8")));
  // Grok Build runs with an entry that names no context window: such a file is read and passes.
  EXPECT_TRUE(validate_grok_config(with_entry(good)));
  // `value_or` turns a failed parse into an empty model name, so the check fails with a readable
  // difference.
  EXPECT_EQ(parse_grok_model_config(with_entry(good)).value_or(GrokDefaultModel{}).model, "x");
  // Parsing alone accepts a blank text, although validation refuses an empty one.
  EXPECT_TRUE(parse_grok_config_toml("  \n"));
}

TEST(GrokConfig, SettingAFieldKeepsTheRestOfTheFile) {
  const std::string edited = must(set_grok_default_model_field(kConfig, "api_key", ""));
  std::string expected(kConfig);
  // 18 is the length of the quoted value: 13 letters of the placeholder, three blanks and two
  // quotes. The edit swaps that value alone, so the rest of the config has to match byte for byte.
  expected.replace(expected.find("\"  PROXY_MANAGED \""), 18, "\"\"");
  EXPECT_EQ(edited, expected);

  // A field the entry lacks is added at the end of the entry.
  const std::string added = must(set_grok_default_model_field(with_entry("model = \"x\""), "api_key", "k"));
  EXPECT_EQ(added, with_entry("model = \"x\"\napi_key = \"k\""));

  EXPECT_THAT(error_of(set_grok_default_model_field("[models]\ndefault = \"\"\n", "a", "b")),
              testing::HasSubstr("missing models.default"));
  // The default is named but has no table, so the message gives the table header that was looked
  // for, with the key in quotes.
  EXPECT_THAT(error_of(set_grok_default_model_field("[models]\ndefault = \"m\"\n", "a", "b")),
              testing::HasSubstr("[model.\"m\"]"));
}

TEST(GrokConfig, StripsMcpServersOnly) {
  // The word `mcp` in a comment is no table, so this text comes back unchanged.
  Json comment_only = JsonObject{{"config", "# mcp later\na = 1\n"}};
  must(strip_grok_mcp_servers(comment_only));
  EXPECT_EQ(comment_only, json(R"({"config":"# mcp later\na = 1\n"})"));

  // Both places go: the `[mcp_servers.x]` section and `servers` inside `[mcp]`. The `[mcp]` table
  // is left empty by this and goes too, whereas below it stays because of `other`.
  Json settings = JsonObject{{"config", "a = 1\n[mcp_servers.x]\ncommand = \"c\"\n[mcp]\nservers = {}\n"}};
  must(strip_grok_mcp_servers(settings));
  EXPECT_EQ(JsonView(settings)["config"].text().find("mcp"), std::string_view::npos);

  Json keeps = JsonObject{{"config", "[mcp]\nservers = {}\nother = 1\n"}};
  must(strip_grok_mcp_servers(keeps));
  EXPECT_EQ(JsonView(keeps)["config"].text(), "[mcp]\nother = 1\n");

  // On a parse error the settings object keeps its text.
  Json broken = JsonObject{{"config", "mcp = ["}};
  EXPECT_THAT(error_of(strip_grok_mcp_servers(broken)),
              testing::StartsWith("Invalid Grok Build config.toml: "));
  EXPECT_EQ(JsonView(broken)["config"].text(), "mcp = [");
}

TEST(GrokConfig, LiveFileTravelsUnchanged) {
  const TempHome home;
  EXPECT_EQ(read_grok_live_settings(no_plan).error().key(), "grokbuild.config.missing");
  must(write_grok_live_config(no_plan, JsonObject{{"config", std::string(kConfig)}}));
  EXPECT_EQ(home.read(".grok/config.toml"), kConfig);
  // Reading wraps the file's text in a `config` member, the same shape the writer takes, so a
  // result can be written back as it is.
  EXPECT_EQ(must(read_grok_live_settings(no_plan)), (Json(JsonObject{{"config", std::string(kConfig)}})));
  // Broken TOML and a missing `config` member are both refused before the file changes, as the
  // last check confirms.
  EXPECT_EQ(write_grok_live_config(no_plan, JsonObject{{"config", "a = ["}}).error().key(),
            "provider.grokbuild.config.invalid_toml");
  EXPECT_EQ(write_grok_live_config(no_plan, JsonObject{}).error().key(), "provider.grokbuild.config.missing");
  EXPECT_EQ(home.read(".grok/config.toml"), kConfig);
}

TEST(LocalProxyUrl, TrimsSlashesAndBlanksOnly) {
  // Blanks and slashes are trimmed from the first address; letter case is not folded, so the
  // second pair differs.
  EXPECT_TRUE(points_at_local_proxy(" http://127.0.0.1:1/// ", "http://127.0.0.1:1"));
  EXPECT_FALSE(points_at_local_proxy("http://LOCALHOST:1", "http://localhost:1"));
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

TEST(GrokConfig, StripsInlineMcpTablesAndKeepsComments) {
  // Removing `servers` empties the inline `mcp` table, so its whole line goes. The comment line
  // above and the one behind `x` stay.
  Json settings =
      JsonObject{{"config", "# keep me\nmcp = { servers = { a = { command = \"c\" } } }\nx = 1 # and me\n"}};
  must(strip_grok_mcp_servers(settings));
  EXPECT_EQ(JsonView(settings)["config"].text(), "# keep me\nx = 1 # and me\n");
}

}  // namespace
}  // namespace quilvane::test
