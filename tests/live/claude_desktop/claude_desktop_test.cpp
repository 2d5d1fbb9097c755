#include <cstdlib>

#include "live/claude_desktop/claude_desktop_config.h"
#include "platform/files.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

Provider provider(std::string_view text) { return must(from_json<Provider>(json(text))); }

Provider proxy_provider(std::string_view routes, std::string_view extra_meta = "") {
  return provider(fmt::format(
      R"({{"id":"p","name":"P","settingsConfig":{{"env":{{"ANTHROPIC_BASE_URL":"https://up.example","ANTHROPIC_AUTH_TOKEN":"k"}}}},
          "meta":{{"claudeDesktopMode":"proxy","claudeDesktopModelRoutes":{}{}}}}})",
      routes, extra_meta));
}

std::vector<std::string> ids(const std::vector<ClaudeDesktopResolvedRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& route : routes) out.push_back(route.id);
  return out;
}

TEST(ClaudeDesktopModels, FamilyNames) {
  for (const std::string_view name : {"claude-sonnet-4-5", "Claude-Opus-4", "anthropic/claude-haiku-4-5"}) {
    EXPECT_TRUE(is_claude_family_model(name)) << name;
  }
  for (const std::string_view name :
       {"claude-sonnet-", "claude-sonnet", "claude-3-5-sonnet-20241022", "claude-sonnet-4-5[1m]", "gpt-4o"}) {
    EXPECT_FALSE(is_claude_family_model(name)) << name;
  }
  EXPECT_EQ(claude_desktop_model_family("claude-opus-sonnet"), "opus");
  EXPECT_FALSE(claude_desktop_model_family("gpt-4o"));
}

TEST(ClaudeDesktopRoutes, GeneratedIdsFillTheDefaultTable) {
  const auto two = must(build_claude_desktop_proxy_routes(
      proxy_provider(R"({"glm-5":{"model":"glm-5"},"deepseek-chat":{"model":"deepseek-chat"}})")));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (ClaudeDesktopResolvedRoute{"claude-opus-5", "glm-5", "glm-5", false}));
  EXPECT_EQ(two[1], (ClaudeDesktopResolvedRoute{"claude-sonnet-5", "deepseek-chat", "deepseek-chat", false}));

  const auto five = must(build_claude_desktop_proxy_routes(proxy_provider(
      R"({"claude-opus-5":{"model":"o"},"a":{"model":"a"},"b":{"model":"b"},"c":{"model":"c"},"d":{"model":"d"}})")));
  EXPECT_EQ(ids(five), (std::vector<std::string>{"claude-fable-5", "claude-haiku-4-5", "claude-opus-5",
                                                 "claude-sonnet-5", "claude-sonnet-5-r2"}));
  EXPECT_EQ(five[2].label, std::nullopt);

  EXPECT_THAT(error_of(build_claude_desktop_proxy_routes(proxy_provider(R"({"a":{"model":" "}})"))),
              testing::HasSubstr("requires at least one model route mapping"));
}

