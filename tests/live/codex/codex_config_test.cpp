#include "codex_fixture.h"
#include "live/codex/codex_config_queries.h"
#include "live/codex/codex_live_files.h"
#include "live/codex/codex_unified_routing.h"
#include "platform/files.h"
#include "platform/thread_files.h"

namespace quilvane::test {
namespace {

Files no_plan;

TEST(CodexLiveFiles, ReadsWhicheverFilesExist) {
  const TempHome home;
  EXPECT_EQ(read_codex_live_settings(no_plan).error().key(), "codex.live.missing");

  home.write(".codex/config.toml", "  \n");
  EXPECT_EQ(must(read_codex_live_settings(no_plan)), json(R"({"auth":{},"config":"  \n"})"));

  std::filesystem::remove(home / ".codex/config.toml");
  home.write(".codex/auth.json", R"({"OPENAI_API_KEY":"k"})");
  EXPECT_EQ(must(read_codex_live_settings(no_plan)), json(R"({"auth":{"OPENAI_API_KEY":"k"},"config":""})"));

  home.write(".codex/config.toml", "model = ");
  const auto broken = read_codex_live_settings(no_plan);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().text(), testing::StartsWith("TOML 解析错误: config.toml: "));
}

// A text once found to be TOML is not read again, so each change must be: one of the same length, one that
// only adds to it, and the first again.
TEST(CodexLiveFiles, ChecksEachChangedTextAgain) {
  const TempHome home;
  const struct {
    const char* text;
    bool valid;
  } reads[] = {{"model = 1\n", true},         {"model = [\n", false}, {"model = 1\n", true},
               {"model = 1\nx = [\n", false}, {"model = 1\n", true},  {"model = 2\n", true}};
  for (const auto& read : reads) {
    SCOPED_TRACE(read.text);
    home.write(".codex/config.toml", read.text);
    EXPECT_EQ(with_thread_files(read_codex_config_validated).has_value(), read.valid);
    EXPECT_EQ(validate_codex_config_toml(read.text).has_value(), read.valid);
  }
}

TEST(CodexLiveFiles, WritesThePairOrNeither) {
  const TempHome home;
  const Json auth = json(R"({"OPENAI_API_KEY":"sk","b":1,"a":2})");
  const auto invalid = write_codex_live_files(no_plan, auth, "model = [");
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().text(), testing::HasSubstr(path_text(home / ".codex/config.toml")));
  EXPECT_FALSE(home.has(".codex/auth.json"));

