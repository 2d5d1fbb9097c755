#include "model/provider.h"

#include "model/provider_checks.h"
#include "support/expect.h"

namespace quilvane::test {
namespace {

std::string round_trip(std::string_view text) {
  return write_json(to_json(must(from_json_text<Provider>(text))));
}

TEST(ProviderRecord, WritesOnlyWhatItHolds) {
  EXPECT_EQ(round_trip(R"({"settingsConfig":{"b":1,"a":2},"name":"n","id":"x","websiteUrl":null,"ID":1})"),
            R"({"id":"x","name":"n","settingsConfig":{"b":1,"a":2},"inFailoverQueue":false})");
  EXPECT_EQ(
      round_trip(R"({"id":"x","name":"n","settingsConfig":null,"createdAt":-5,"meta":{}})"),
      R"({"id":"x","name":"n","settingsConfig":null,"createdAt":-5,"meta":{},"inFailoverQueue":false})");
  // Positional form: the flag at the end may be left out.
  EXPECT_EQ(round_trip(R"(["x","n",[],null,null,null,7,null,null,null,null])"),
            R"({"id":"x","name":"n","settingsConfig":[],"sortIndex":7,"inFailoverQueue":false})");
  const std::string meta =
      R"({"custom_endpoints":{"https://a":{"url":"https://a","addedAt":1}},"claudeDesktopMode":{"proxy":null},)"
      R"("usage_script":{"enabled":true,"language":"js","code":"c","template_type":"x"},"costMultiplier":"1.5",)"
      R"("authBinding":{},"localProxyRequestOverrides":{"body":null}})";
  EXPECT_EQ(
      write_json(to_json(must(from_json_text<ProviderMeta>(meta)))),
      R"({"custom_endpoints":{"https://a":{"url":"https://a","addedAt":1}},"claudeDesktopMode":"proxy",)"
      R"("usage_script":{"enabled":true,"language":"js","code":"c"},"costMultiplier":"1.5",)"
      R"("authBinding":{"source":"provider_config"},"localProxyRequestOverrides":{}})");
}

TEST(ProviderRecord, RefusesWhatItCannotHold) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"settingsConfig":1})", "missing field `id`"},
      {R"({"id":"x","settingsConfig":1})", "missing field `name`"},
      {R"({"id":"x","name":"n","settingsConfig":1,"inFailoverQueue":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"x","name":"n","settingsConfig":1,"sortIndex":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"x","name":"n","settingsConfig":1,"sortIndex":"3"})",
       R"(invalid type: string "3", expected u64)"},
      {R"({"id":"x","name":"n","settingsConfig":1,"meta":{"costMultiplier":1.5}})",
       "invalid type: floating point `1.5`, expected a string"},
      {R"({"id":"x","name":"n","settingsConfig":1,"meta":{"claudeDesktopMode":"Direct"}})",
       "unknown variant `Direct`, expected `direct` or `proxy`"},
      {R"({"id":"x","name":"n","settingsConfig":1,"meta":{"custom_endpoints":null}})",
       "invalid type: null, expected a map"},
      {R"({"id":"x","name":"n","settingsConfig":1,"meta":{"authBinding":{"source":null}}})",
       "invalid type: null, expected string or map"},
      {R"({"id":"x","name":"n","settingsConfig":1,"meta":{"usage_script":{"code":"c"}}})",
       "missing field `enabled`"},
      {R"({"id":"x","name":"n","settingsConfig":1,"meta":{"localProxyRequestOverrides":{"headers":{"a":1}}}})",
       "invalid type: integer `1`, expected a string"},
      {R"(["x","n",1,null,null,null,null,null,null,null])",
       "invalid length 10, expected struct Provider with 12 elements"},
  };
  for (const auto& [input, message] : cases)
    EXPECT_EQ(error_of(from_json<Provider>(json(input))), message) << input;
  EXPECT_THAT(error_of(from_json_text<Provider>(R"({"id":"a","name":"n","name":"m","settingsConfig":1})")),
              testing::StartsWith("duplicate field `name`"));
}

TEST(ProviderRecord, BoundAccountPrefersAManagedBindingOfThatService) {
  const auto meta = [](std::string_view text) { return must(from_json_text<ProviderMeta>(text)); };
  const ProviderMeta managed = meta(
      R"({"authBinding":{"source":"managed_account","authProvider":"github_copilot","accountId":"A"},"githubAccountId":"B"})");
  EXPECT_EQ(get_bound_account_id(managed, "github_copilot"), "A");
  EXPECT_EQ(get_bound_account_id(managed, "xai_oauth"), std::nullopt);
  const ProviderMeta inert =
      meta(R"({"authBinding":{"authProvider":"github_copilot","accountId":"A"},"githubAccountId":"B"})");
  EXPECT_EQ(get_bound_account_id(inert, "github_copilot"), "B");
  const ProviderMeta no_account = meta(
      R"({"authBinding":{"source":"managed_account","authProvider":"codex_oauth"},"githubAccountId":"B"})");
  EXPECT_EQ(get_bound_account_id(no_account, "codex_oauth"), std::nullopt);
}

Provider claude_provider(std::string_view base_url, std::string_view meta = "null") {
  return must(from_json_text<Provider>(fmt::format(
      R"({{"id":"p","name":"p","settingsConfig":{{"env":{{"ANTHROPIC_BASE_URL":"{}"}}}},"meta":{}}})",
      base_url, meta)));
}

TEST(ProviderChecks, CopilotIsKnownByTypeOrByTheHostItself) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.githubcopilot.com", true},
      {"https://api.business.githubcopilot.com/v1", true},
      {"https://API.GITHUBCOPILOT.COM.", true},
      {"https://evil.example/api.githubcopilot.com", false},
      {"https://api.githubcopilot.com.evil.example", false},
      {"https://notgithubcopilot.com", false},
      {"api.githubcopilot.com", false},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(is_github_copilot_provider(claude_provider(url)), expected) << url;
    EXPECT_EQ(is_managed_account_provider(claude_provider(url)), expected) << url;
  }
  EXPECT_TRUE(is_github_copilot_provider(claude_provider("", R"({"providerType":"github_copilot"})")));
  EXPECT_FALSE(is_xai_oauth_provider(claude_provider("", R"({"providerType":"XAI_OAUTH"})")));
  EXPECT_TRUE(is_managed_account_provider(claude_provider("https://chatgpt.com/backend-api/codex")));
  EXPECT_TRUE(uses_anthropic_api_key_field(claude_provider("", R"({"apiKeyField":"anthropic_api_key"})")));
  EXPECT_FALSE(uses_anthropic_api_key_field(claude_provider("", R"({"apiKeyField":" ANTHROPIC_API_KEY"})")));
}

TEST(ProviderChecks, UserAgent) {
  EXPECT_EQ(parse_custom_user_agent(std::nullopt).kind, CustomUserAgent::Kind::None);
  EXPECT_EQ(parse_custom_user_agent("   ").kind, CustomUserAgent::Kind::None);
  EXPECT_EQ(parse_custom_user_agent(" a\tb ").value, "a\tb");
  EXPECT_EQ(parse_custom_user_agent("a\nb").kind, CustomUserAgent::Kind::Invalid);
}

}  // namespace
}  // namespace quilvane::test