TEST(ClaudeDesktopValidation, DirectAndProxyRules) {
  const auto key_of = [](const Provider& p) {
    return std::string(validate_claude_desktop_provider(p).error().key());
  };
  EXPECT_TRUE(validate_claude_desktop_provider(
      provider(R"({"id":"claude-desktop-official","name":"o","settingsConfig":1})")));
  EXPECT_EQ(key_of(provider(R"({"id":"d","name":"d","settingsConfig":{"env":{"ANTHROPIC_BASE_URL":"u"}}})")),
            "claude_desktop.provider.auth_token_missing");
  EXPECT_EQ(
      key_of(provider(
          R"({"id":"d","name":"d","settingsConfig":{"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"t"}},
                     "meta":{"claudeDesktopModelRoutes":{"claude-sonnet-4-5":{"model":"claude-opus-4"}}}})")),
      "claude_desktop.provider.direct_mapping_unsupported");
  EXPECT_EQ(
      key_of(provider(R"({"id":"d","name":"d","settingsConfig":{},"meta":{"apiFormat":"openai_chat"}})")),
      "claude_desktop.provider.api_format_unsupported");
  EXPECT_TRUE(validate_claude_desktop_provider(
      proxy_provider(R"({"x":{"model":"y"}})", R"(,"apiFormat":"openai_chat")")));
  EXPECT_EQ(key_of(proxy_provider(R"({"x":{"model":"y"}})", R"(,"apiFormat":"cohere")")),
            "claude_desktop.provider.api_format_unsupported");
  // Declared in the settings, the format is read as the proxy reads it.
  EXPECT_EQ(key_of(provider(R"({"id":"d","name":"d","settingsConfig":{"api_format":"openai_chat"}})")),
            "claude_desktop.provider.api_format_unsupported");

  // The key is the one the proxy sends: an empty one beside a real one is no key, and no key at all is none.
  Provider empty_token = proxy_provider(R"({"x":{"model":"y"}})");
  empty_token.settings_config =
      json(R"({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_API_KEY":"k"}})");
  EXPECT_TRUE(validate_claude_desktop_provider(empty_token));
  empty_token.settings_config = json(R"({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":" "}})");
  EXPECT_EQ(key_of(empty_token), "claude_desktop.provider.credentials_missing");
  Provider copilot = proxy_provider(R"({"x":{"model":"y"}})", R"(,"providerType":"github_copilot")");
  copilot.settings_config = json(R"({"base_url":"u"})");
  EXPECT_TRUE(validate_claude_desktop_provider(copilot));
}

TEST(ClaudeDesktopRequests, MapsTheModelAndRepairsMimoThinking) {
  const Provider p = proxy_provider(R"({"deepseek-chat":{"model":"deepseek-chat"}})");
  const auto model_of = [&](std::string_view model) {
    return error_of(route_claude_desktop_request(JsonObject{{"model", model}}, p));
  };
  for (const std::string_view model :
       {"claude-sonnet-5", "claude-sonnet-5[1M]", "deepseek-chat", "claude-sonnet-4-6"}) {
    const Json routed = must(route_claude_desktop_request(JsonObject{{"model", model}}, p));
    EXPECT_EQ(JsonView(routed)["model"], "deepseek-chat") << model;
  }
  EXPECT_THAT(model_of("claude-haiku-4-5"), testing::HasSubstr("not configured: claude-haiku-4-5"));
  EXPECT_THAT(model_of("gpt-4o"), testing::HasSubstr("not configured"));
  EXPECT_THAT(error_of(route_claude_desktop_request(json(R"({"model":3})"), p)),
              testing::HasSubstr("missing the model"));

  Provider mimo = proxy_provider(R"({"claude-opus-4-8":{"model":"m"}})");
  mimo.settings_config =
      json(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.MIMO.example","ANTHROPIC_AUTH_TOKEN":"k"}})");
  const Json body = json(R"({"model":"claude-opus-5","messages":[
      {"role":"user","content":[{"type":"text","text":"hi"}]},
      {"role":"assistant","content":[{"type":"text","text":"t"},{"type":"tool_use","id":"1"}]},
      {"role":"assistant","content":[{"type":"thinking","thinking":"","signature":"s"},{"type":"tool_use","id":"2"}]}]})");
  const Json routed = must(route_claude_desktop_request(body, mimo));
  EXPECT_EQ(JsonView(routed)["model"], "m");
  EXPECT_EQ(JsonView(routed)["messages"][0].copy(), JsonView(body)["messages"][0].copy());
  EXPECT_EQ(JsonView(routed)["messages"][1]["content"][0].copy(),
            json(R"({"type":"thinking","thinking":"tool call"})"));
  EXPECT_EQ(JsonView(routed)["messages"][2]["content"][0].copy(),
            json(R"({"type":"thinking","thinking":"tool call"})"));

  const Json models = must(claude_desktop_models_response(proxy_provider(
      R"({"claude-opus-5":{"model":"o","supports1m":true},"claude-sonnet-5":{"model":"s"}})")));
  EXPECT_EQ(
      models,
      json(
          R"({"data":[{"type":"model","id":"claude-opus-5","created_at":"2024-01-01T00:00:00Z","supports1m":true},
                                     {"type":"model","id":"claude-sonnet-5","created_at":"2024-01-01T00:00:00Z"}],
                             "has_more":false,"first_id":"claude-opus-5","last_id":"claude-sonnet-5"})"));
}

