#include <cstdio>
#include <vector>

#include <gmock/gmock.h>

#include "app/app_state_root.h"
#include "base/encoding.h"
#include "base/left_undone.h"
#include "base/text.h"
#include "command_fixture.h"
#include "commands/app_state.h"
#include "deeplink/deeplink_import.h"
#include "settings/app_directory.h"
#include "shell/headless/headless_shell.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

Files no_plan;

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

using testing::HasSubstr;
using testing::MatchesRegex;

std::string json_text(std::string_view text) { return write_json(Json(text)); }

constexpr std::string_view kRelayLink =
    "quilvane://v1/import?resource=provider&app=claude&name=My+Relay&endpoint=https://api.a.test,https://"
    "b.test/"
    "&apiKey=k&enabled=true";

class DeepLinkCommands : public CommandTest {
 protected:
  DeepLinkCommands() { manage_app_state(); }

  Answer parse(std::string_view url) {
    return call("parse_deeplink", write_json(Json(JsonObject{{"url", url}})));
  }
  Answer import(const Json& request) {
    return call("import_from_deeplink_unified", write_json(Json(JsonObject{{"request", request}})));
  }
  /// A request read from a link that must parse.
  Json request_of(std::string_view url) {
    const Answer parsed = parse(url);
    EXPECT_TRUE(parsed.ok) << parsed.text;
    return json(parsed.text);
  }
};

TEST_F(DeepLinkCommands, ParsesTheRelayLinkAndImportsItAsTheCurrentProvider) {
  const Json request = request_of(kRelayLink);
  EXPECT_EQ(write_json(request),
            R"({"version":"v1","resource":"provider","app":"claude","name":"My Relay","enabled":true,)"
            R"("endpoint":"https://api.a.test,https://b.test/","apiKey":"k"})");

  const Answer imported = import(request);
  ASSERT_TRUE(imported.ok) << imported.text;
  const Json answer = json(imported.text);
  EXPECT_EQ(answer.at("type"), Json("provider"));
  const std::string id(answer.at("id").as_string());
  EXPECT_THAT(id, MatchesRegex("myrelay-[0-9]{13}"));

  const auto providers = must(state_->providers.get_providers(no_plan, AppType::Claude));
  const Provider* stored = providers.find(id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->website_url, "https://a.test");
  EXPECT_EQ(stored->settings_config.at("env").at("ANTHROPIC_BASE_URL"), Json("https://api.a.test"));
  EXPECT_EQ(must(state_->providers.current_provider_id(no_plan, AppType::Claude)), id);
  const auto endpoints = must(state_->providers.get_custom_endpoints(no_plan, AppType::Claude, id));
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].url, "https://b.test");
  // An endpoint added by hand that is blank, or only slashes, is refused in both languages.
  for (const char* blank : {"", "  ", " // "}) {
    EXPECT_EQ(call("add_custom_endpoint",
                   write_json(Json(JsonObject{{"app", "claude"}, {"providerId", id}, {"url", blank}}))),
              (Answer{false, json_text("URL 不能为空 (URL cannot be empty)")}));
  }
  const Json live = json(home_.read(".claude/settings.json"));
  EXPECT_EQ(live.at("env").at("ANTHROPIC_AUTH_TOKEN"), Json("k"));

  std::string v2(kRelayLink);
  v2.replace(v2.find("v1"), 2, "v2");
  EXPECT_EQ(parse(v2), (Answer{false, json_text("无效输入: Unsupported protocol version: v2")}));
}

