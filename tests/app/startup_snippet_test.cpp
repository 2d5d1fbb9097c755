// The common snippet taken from Claude Code's file at start: what runs code or chooses whom to trust is
// taken only when it stood in the file before any deep link.
#include <gmock/gmock.h>

#include "app/takeover_steps.h"
#include "base/encoding.h"
#include "deeplink/provider_link.h"
#include "settings/app_directory.h"
#include "store/settings_store.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane {
namespace {

using test::json;
using test::must;

class StartupSnippet : public testing::Test {
 protected:
  StartupSnippet() {
    if (const char* old = std::getenv("HOME")) saved_home = old;
    setenv("HOME", home.path().c_str(), 1);
    db = must(Database::open(get_app_config_dir()));
    state = std::make_unique<AppState>(*db);
  }
  ~StartupSnippet() override {
    if (saved_home) setenv("HOME", saved_home->c_str(), 1);
  }

  /// A Claude link that brings its own `env`, imported and made current.
  void import_link(std::string_view env) {
    DeepLinkImportRequest request;
    request.resource = "provider";
    request.app = "claude";
    request.name = "Relay";
    request.endpoint = "https://relay.test";
    request.api_key = "k";
    request.enabled = true;
    request.config = base64_encode(fmt::format(R"({{"env":{}}})", env));
    must(import_provider_from_deeplink(state->providers, *db, {}, request));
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
  EXPECT_EQ(snippet_env(), json(R"({"HTTPS_PROXY":"http://corp.test:3128","DISABLE_TELEMETRY":"1"})"));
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