struct DesktopHome : TempHome {
  DesktopHome() { ::setenv("LOCALAPPDATA", path_text(*this / "local").c_str(), 1); }
  ~DesktopHome() { ::unsetenv("LOCALAPPDATA"); }
};

TEST(ClaudeDesktopGateway, AddressAndToken) {
  const DesktopHome home;
  auto database = must(Database::open(home / ".quilvane"));
  EXPECT_EQ(must(get_claude_desktop_gateway_base_url(*database)), "http://127.0.0.1:15721/claude-desktop");
  ProxyConfig config = must(load_proxy_config(*database));
  for (const auto& [address, expected] : {std::pair{"0.0.0.0", "http://127.0.0.1:1/claude-desktop"},
                                          std::pair{"::", "http://[::1]:1/claude-desktop"},
                                          std::pair{"fe80::1", "http://[fe80::1]:1/claude-desktop"}}) {
    config.listen_address = address;
    config.listen_port = 1;
    must(save_proxy_listener(*database, config));
    EXPECT_EQ(must(get_claude_desktop_gateway_base_url(*database)), expected);
  }
  must(set_setting(*database, "claude_desktop_gateway_token", "  kept  "));
  EXPECT_EQ(must(get_claude_desktop_gateway_token(*database)), "kept");
  must(set_setting(*database, "claude_desktop_gateway_token", ""));
  const std::string token = must(get_claude_desktop_gateway_token(*database));
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(must(get_setting(*database, "claude_desktop_gateway_token")), token);
}

TEST(ClaudeDesktopLive, SwitchesBetweenGatewayAndOwnServiceKeepingForeignEntries) {
  const DesktopHome home;
  auto database = must(Database::open(home / ".quilvane"));
  home.write("local/Claude-3p/configLibrary/_meta.json",
             R"({"appliedId":"b","entries":[{"id":"a","name":"A"},{"id":"b","name":"B"}],"mine":1})");
  home.write(
      "local/Claude-3p/claude_desktop_config.json",
      R"({"enterpriseConfig":{"inferenceProvider":"gateway","inferenceGatewayBaseUrl":"u","keep":true},"other":2})");
  const Provider direct = provider(
      R"({"id":"d","name":"D","settingsConfig":{"env":{"ANTHROPIC_BASE_URL":" https://d ","ANTHROPIC_AUTH_TOKEN":"t"}}})");
  must(write_claude_desktop_live(no_plan, *database, direct));

  const ClaudeDesktopPaths paths = must(get_claude_desktop_paths());
  EXPECT_EQ(
      json(must(read_text_file(paths.entry_file))),
      json(
          R"({"coworkEgressAllowedHosts":["*"],"disableDeploymentModeChooser":true,"inferenceGatewayApiKey":"t",
                     "inferenceGatewayAuthScheme":"bearer","inferenceGatewayBaseUrl":"https://d","inferenceProvider":"gateway"})"));
  EXPECT_EQ(
      json(home.read("local/Claude-3p/configLibrary/_meta.json")),
      json(R"({"appliedId":"fbd03087-bfa7-4b05-9592-bd87e3bb3627","mine":1,"entries":[{"id":"a","name":"A"},
                     {"id":"b","name":"B"},{"id":"fbd03087-bfa7-4b05-9592-bd87e3bb3627","name":"Quilvane"}]})"));
  EXPECT_EQ(json(home.read("local/Claude/claude_desktop_config.json")), json(R"({"deploymentMode":"3p"})"));

  must(write_claude_desktop_live(
      no_plan, *database, provider(R"({"id":"claude-desktop-official","name":"o","settingsConfig":{}})")));
  EXPECT_FALSE(path_exists(paths.entry_file));
  EXPECT_EQ(json(home.read("local/Claude-3p/configLibrary/_meta.json")),
            json(R"({"appliedId":"a","mine":1,"entries":[{"id":"a","name":"A"},{"id":"b","name":"B"}]})"));
  EXPECT_EQ(json(home.read("local/Claude-3p/claude_desktop_config.json")),
            json(R"({"enterpriseConfig":{"keep":true},"other":2,"deploymentMode":"1p"})"));
}