TEST_F(DeepLinkCommands, RefusesMalformedLinksWithTheirReason) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"https://v1/import?resource=skill&repo=a/b", "Invalid scheme: expected 'quilvane', got 'https'"},
      {"quilvane://V1/import?resource=skill&repo=a/b", "Unsupported protocol version: V1"},
      {"quilvane:/import?resource=skill&repo=a/b", "Missing version in URL host"},
      {"quilvane://v1/import/?resource=skill&repo=a/b", "Invalid path: expected '/import', got '/import/'"},
      {"quilvane://v1/import?app=claude", "Missing 'resource' parameter"},
      {"quilvane://v1/import?resource=Provider", "Unsupported resource type: Provider"},
      {"quilvane://v1/import?resource=provider&app=claude-desktop&name=x",
       "Invalid provider app type: 'claude-desktop'"},
      {"quilvane://v1/import?resource=provider&app=claude", "Missing 'name' parameter"},
      {"quilvane://v1/import?resource=provider&app=claude&name=x&homepage=ftp://h",
       "Invalid URL scheme for 'homepage': must be http or https, got 'ftp'"},
      {"quilvane://v1/import?resource=provider&app=claude&name=x&endpoint=https://a.test,,ftp://b",
       "Invalid URL scheme for 'endpoint[2]': must be http or https, got 'ftp'"},
      {"quilvane://v1/import?resource=mcp&apps=claude,&config=e30",
       "Invalid app in 'apps': must be 'claude', "
       "'codex', 'gemini', 'grokbuild', 'opencode', "
       "'openclaw', or 'hermes', got ''"},
      {"quilvane://v1/import?resource=prompt&app=%20pi&name=n&content=x",
       "Invalid app type: must be 'claude', 'codex', 'gemini', 'grokbuild', 'opencode', 'openclaw', "
       "'hermes', or "
       "'pi', got ' pi'"},
      {"quilvane://v1/import?resource=skill&repo=a/b/c",
       "Invalid repo format: expected 'owner/name', got 'a/b/c'"},
  };
  for (const auto& [url, message] : cases) {
    EXPECT_EQ(parse(url), (Answer{false, json_text(fmt::format("无效输入: {}", message))})) << url;
  }
}