  // config.toml cannot be written: the auth.json written before it goes again.
  set_file_fault_hook([&](const Path& path) {
    return path.filename() == "config.toml" ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  EXPECT_FALSE(write_codex_live_files(no_plan, auth, "model = \"m\"\n"));
  EXPECT_FALSE(home.has(".codex/auth.json"));

  // ...and an auth.json that was there before comes back as it was.
  set_file_fault_hook(nullptr);
  home.write(".codex/auth.json", "{ \"old\": true }");
  set_file_fault_hook([&](const Path& path) {
    return path.filename() == "config.toml" ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  EXPECT_FALSE(write_codex_live_files(no_plan, auth, std::nullopt));
  EXPECT_EQ(home.read(".codex/auth.json"), "{ \"old\": true }");

  set_file_fault_hook(nullptr);
  must(write_codex_live_files(no_plan, auth, "# mine\nmodel = 'm'\n"));
  EXPECT_EQ(home.read(".codex/auth.json"), "{\n  \"OPENAI_API_KEY\": \"sk\",\n  \"a\": 2,\n  \"b\": 1\n}");
  EXPECT_EQ(home.read(".codex/config.toml"), "# mine\nmodel = 'm'\n");
}

TEST(CodexLiveFiles, FindsStateDatabaseCandidates) {
  const TempHome home;
  const Path dir = home / ".codex";
  setenv("CODEX_SQLITE_HOME", (home / "env").c_str(), 1);
  EXPECT_EQ(get_codex_state_db_path(dir, "sqlite_home = \"~/db\"\n"),
            (std::vector<Path>{dir / "state_5.sqlite", home / "db" / "state_5.sqlite"}));
  EXPECT_EQ(get_codex_state_db_path(dir, "sqlite_home = = broken"),
            (std::vector<Path>{dir / "state_5.sqlite", home / "env" / "state_5.sqlite"}));
  unsetenv("CODEX_SQLITE_HOME");
  EXPECT_EQ(get_codex_state_db_path(dir, fmt::format("sqlite_home = '{}'", path_text(dir))),
            std::vector<Path>{dir / "state_5.sqlite"});
}

TEST(CodexConfigQueries, ReadsProvidersKeysAndHosts) {
  EXPECT_FALSE(is_custom_codex_provider_id("   "));
  EXPECT_FALSE(is_custom_codex_provider_id("openai"));
  EXPECT_TRUE(is_custom_codex_provider_id("OpenAI"));
  EXPECT_TRUE(is_custom_codex_provider_id(" mine "));

  EXPECT_EQ(
      extract_codex_base_url("model_provider = \"p\"\nbase_url = \"top\"\n[model_providers.p]\nname = 'p'\n"),
      "top");
  EXPECT_EQ(
      extract_codex_base_url("model_provider = \"p\"\nmodel_providers = { p = { base_url = \"in\" } }\n"),
      "in");
  EXPECT_EQ(extract_codex_base_url("base_url = "), std::nullopt);
  // A built-in active provider reads the top-level token, even when it has a table with one.
  EXPECT_EQ(extract_codex_bearer_token("model_provider = \"openai\"\nexperimental_bearer_token = \" top \"\n"
                                       "[model_providers.openai]\nexperimental_bearer_token = \"inner\"\n"),
            "top");
  EXPECT_EQ(extract_codex_bearer_token("model_provider = \"p\"\nexperimental_bearer_token = \"top\"\n"
                                       "[model_providers.p]\nexperimental_bearer_token = \" \"\n"),
            std::nullopt);

  EXPECT_FALSE(codex_auth_has_credentials(json(R"({"auth_mode":"chatgpt","OPENAI_API_KEY":" "})")));
  EXPECT_TRUE(codex_auth_has_credentials(json(R"({"tokens":{"a":"b"}})")));
  EXPECT_TRUE(codex_auth_has_credentials(json(R"({"flag":false})")));
  EXPECT_FALSE(codex_auth_has_credentials(json(R"({"nothing":null,"OPENAI_API_KEY":5})")));

  const std::string_view domains[] = {".example.com", "api.other.org"};
  struct Case {
    std::string_view url;
    bool matches;
  };
  for (const Case& c : {Case{"https://user:pw@API.Example.COM.:8443/v1?x", true},
                        Case{"https://deep.api.other.org/v1", true}, Case{"https://badexample.com/", false},
                        Case{"example.com", true}, Case{"http://[::1]:80/", false}, Case{"", false}})
    EXPECT_EQ(host_matches_domains(c.url, domains), c.matches) << c.url;
  const std::string_view ipv6[] = {"::1"};
  EXPECT_TRUE(host_matches_domains("http://[::1]:8080/x", ipv6));
}

TEST(CodexConfigQueries, SetsFieldsWhereTheActiveProviderReadsThem) {
  EXPECT_EQ(must(set_codex_config_field("# c\nmodel = \"a\"\n", "model", " b ")), "# c\nmodel = \"b\"\n");
  // Without a table chosen, Codex's own provider reads `openai_base_url` and has no wire to set.
  EXPECT_EQ(must(set_codex_config_field("model = \"a\"\n", "base_url", "http://p")),
            "model = \"a\"\nopenai_base_url = \"http://p\"\n");
  EXPECT_EQ(must(set_codex_config_field("model = \"a\"\n", "wire_api", "responses")), "model = \"a\"\n");
  EXPECT_EQ(extract_codex_base_url("base_url = \"http://ignored\"\nopenai_base_url = \"http://read\"\n"),
            "http://read");
  EXPECT_EQ(extract_codex_base_url("base_url = \"http://ignored\"\n"), std::nullopt);
  EXPECT_EQ(must(set_codex_config_field("model_provider = \"openai\"\nopenai_base_url = \"u\"\n", "base_url",
                                        "  ")),
            "model_provider = \"openai\"\n");
  EXPECT_EQ(must(set_codex_config_field("model_provider = \"openai\"\n", "wire_api", "chat")),
            "model_provider = \"openai\"\n");
  EXPECT_EQ(set_codex_config_field("model_provider = \"lmstudio\"\n", "base_url", "u").error(),
            "Codex 禁止覆盖内置 provider `lmstudio`（0.148 起会拒绝加载整份配置），无法改写其 "
            "base_url；请改用自定义 "
            "provider id");
  EXPECT_EQ(must(set_codex_config_field("model_provider = \"mine\"\n", "base_url", "http://p")),
            "model_provider = \"mine\"\n\n[model_providers]\n\n[model_providers.mine]\nname = \"mine\"\n"
            "base_url = \"http://p\"\n");
  EXPECT_EQ(must(set_codex_config_field("model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\n",
                                        "wire_api", "responses")),
            "model_provider = \"p\"\n[model_providers.p]\nname = \"P\"\nwire_api = \"responses\"\n");
  EXPECT_EQ(set_codex_config_field("", "other", "x").error(), "unsupported field: other");
  EXPECT_THAT(set_codex_config_field("a = ", "model", "x").error(),
              testing::StartsWith("TOML parse error: "));
}

TEST(CodexConfigQueries, StripsOnlyTheProxyPlaceholder) {
  toml::Document document = must(toml::Document::parse(
      "[model_providers.a]\nexperimental_bearer_token = \"PROXY_MANAGED\"\nname = \"a\"\n"
      "[model_providers.b]\nexperimental_bearer_token = \"PROXY_MANAGED-x\"\n"));
  strip_codex_bearer_placeholders(document);
  EXPECT_EQ(document.print(),
            "[model_providers.a]\nname = \"a\"\n[model_providers.b]\nexperimental_bearer_token = "
            "\"PROXY_MANAGED-x\"\n");
}

TEST(CodexUnifiedRouting, InjectsAndStripsOnlyItsOwnTable) {
  const std::string injected = must(apply_codex_unified_routing(""));
  EXPECT_EQ(injected,
            "model_provider = \"custom\"\n\n[model_providers.custom]\nname = "
            "\"OpenAI\"\nrequires_openai_auth = true\n"
            "supports_websockets = true\nwire_api = \"responses\"\n");
  EXPECT_EQ(must(apply_codex_unified_routing(injected)), injected);
  // Only the blank line that set the table apart is left.
  EXPECT_EQ(must(strip_codex_unified_routing(injected)), "\n");

  const std::string named = "model_provider = \"openai\"\n";
  EXPECT_EQ(must(apply_codex_unified_routing(named)), named);

  // Another provider beside the routing stays when the routing goes.
  const std::string beside = "model = \"m\"\n[model_providers.other]\nname = \"o\"\n";
  const std::string routed = must(apply_codex_unified_routing(beside));
  EXPECT_EQ(must(strip_codex_unified_routing(routed)), beside + "\n");
}

TEST(CodexUnifiedRouting, LeavesACustomTableOfTheUsersAlone) {
  // Foreign `custom` tables, also inline ones, and a `model_providers` that is no table: no change at all.
  const char* foreign[] = {
      "[model_providers.custom]\nname = \"OpenAI\"\nrequires_openai_auth = true\nsupports_websockets = true\n"
      "wire_api = \"responses\"\nbase_url = \"https://mine\"\n",
      "[model_providers.custom]\nname = \"Mine\"\nrequires_openai_auth = true\nsupports_websockets = true\n"
      "wire_api = \"responses\"\n",
      "model_providers = { custom = { name = \"Mine\", base_url = \"https://mine\" } }\n",
      "[model_providers]\ncustom = { name = \"Mine\" }\n",
      "model_providers = \"nonsense\"\n",
  };
  for (const char* text : foreign) {
    EXPECT_EQ(must(apply_codex_unified_routing(text)), text) << text;
    EXPECT_EQ(must(strip_codex_unified_routing(std::string("model_provider = \"custom\"\n") + text)),
              std::string("model_provider = \"custom\"\n") + text);
  }
  // An inline `model_providers` of other entries takes the routing inline.
  const std::string inline_routed =
      must(apply_codex_unified_routing("model_providers = { a = { name = \"a\" } }\n"));
  EXPECT_EQ(must(toml::Document::parse(inline_routed)).get({"model_providers", "custom"}),
            Json(build_codex_provider_table(std::nullopt, true)));
  EXPECT_EQ(must(strip_codex_unified_routing(inline_routed)), "model_providers = { a = { name = \"a\" } }\n");
  EXPECT_FALSE(apply_codex_unified_routing("x = "));
}

TEST(CodexUnifiedRouting, TouchesOnlyTheOfficialProviderWhileUnified) {
  const TempHome home;
  Json settings = json(R"({"auth":{},"config":""})");
  must(apply_codex_official_unified_routing("official", settings));
  EXPECT_EQ(JsonView(settings)["config"].text(), "");
  set_codex_switches(true, false);
  must(apply_codex_official_unified_routing("custom", settings));
  EXPECT_EQ(JsonView(settings)["config"].text(), "");
  must(apply_codex_official_unified_routing("official", settings));
  EXPECT_THAT(std::string(JsonView(settings)["config"].text()),
              testing::StartsWith("model_provider = \"custom\""));
  must(codex_settings_config_without_routing(settings));
  EXPECT_EQ(JsonView(settings)["config"].text(), "\n");
}

}  // namespace
}  // namespace quilvane::test