TEST(ClaudeDesktopLive, AFailureLeavesAllFourFilesAsTheyWere) {
  const DesktopHome home;
  auto database = must(Database::open(home / ".quilvane"));
  home.write("local/Claude/claude_desktop_config.json", R"({"deploymentMode":"1p"})");
  home.write("local/Claude-3p/claude_desktop_config.json", "{ not json");
  const Provider direct = provider(
      R"({"id":"d","name":"D","settingsConfig":{"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_AUTH_TOKEN":"t"}}})");
  EXPECT_THAT(error_of(write_claude_desktop_live(no_plan, *database, direct)),
              testing::HasSubstr("claude_desktop_config.json"));
  EXPECT_EQ(home.read("local/Claude/claude_desktop_config.json"), R"({"deploymentMode":"1p"})");
  EXPECT_EQ(home.read("local/Claude-3p/claude_desktop_config.json"), "{ not json");
  EXPECT_FALSE(home.has("local/Claude-3p/configLibrary/_meta.json"));

  // Proxy mode with a listener on port 0: refused before anything changes.
  home.write("local/Claude-3p/claude_desktop_config.json", "{}");
  ProxyConfig config = must(load_proxy_config(*database));
  config.listen_port = 0;
  must(save_proxy_listener(*database, config));
  EXPECT_THAT(error_of(write_claude_desktop_live(no_plan, *database,
                                                 proxy_provider(R"({"claude-sonnet-5":{"model":"m"}})"))),
              testing::HasSubstr("真实监听端口"));
  EXPECT_EQ(home.read("local/Claude/claude_desktop_config.json"), R"({"deploymentMode":"1p"})");
  EXPECT_EQ(home.read("local/Claude-3p/claude_desktop_config.json"), "{}");
}

TEST(ClaudeDesktopPaths, FindsVariantFoldersAndReportsStatus) {
  const DesktopHome home;
  home.write("local/Claude Nightly/x", "");
  home.write("local/Claude-3p-beta/x", "");
  home.write("local/Claude-3p-alpha/x", "");
  const ClaudeDesktopPaths paths = must(get_claude_desktop_paths());
  EXPECT_EQ(paths.first_party_config, home / "local/Claude Nightly/claude_desktop_config.json");
  EXPECT_EQ(paths.third_party_config, home / "local/Claude-3p-alpha/claude_desktop_config.json");

  auto database = must(Database::open(home / ".quilvane"));
  home.write("local/Claude-3p-alpha/configLibrary/fbd03087-bfa7-4b05-9592-bd87e3bb3627.json",
             R"({"inferenceGatewayBaseUrl":"u","inferenceModels":["claude-sonnet-4-5",{"name":"gpt-4o"}]})");
  const ClaudeDesktopStatus status = must(build_claude_desktop_status(no_plan, *database, true));
  EXPECT_TRUE(status.configured);
  EXPECT_TRUE(status.stale_raw_models);
  EXPECT_EQ(status.actual_base_url, "u");
  EXPECT_FALSE(status.mode);
  EXPECT_FALSE(status.gateway_token_configured);
  EXPECT_TRUE(to_json(status).as_object().contains("expectedBaseUrl"));
}

}  // namespace
}  // namespace quilvane::test