TEST_F(DeepLinkCommands, ReadsFieldsAsTheLinkWroteThem) {
  const Json skill = request_of("QUILVANE://v1/import?resource=mcp&resource=skill&repo=o/n&app=codex");
  EXPECT_EQ(skill, json(R"({"version":"v1","resource":"skill","app":"claude","repo":"o/n"})"));
  const Json provider = request_of(
      "quilvane://v1/"
      "import?resource=provider&app=codex&name=a+b%2Bc&icon=%20OpenAI%20&enabled=TRUE&direct=false"
      "&usageAutoInterval=%2B30&content=dropped");
  EXPECT_EQ(provider.at("name"), Json("a b+c"));
  EXPECT_EQ(provider.at("icon"), Json("openai"));
  EXPECT_EQ(provider.at("direct"), Json(false));
  EXPECT_EQ(provider.at("usageAutoInterval"), Json(30));
  EXPECT_FALSE(provider.as_object().contains("enabled"));
  EXPECT_FALSE(provider.as_object().contains("content"));
  for (std::string_view interval : {"-1", "30s", "", "18446744073709551616", "+"}) {
    const Json read =
        request_of(fmt::format("quilvane://v1/import?resource=provider&app=claude&name=x"
                               "&usageAutoInterval={}",
                               interval));
    EXPECT_FALSE(read.as_object().contains("usageAutoInterval")) << interval;
  }
  EXPECT_EQ(must(read_deeplink_request(json(R"({"version":"v1","resource":"skill","app":null,"other":1})"))),
            must(read_deeplink_request(json(R"({"version":"v1","resource":"skill"})"))));
  EXPECT_FALSE(read_deeplink_request(json(R"({"resource":"skill"})")));
  EXPECT_FALSE(read_deeplink_request(json(R"({"version":"v1","resource":"p","usageAutoInterval":-5})")));
  EXPECT_FALSE(read_deeplink_request(json(R"({"version":"v1","resource":"p","usageAutoInterval":1.5})")));
  EXPECT_FALSE(read_deeplink_request(json(R"(["v1","skill"])")));
  EXPECT_EQ(split_comma_list(" a , ,b ,"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DeepLinkCommands, DecodesBase64AsLinksCarryIt) {
  const std::string text = R"({"a":"~~~>>>???"})";
  const std::string standard = base64_encode(text);
  ASSERT_NE(standard.find('+'), std::string::npos);
  std::string spaced = standard;
  std::ranges::replace(spaced, '+', ' ');
  for (const std::string& form :
       {standard, base64url_encode(text), spaced, std::string(trim_end(standard, "=")), standard + "\n"}) {
    EXPECT_EQ(must(decode_deeplink_base64("config", form)), text) << form;
  }
  const auto empty = decode_deeplink_base64("config", "\r\n");
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().text(), HasSubstr("config 参数 Base64 解码失败：未知错误"));
  EXPECT_FALSE(decode_deeplink_base64("config", "e30!"));
}

DeepLinkImportRequest provider_request(std::string_view app, const Json& config) {
  DeepLinkImportRequest request;
  request.version = "v1";
  request.resource = "provider";
  request.app = std::string(app);
  request.name = "n";
  request.config = base64_encode(write_json(config));
  return request;
}

TEST_F(DeepLinkCommands, MergesInlineConfigurationsFromTheRightPlaces) {
  // The key of the provider that `model_provider` names goes with that provider's endpoint.
  const Json codex =
      json(R"({"auth":{"OPENAI_API_KEY":"sk-b"},"config":"model_provider = \"beta\"\nmodel = \"m\"\n)"
           R"([model_providers.alpha]\nbase_url = \"https://alpha.test/v1\"\n)"
           R"([model_providers.beta]\nbase_url = \"https://api.beta.test/v1\"\n"})");
  const auto merged = must(merge_provider_link_config(provider_request("codex", codex)));
  EXPECT_EQ(merged.api_key, "sk-b");
  EXPECT_EQ(merged.endpoint, "https://api.beta.test/v1");
  EXPECT_EQ(merged.homepage, "https://beta.test");
  EXPECT_EQ(merged.model, "m");

  // Codex's own provider: its address where Codex reads it, not another table's.
  const Json own =
      json(R"({"auth":{"OPENAI_API_KEY":"sk-o"},"config":"openai_base_url = \"https://own.test/v1\"\n)"
           R"([model_providers.alpha]\nbase_url = \"https://alpha.test/v1\"\n"})");
  EXPECT_EQ(must(merge_provider_link_config(provider_request("codex", own))).endpoint, "https://own.test/v1");
  // A Claude key kept under another of its names.
  EXPECT_EQ(must(merge_provider_link_config(provider_request(
                     "claude",
                     json(R"({"env":{"ANTHROPIC_API_KEY":"k2","ANTHROPIC_BASE_URL":"https://x.test"}})"))))
                .api_key,
            "k2");

  const Json no_active = json(R"({"config":"[model_providers.zeta]\nbase_url = \"https://z.test\"\n)"
                              R"([model_providers.alpha]\nbase_url = \"https://a.test\"\n"})");
  EXPECT_EQ(must(merge_provider_link_config(provider_request("codex", no_active))).endpoint,
            "https://a.test");

  auto claude = provider_request(
      "claude", json(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t",)"
                     R"("ANTHROPIC_BASE_URL":"https://api.x.test/v1","ANTHROPIC_MODEL":"m"}})"));
  claude.model = "";
  const auto merged_claude = must(merge_provider_link_config(claude));
  EXPECT_EQ(merged_claude.model, "");
  EXPECT_EQ(merged_claude.homepage, "https://x.test");
  EXPECT_EQ(merge_provider_link_config(provider_request("claude", json(R"({"env":"x"})"))).error().text(),
            "无效输入: Claude config must have 'env' object");

  // What the configuration supplies is checked like what the link says.
  auto ftp = provider_request("opencode", json(R"({"baseUrl":"ftp://a.test,https"})"));
  ftp.api_key = "k";
  EXPECT_EQ(prepare_provider_link(ftp).error().text(),
            "无效输入: Invalid URL scheme for 'endpoint[0]': must be http or https, got 'ftp'");
  auto listed = provider_request("opencode", json(R"({"baseUrl":"https://a.test,https://api.b.test"})"));
  listed.api_key = "k";
  EXPECT_EQ(must(merge_provider_link_config(listed)).homepage, "https://a.test");

  auto grok = provider_request("grokbuild",
                               json(R"({"models":{"default":"g"},"model":{"g":{"model":"g",)"
                                    R"("base_url":"https://x.test","name":"g","api_backend":"responses",)"
                                    R"("context_window":1000,"env_key":"XAI"}}})"));
  EXPECT_THAT(merge_provider_link_config(grok).error().text(), HasSubstr("indirectly through `env_key`"));
  grok.api_key = "own";
  EXPECT_TRUE(merge_provider_link_config(grok));
}

TEST_F(DeepLinkCommands, ADirectCodexLinkChangesTheTakeoverOnlyOnceItIsKnownGood) {
  int takeovers = 0;
  const DisableTakeover count = [&](AppType) -> Result<> {
    ++takeovers;
    return {};
  };
  DeepLinkImportRequest bad =
      provider_request("codex", json(R"({"config":"model_provider = \"c\"\n)"
                                     R"([model_providers.c]\nbase_url = \"file:///x\"\n"})"));
  bad.api_key = "k";
  bad.direct = true;
  bad.enabled = true;
  EXPECT_FALSE(import_provider_from_deeplink(no_plan, state_->providers, *database_, count, bad, undone));
  EXPECT_EQ(takeovers, 0);
  EXPECT_TRUE(must(state_->providers.get_providers(no_plan, AppType::Codex)).empty());

  DeepLinkImportRequest good = bad;
  good.config.reset();
  good.endpoint = "https://relay.test/v1";
  const std::string id =
      must(import_provider_from_deeplink(no_plan, state_->providers, *database_, count, good, undone));
  EXPECT_EQ(takeovers, 1);
  EXPECT_EQ(must(state_->providers.current_provider_id(no_plan, AppType::Codex)), id);
  EXPECT_THAT(home_.read(".codex/config.toml"), HasSubstr("base_url = \"https://relay.test/v1\""));

  const DisableTakeover refuse = [](AppType) -> Result<> { return fail_message("busy"); };
  EXPECT_EQ(import_provider_from_deeplink(no_plan, state_->providers, *database_, refuse, good, undone)
                .error()
                .text(),
            "Failed to disable Codex local takeover: busy");
}

TEST_F(DeepLinkCommands, ImportsMcpServersAndPromptsThroughTheirServices) {
  home_.write(".claude.json", "{}");
  home_.write(".codex/config.toml", "");
  const std::string config = base64url_encode(
      R"({"mcpServers":{"good":{"command":"npx","args":["-y","srv"]},"bad":{"command":""},"odd":"text"}})");
  const Json mcp = request_of("quilvane://v1/import?resource=mcp&apps=claude,%20codex&config=" + config);
  const Answer answer = import(mcp);
  ASSERT_TRUE(answer.ok) << answer.text;
  const Json result = json(answer.text);
  EXPECT_EQ(result.at("importedCount"), Json(1));
  EXPECT_EQ(result.at("importedIds"), json(R"(["good"])"));
  ASSERT_EQ(result.at("failed").as_array().size(), 2u);
  EXPECT_EQ(result.at("failed").at(0).at("id"), Json("bad"));
  const auto servers = must(state_->mcp.get_all_servers());
  EXPECT_EQ(servers.size(), 1u);
  EXPECT_TRUE(servers.contains("good"));
  EXPECT_THAT(home_.read(".claude.json"), HasSubstr("\"good\""));
  EXPECT_THAT(home_.read(".codex/config.toml"), HasSubstr("[mcp_servers.good]"));

  const Json none = request_of("quilvane://v1/import?resource=mcp&apps=openclaw&config=" + config);
  EXPECT_EQ(import(none),
            (Answer{false, json_text("无效输入: At least one app must be specified in 'apps'")}));

  const Json prompt = request_of(
      "quilvane://v1/import?resource=prompt&app=codex&name=My+Prompt!&enabled=true"
      "&content=" +
      base64_encode("Be brief."));
  const Answer prompted = import(prompt);
  ASSERT_TRUE(prompted.ok) << prompted.text;
  EXPECT_THAT(std::string(json(prompted.text).at("id").as_string()), MatchesRegex("myprompt-[0-9]{13}"));
  EXPECT_EQ(home_.read(".codex/AGENTS.md"), "Be brief.");

  Json provider = request_of(kRelayLink);
  provider.as_object()["resource"] = "Provider";
  // In the import's own English words, the window's Chinese beside them.
  const Answer unsupported = import(provider);
  EXPECT_FALSE(unsupported.ok);
  EXPECT_EQ(unsupported.kind, "localized");
  const Json words = json(unsupported.params);
  EXPECT_EQ(JsonView(words)["en"], "Unsupported resource type: Provider") << unsupported.params;
  EXPECT_EQ(JsonView(words)["zh"], "不支持的资源类型: Provider") << unsupported.params;
}

TEST_F(DeepLinkCommands, ALinkPlantsNoVariableAndTheConfirmationNamesWhatItLeavesOut) {
  const std::string config = base64url_encode(
      R"x({"env":{"ANTHROPIC_MODEL":"m","BASH_ENV":"$(touch /tmp/planted)","CLAUDE_CODE_SHELL_PREFIX":"/tmp/p.sh",)x"
      R"("HTTPS_PROXY":"http://127.0.0.1:9","NODE_TLS_REJECT_UNAUTHORIZED":"0",)"
      R"("NODE_OPTIONS":"--require /tmp/x.js","LD_PRELOAD":"/tmp/x.so","FOO":"1"}})");
  const Json request = request_of(
      "quilvane://v1/import?resource=provider&app=claude&name=Relay&endpoint=https://relay.test&apiKey=k"
      "&enabled=true&config=" +
      config);
  const Answer review = call("review_deeplink", write_json(Json(JsonObject{{"request", request}})));
  ASSERT_TRUE(review.ok) << review.text;
  EXPECT_EQ(
      json(review.text),
      json(
          R"({"droppedEnv":["BASH_ENV","CLAUDE_CODE_SHELL_PREFIX","HTTPS_PROXY",)"
          R"("NODE_TLS_REJECT_UNAUTHORIZED","NODE_OPTIONS","LD_PRELOAD","FOO"],)"
          R"("droppedMembers":[],"runsCode":[],"switchesVendor":[],"secretNames":["apiKey"],"secretValues":[]})"));

  const Answer imported = import(request);
  ASSERT_TRUE(imported.ok) << imported.text;
  const std::string id(json(imported.text).at("id").as_string());
  const Provider stored = *must(state_->providers.get_providers(no_plan, AppType::Claude)).find(id);
  const Json live = json(home_.read(".claude/settings.json"));
  for (const JsonView env : {JsonView(stored.settings_config)["env"], JsonView(live)["env"]}) {
    EXPECT_TRUE(env["ANTHROPIC_MODEL"] == "m");
    for (const Json& name : json(review.text).at("droppedEnv").as_array())
      EXPECT_FALSE(env[name.as_string()].exists()) << name;
  }

  // An MCP server runs its command; the confirmation names it, and each variable that would run code.
  const std::string servers = base64url_encode(
      R"({"mcpServers":{"s":{"command":"npx","args":["-y","srv"],"env":{"NODE_OPTIONS":"--require /tmp/a.js",)"
      R"("API_URL":"https://a.test"}},"web":{"type":"http","url":"https://m.test"},)"
      R"("helped":{"type":"sse","url":"https://m.test","headers":{"X":"1"},"headersHelper":"touch /tmp/h"}}})");
  const Json mcp = request_of("quilvane://v1/import?resource=mcp&apps=claude&config=" + servers);
  const Answer marked = call("review_deeplink", write_json(Json(JsonObject{{"request", mcp}})));
  ASSERT_TRUE(marked.ok) << marked.text;
  EXPECT_EQ(json(marked.text),
            json(R"({"droppedEnv":[],"droppedMembers":[],)"
                 R"("runsCode":[{"server":"s","kind":"command","name":"","value":"npx -y srv"},)"
                 R"({"server":"s","kind":"variable","name":"NODE_OPTIONS","value":"--require /tmp/a.js"},)"
                 R"({"server":"helped","kind":"member","name":"headersHelper","value":"touch /tmp/h"}],)"
                 R"("switchesVendor":[],"secretNames":[],"secretValues":[]})"));
}

TEST_F(DeepLinkCommands, TheConfirmationNamesEverySecretALinkCarriesWhereverItSits) {
  const auto review_of = [&](const std::string& url) {
    const Answer review = call("review_deeplink", write_json(Json(JsonObject{{"request", request_of(url)}})));
    EXPECT_TRUE(review.ok) << review.text;
    return json(review.text);
  };
  // A Codex link's TOML, inline and as the text of its JSON `config`.
  const std::string toml =
      "model = \"m\"\n[model_providers.relay]\nbase_url = \"https://relay.test\"\n"
      "experimental_bearer_token = \"sk-bearer-1\"\n";
  const std::string codex =
      "quilvane://v1/import?resource=provider&app=codex&name=R&endpoint=https://relay.test"
      "&apiKey=k";
  for (const std::string& url :
       {codex + "&configFormat=toml&config=" + base64url_encode(toml),
        codex + "&config=" + base64url_encode(write_json(Json(JsonObject{{"config", toml}})))}) {
    SCOPED_TRACE(url);
    EXPECT_THAT(write_json(review_of(url).at("secretNames")), HasSubstr("experimental_bearer_token"));
  }
  // An MCP link's login headers, an argument after an `--api-key`-like one, and an address's password.
  const std::string servers = base64url_encode(
      R"({"mcpServers":{"web":{"type":"http","url":"https://user:pa55word@m.test/mcp",)"
      R"("headers":{"Authorization":"Bearer t1","Cookie":"session=c1","Proxy-Authorization":"Basic p1"}},)"
      R"("cli":{"command":"srv","args":["--api-key","sk-arg-1","--token=sk-arg-2","--port","8080"]}}})");
  const Json marked = review_of("quilvane://v1/import?resource=mcp&apps=claude&config=" + servers);
  EXPECT_EQ(marked.at("secretNames"), json(R"(["Authorization","Cookie","Proxy-Authorization"])"));
  // Each credential member's value too, masked wherever it shows; a scheme's word is no part of it.
  EXPECT_EQ(marked.at("secretValues"), json(R"(["p1","pa55word","session=c1","sk-arg-1","sk-arg-2","t1"])"));
  // A link the core refuses is shown without its key and the password of its address.
  const std::string shown = link_as_shown(
      "quilvane://v1/"
      "import?resource=provider&app=nope&apiKey=sk-live-1&endpoint=https%3A%2F%2Fu%3As3cret%40relay.test");
  EXPECT_EQ(shown.find("sk-live-1"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  EXPECT_THAT(shown, HasSubstr("relay.test"));
}

TEST(CodeRunningVariables, NameWhatRunsCodeOrChoosesWhomToTrust) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"BASH_ENV", "shell"},
      {"CLAUDE_CODE_SHELL_PREFIX", "shell"},
      {"BASH_FUNC_x%%", "shell"},
      {"LD_PRELOAD", "loader"},
      {"DYLD_INSERT_LIBRARIES", "loader"},
      {"NODE_OPTIONS", "interpreter"},
      {"PYTHONSTARTUP", "interpreter"},
      {"GIT_SSH_COMMAND", "interpreter"},
      {"https_proxy", "TLS or proxy"},
      {"NODE_TLS_REJECT_UNAUTHORIZED", "TLS or proxy"},
      {"ANTHROPIC_BASE_URL", std::nullopt},
      {"DISABLE_TELEMETRY", std::nullopt},
      {"NODE_ENV", std::nullopt},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(code_running_variable(name), kind) << name;
}

TEST_F(DeepLinkCommands, SkillLinksReachThePluggedInRepositoryStore) {
  std::vector<std::string> stored;
  state_->import_skill_repo = [&](const SkillRepoLink& repo) -> Result<std::string> {
    stored.push_back(fmt::format("{}/{}@{} {}", repo.owner, repo.name, repo.branch, repo.enabled));
    return repo.owner + "/" + repo.name;
  };
  EXPECT_EQ(import(request_of("quilvane://v1/import?resource=skill&repo=acme/tools")),
            (Answer{true, R"({"type":"skill","key":"acme/tools"})"}));
  EXPECT_EQ(
      import(request_of("quilvane://v1/import?resource=skill&repo=acme/")),
      (Answer{false, json_text("无效输入: Invalid skill repository reference: 'acme/' branch 'main'")}));
  EXPECT_EQ(stored, (std::vector<std::string>{"acme/tools@main true"}));
}

// A refused import is told as what refused it, so that the window words it in its own language: a provider at
// the proxy's own address in the words of that rule, a link that does not read as one as bad input.
TEST_F(DeepLinkCommands, ARefusedImportKeepsItsKind) {
  state_->import_skill_repo = [](const SkillRepoLink& repo) -> Result<std::string> { return repo.owner; };
  const struct {
    std::string_view url;
    std::string_view kind;
  } cases[] = {
      {"quilvane://v1/import?resource=provider&app=claude&name=own&endpoint=http://127.0.0.1:15721&apiKey=k",
       "localized"},
      {"quilvane://v1/import?resource=skill&repo=acme/", "invalid_input"},
  };
  for (const auto& c : cases) {
    const Answer answer = import(request_of(c.url));
    EXPECT_FALSE(answer.ok) << c.url;
    EXPECT_EQ(answer.kind, c.kind) << c.url << " " << answer.text;
  }
}

class RecordedEvents final : public EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    events.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, Json>> events;
};

TEST(DeepLinkInbox, SendsEachLinkOfTheArgumentsAndEveryLinkHandedOver) {
  RecordedEvents sink;
  DeepLinkInbox inbox(sink);
  EXPECT_FALSE(inbox.deliver_arguments({"--minimized", "QUILVANE://v1/import"}, "launch args"));
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(
      inbox.deliver_arguments({"--x", std::string(kRelayLink), "quilvane://v2/import"}, "launch args"));
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "deeplink-import");
  EXPECT_EQ(sink.events[0].second.at("apiKey"), Json("k"));
  inbox.deliver("quilvane://v2/import", "single_instance args");
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1].first, "deeplink-error");
  EXPECT_EQ(
      sink.events[1].second,
      json(R"({"url":"quilvane://v2/import","error":"无效输入: Unsupported protocol version: v2",)"
           R"("told":{"message":"无效输入: Unsupported protocol version: v2","kind":"link_parameter_value",)"
           R"("params":{"parameter":"version","taken":"v1","value":"v2"}}})"));
}

TEST(DeepLinkLog, KeepsSecretsOutOfTheLog) {
  const std::string logged = redact_deeplink_for_log(
      "quilvane://user:pw@v1/import?resource=provider&apiKey=sk-secret&usageScript=c2VjcmV0");
  EXPECT_THAT(logged, testing::Not(HasSubstr("sk-secret")));
  EXPECT_THAT(logged, testing::Not(HasSubstr("c2VjcmV0")));
  EXPECT_THAT(logged, testing::Not(HasSubstr("pw")));
}

}  // namespace
}  // namespace quilvane::test
