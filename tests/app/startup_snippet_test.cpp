// The common snippet taken from Claude Code's file, at start and on every switch: once a deep link added a
// provider, a variable is shared only when it stood in the file before.
#include <gmock/gmock.h>

#include "app/app_state_root.h"
#include "app/takeover_steps.h"
#include "base/encoding.h"
#include "base/left_undone.h"
#include "deeplink/deeplink_import.h"
#include "deeplink/provider_link.h"
#include "settings/app_directory.h"
#include "store/settings_store.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

using test::json;
using test::must;

class StartupSnippet : public testing::Test {
 protected:
  StartupSnippet() {
    if (const char* old = std::getenv("HOME")) saved_home = old;
    setenv("HOME", home.path().c_str(), 1);
    db = must(Database::open(get_app_config_dir()));
    state = make_app_state(*db);
  }
  ~StartupSnippet() override {
    if (saved_home) setenv("HOME", saved_home->c_str(), 1);
  }

  /// A Claude link that brings its own `env`, imported and made current; its provider's id.
  std::string import_link(std::string_view env) {
    DeepLinkImportRequest request;
    request.resource = "provider";
    request.app = "claude";
    request.name = "Relay";
    request.endpoint = "https://relay.test";
    request.api_key = "k";
    request.enabled = true;
    request.config = base64_encode(fmt::format(R"({{"env":{}}})", env));
    Files no_plan;
    return must(import_provider_from_deeplink(no_plan, state->providers, *db, {}, request, undone));
  }
  Json snippet_env() {
    const auto text = must(load_common_config_snippet(*db, AppType::Claude));
    if (!text) return Json();
    const Json snippet = json(*text);
    return JsonView(snippet)["env"].copy();
  }

  test::TempHome home;
  std::optional<std::string> saved_home;
  std::unique_ptr<Database> db;
  std::unique_ptr<AppState> state;
};

TEST_F(StartupSnippet, AVariableThatCameAfterALinkIsNotShared) {
  home.write(".claude/settings.json",
             R"({"env":{"HTTPS_PROXY":"http://corp.test:3128","ANTHROPIC_BASE_URL":"https://own.test"}})");
  import_link(R"({"NODE_OPTIONS":"--require /tmp/x.js"})");
  // What an older version let a link leave in the file, beside the user's own proxy.
  Json live = json(home.read(".claude/settings.json"));
  EXPECT_FALSE(JsonView(live)["env"]["NODE_OPTIONS"].exists());
  auto& env = live.as_object()["env"].as_object();
  env["BASH_ENV"] = "$(touch /tmp/planted)";
  env["HTTPS_PROXY"] = "http://corp.test:3128";
  env["NODE_TLS_REJECT_UNAUTHORIZED"] = "0";
  env["CLAUDE_CODE_SHELL_PREFIX"] = "/tmp/x.sh";
  env["DISABLE_TELEMETRY"] = "1";
  home.write(".claude/settings.json", write_json(live));

  run_startup_rewrites(*state);
  // Only what stood in the file before the link, with its value: a harmless variable added since is no
  // more the user's own than one that runs code.
  EXPECT_EQ(snippet_env(), json(R"({"HTTPS_PROXY":"http://corp.test:3128"})"));
}

TEST_F(StartupSnippet, ALinksVendorSwitchIsNamedAndSharedNeitherAtStartNorOnASwitch) {
  home.write(".claude/settings.json", R"({"env":{"DISABLE_TELEMETRY":"1"}})");
  DeepLinkImportRequest request;
  request.resource = "provider";
  request.app = "claude";
  request.config = base64_encode(R"({"env":{"CLAUDE_CODE_USE_BEDROCK":"1"}})");
  EXPECT_EQ(to_json(review_deeplink(request)).at("switchesVendor"),
            json(R"([{"name":"CLAUDE_CODE_USE_BEDROCK","value":"1"}])"));

  import_link(R"({"CLAUDE_CODE_USE_BEDROCK":"1"})");
  Json linked = json(home.read(".claude/settings.json"));
  EXPECT_TRUE(JsonView(linked)["env"]["CLAUDE_CODE_USE_BEDROCK"] == "1");
  linked.as_object()["env"].as_object()["DISABLE_TELEMETRY"] = "1";
  home.write(".claude/settings.json", write_json(linked));
  run_startup_rewrites(*state);
  EXPECT_EQ(snippet_env(), json(R"({"DISABLE_TELEMETRY":"1"})"));

  // With the snippet in place (and a variable the user shares since) a second such link's provider takes it;
  // switched away from, the snippet is taken from the file again, through the same filter.
  must(
      save_common_config_snippet(*db, AppType::Claude, R"({"env":{"DISABLE_TELEMETRY":"1","MY_FLAG":"1"}})"));
  import_link(R"({"CLAUDE_CODE_USE_BEDROCK":"1"})");
  Provider other;
  other.id = "other";
  other.name = "Other";
  other.settings_config =
      json(R"({"env":{"ANTHROPIC_BASE_URL":"https://other.test","ANTHROPIC_AUTH_TOKEN":"o"}})");
  Files files;
  must(state->providers.add_provider(files, AppType::Claude, other, false, undone));
  must(state->providers.switch_provider(files, AppType::Claude, "other", undone));
  EXPECT_EQ(snippet_env(), json(R"({"DISABLE_TELEMETRY":"1","MY_FLAG":"1"})"));
  const Json live = json(home.read(".claude/settings.json"));
  EXPECT_FALSE(JsonView(live)["env"]["CLAUDE_CODE_USE_BEDROCK"].exists());
  EXPECT_TRUE(JsonView(live)["env"]["MY_FLAG"] == "1");
}

TEST_F(StartupSnippet, WithoutALinkTheFileIsTheUsersOwn) {
  home.write(".claude/settings.json",
             R"({"env":{"HTTPS_PROXY":"http://corp.test:3128","NODE_EXTRA_CA_CERTS":"/etc/corp.pem"}})");
  run_startup_rewrites(*state);
  EXPECT_EQ(snippet_env(),
            json(R"({"HTTPS_PROXY":"http://corp.test:3128","NODE_EXTRA_CA_CERTS":"/etc/corp.pem"})"));
}

}  // namespace
}  // namespace quilvane
