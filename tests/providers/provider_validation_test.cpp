#include "providers/provider_validation.h"

#include "base/json_readings.h"
#include "base/left_undone.h"
#include "formats/toml_document.h"
#include "projection/common_config.h"
#include "provider_fixture.h"
#include "providers/common_config_extraction.h"
#include "providers/provider_rules.h"
#include "store/proxy_store.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

TEST(ProviderValidation, EachAppRefusesSettingsItsWriterCannotTake) {
  const std::vector<std::tuple<AppType, std::string, std::string>> cases = {
      {AppType::Claude, "[]", "provider.claude.settings.not_object"},
      {AppType::Codex, "{}", "provider.codex.auth.missing"},
      {AppType::Codex, R"({"auth":"k"})", "provider.codex.auth.not_object"},
      {AppType::Codex, R"({"auth":{},"config":3})", "provider.codex.config.invalid_type"},
      {AppType::GrokBuild, "{}", "provider.grokbuild.config.missing"},
      {AppType::OpenClaw, "1", "provider.openclaw.settings.not_object"},
      {AppType::ClaudeDesktop, "[]", "claude_desktop.provider.settings_not_object"},
      {AppType::ClaudeDesktop, R"({"env":{"ANTHROPIC_BASE_URL":"https://d.example"}})",
       "claude_desktop.provider.auth_token_missing"},
      {AppType::ClaudeDesktop,
       R"({"env":{"ANTHROPIC_BASE_URL":"https://d.example","ANTHROPIC_AUTH_TOKEN":"t"}})", ""},
      // Read from the places its form reads the address and key from, as a Claude provider is.
      {AppType::ClaudeDesktop,
       R"({"env":{"ANTHROPIC_BASE_URL":"https://d.example","ANTHROPIC_API_KEY":"k"}})", ""},
      {AppType::ClaudeDesktop, R"({"base_url":"https://d.example","apiKey":"k"})", ""},
      {AppType::ClaudeDesktop, R"({"env":{"ANTHROPIC_BASE_URL":"https://d.example"},"api_key":"k"})", ""},
      {AppType::ClaudeDesktop, R"({"apiKey":"k"})", "claude_desktop.provider.base_url_missing"},
      {AppType::Claude, "{}", ""},
      {AppType::Codex, R"({"auth":{},"config":null})", ""},
  };
  for (const auto& [app, settings, key] : cases) {
    const auto checked = validate_provider_settings(app, ProviderServiceTest::provider("p", settings));
    EXPECT_EQ(checked ? "" : checked.error().key(), key) << app_id(app) << " " << settings;
  }
}

// A provider of a tool the proxy serves whose address is the proxy's own listen address would have the proxy
// call itself: it is refused when saved, switched to or imported, by an error that names the address; one on
// another port, and one of a tool the proxy does not serve, are not.
TEST_F(ProviderServiceTest, AProviderAtTheProxysOwnAddressIsRefused) {
  ProxyConfig config = must(load_proxy_config(*db_));
  config.listen_port = 18123;
  must(save_proxy_listener(*db_, config));
  const auto claude = [](std::string_view url) {
    return provider("p",
                    fmt::format(R"({{"env":{{"ANTHROPIC_BASE_URL":"{}","ANTHROPIC_API_KEY":"k"}}}})", url));
  };
  for (const std::string_view url :
       {"http://127.0.0.1:18123", "http://localhost:18123/v1", "http://0:18123", "http://localhost.:18123"}) {
    const std::string error =
        error_of(service_.add_provider(files_, AppType::Claude, claude(url), false, undone));
    EXPECT_THAT(error, testing::HasSubstr("127.0.0.1:18123")) << url;
    EXPECT_THAT(error, testing::HasSubstr(url)) << url;
  }
  const std::string codex =
      R"({"auth":{"OPENAI_API_KEY":"k"},"config":"model_provider = \"own\"\n[model_providers.own]\nbase_url = \"http://127.0.0.1:18123/v1\"\n"})";
  EXPECT_THAT(error_of(service_.add_provider(files_, AppType::Codex, provider("c", codex), false, undone)),
              testing::HasSubstr("127.0.0.1:18123"));
  // Another listener's: a port away, another loopback address or the other family's at the port.
  EXPECT_TRUE(
      service_.add_provider(files_, AppType::Claude, claude("http://127.0.0.1:18124"), false, undone));
  int others = 0;
  for (const std::string_view url : {"http://127.0.0.2:18123", "http://[::1]:18123"}) {
    Provider other = claude(url);
    other.id = fmt::format("other-{}", ++others);
    EXPECT_TRUE(service_.add_provider(files_, AppType::Claude, other, false, undone)) << url;
  }
  EXPECT_TRUE(service_.add_provider(
      files_, AppType::OpenCode,
      provider("o", R"({"options":{"baseURL":"http://127.0.0.1:18123/v1","apiKey":"k"}})"), false, undone));

  // Stored before the proxy moved to its port: a switch to it is refused.
  config.listen_port = 18124;
  must(save_proxy_listener(*db_, config));
  EXPECT_THAT(error_of(service_.switch_provider(files_, AppType::Claude, "p", undone)),
              testing::HasSubstr("127.0.0.1:18124"));
}

TEST(ProviderValidation, UsageScriptsAndCredentials) {
  UsageScript script;
  script.auto_query_interval = 1440;
  EXPECT_TRUE(validate_usage_query_interval(script));
  script.auto_query_interval = 1441;
  EXPECT_THAT(error_of(validate_usage_query_interval(script)), testing::HasSubstr("1441"));

  Provider provider = ProviderServiceTest::provider(
      "p", R"({"env":{"ANTHROPIC_AUTH_TOKEN":"own","ANTHROPIC_BASE_URL":"https://own.example"}})");
  const UsageCredentials kept =
      resolve_usage_credentials(AppType::Claude, provider, "  ", "https://x.example//");
  EXPECT_EQ(kept.api_key, "own");
  EXPECT_EQ(kept.base_url, "https://x.example");

  provider.meta.emplace().usage_script = UsageScript{.api_key = " own ", .base_url = "https://own.example/"};
  strip_redundant_usage_script_credentials(AppType::Claude, provider);
  EXPECT_EQ(provider.meta->usage_script->api_key, std::nullopt);
  EXPECT_EQ(provider.meta->usage_script->base_url, std::nullopt);
  provider.meta->usage_script = UsageScript{.api_key = "own", .template_type = "token_plan"};
  strip_redundant_usage_script_credentials(AppType::Claude, provider);
  EXPECT_EQ(provider.meta->usage_script->api_key, "own");
}

TEST(ProviderRules, CredentialNamesAndClaudeModelKeys) {
  EXPECT_TRUE(is_credential_env_key("openai_api_key"));
  EXPECT_TRUE(is_credential_env_key("ANTHROPIC_AUTH_TOKEN"));
  EXPECT_TRUE(is_credential_env_key("MY_PASSWD_FILE"));
  EXPECT_FALSE(is_credential_env_key("ANTHROPIC_BASE_URL"));
  EXPECT_FALSE(is_credential_env_key("TOKENIZER"));
  // What a confirmation masks: the same list, over names as links and settings write them.
  for (const std::string_view name : {"AWS_SECRET_ACCESS_KEY", "GITHUB_PAT", "DB_PASSWD", "apiKey", "api_key",
                                      "usageApiKey", "usageAccessToken", "x-api-key", "authtoken"})
    EXPECT_TRUE(names_a_secret(name)) << name;
  for (const std::string_view name : {"ANTHROPIC_BASE_URL", "baseUrl", "TOKENIZER", "model", "patch", "name"})
    EXPECT_FALSE(names_a_secret(name)) << name;

  const auto migrate_claude_model_env_keys = provider_facts(AppType::Claude).migrate_model_env_keys;
  Json settings = json(R"({"env":{"ANTHROPIC_SMALL_FAST_MODEL":"s","ANTHROPIC_MODEL":"m"}})");
  EXPECT_TRUE(migrate_claude_model_env_keys(settings));
  EXPECT_EQ(settings, json(R"({"env":{"ANTHROPIC_MODEL":"m","ANTHROPIC_DEFAULT_HAIKU_MODEL":"s",)"
                           R"("ANTHROPIC_DEFAULT_SONNET_MODEL":"m","ANTHROPIC_DEFAULT_OPUS_MODEL":"m"}})"));
  EXPECT_FALSE(migrate_claude_model_env_keys(settings));
  Json none = json(R"({"model":"x"})");
  EXPECT_FALSE(migrate_claude_model_env_keys(none));
}

TEST(CommonConfigExtraction, KeepsOnlyWhatEveryProviderShares) {
  const Json codex =
      JsonObject{{"config",
                  "model = \"gpt-5\"\nmodel_provider = \"r\"\napproval = \"never\"\n\n\n# tools\n"
                  "web_search = \"disabled\"\n[model_providers.r]\nbase_url = \"u\"\n"
                  "[mcp_servers.x]\ncommand = \"c\"\n"}};
  EXPECT_EQ(must(extract_common_snippet_for_app(AppType::Codex, codex)), "approval = \"never\"\n\n# tools");
  EXPECT_EQ(
      must(extract_common_snippet_for_app(
          AppType::Gemini, json(R"({"env":{"GEMINI_API_KEY":"k","GOOGLE_GEMINI_BASE_URL":"u","A":" 1 "}})"))),
      "{\n  \"A\": \"1\"\n}");
  EXPECT_EQ(must(extract_common_snippet_for_app(AppType::Claude, json(R"({"env":{"ANTHROPIC_MODEL":"m"}})"))),
            "{}");
  EXPECT_EQ(must(extract_common_snippet_for_app(AppType::GrokBuild, json("{}"))), "");
}

/// The first tool whose common snippet is of this kind.
AppType first_with(CommonSnippet kind) {
  return *tools_where([&](const ToolTraits& tool) { return tool.common_snippet == kind; }).begin();
}

// A text of many lines keeps its blank lines, blanks and line breaks, in an array too: the snippet reads as
// the file does, and a provider whose file it came from carries it.
TEST(CommonConfigExtraction, KeepsTheLinesOfATextThatSpansThem) {
  const AppType toml = first_with(CommonSnippet::Toml);
  const std::string texts =
      "s = \"\"\"\na\n\n  \n\n\tb  \n\"\"\"\n  \n\n \nl = '''\r\n\r\n \r\n'''\r\nk = [\"\"\"\n\n \n\"\"\", "
      "1]\n\n";
  Provider provider;
  provider.id = "p";
  provider.settings_config = JsonObject{{"config", "model = \"g\"\n" + texts}};
  for (const bool scoped : {false, true}) {
    std::optional<toml::SharedReadings> readings;
    if (scoped) readings.emplace();
    const std::string snippet = must(extract_common_snippet_for_app(toml, provider.settings_config));
    EXPECT_EQ(
        snippet,
        "s = \"\"\"\na\n\n  \n\n\tb  \n\"\"\"\n\nl = '''\r\n\r\n \r\n'''\r\nk = [\"\"\"\n\n \n\"\"\", 1]");
    EXPECT_TRUE(should_apply_common_config(toml, provider, snippet));
    const auto removed = carried_common_config_removed(toml, provider, snippet);
    ASSERT_TRUE(removed);
    const Json tidied = must(*removed);
    EXPECT_EQ(must(toml::Document::parse(JsonView(tidied)["config"].text())).to_json(),
              json(R"({"model":"g"})"));
  }
}

// The start takes the snippet out of the settings it was made from in the readings' scope, where the value
// the snippet reads as comes from the step that made it: the providers come out as they do when the snippet
// is read again.
TEST(CommonConfigExtraction, TheStartTidiesWithTheSnippetItMadeAsWithTheSnippetReadAgain) {
  // The tools whose snippet is a TOML document, and one a JSON object, of their settings' own shapes.
  const AppType toml = first_with(CommonSnippet::Toml);
  const AppType json_tool = first_with(CommonSnippet::Json);
  const std::vector<std::tuple<std::string_view, AppType, Json>> cases = {
      {"equal inline tables", toml,
       JsonObject{{"config",
                   "x = [{ a = 1 }, { a = 1 }]\nmodel_provider = \"r\"\n\n\n[model_providers.r]\n"
                   "base_url = \"u\"\n"}}},
      {"a text that spans blank lines", toml,
       JsonObject{{"config", "m = \"\"\"\na\n\n\nb\"\"\"\nk = 1\nmodel = \"g\"\n"}}},
      {"a member the provider owns", toml,
       JsonObject{{"config", "preferred_auth_method = \"apikey\"\nk = [1, 1]\n[tools]\nweb = true\n"}}},
      {"equal objects", json_tool,
       json(
           R"({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"k","A":"1"},"x":[{"a":1},{"a":1}],"y":1.5})")},
      {"a key helper", json_tool, json(R"({"apiKeyHelper":"h","x":[1,2],"o":{"p":{"q":[]}}})")},
  };
  for (const auto& [name, app, settings] : cases) {
    SCOPED_TRACE(name);
    Provider provider;
    provider.id = "p";
    provider.settings_config = settings;
    const auto tidied = [&] {
      const std::string snippet = must(extract_common_snippet_for_app(app, settings));
      auto removed = carried_common_config_removed(app, provider, snippet);
      return removed ? std::optional<Json>(must(std::move(*removed))) : std::nullopt;
    };
    const std::optional<Json> read_again = tidied();
    const toml::SharedReadings readings;
    const SharedJsonReadings json_readings;
    EXPECT_EQ(tidied(), read_again);
    EXPECT_EQ(tidied(), read_again);
  }
}

}  // namespace
}  // namespace quilvane::test
