// The quota commands' frames where no vendor is asked: accounts that are missing or unusable, the tools'
// unknown ids, and the tray's retitling coalescing a burst of requests into one.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "accounts/codex_oauth.h"
#include "accounts/copilot_auth.h"
#include "accounts/xai_oauth.h"
#include "command_fixture.h"
#include "commands/usage_refresh.h"
#include "net/servers.h"
#include "settings/app_directory.h"
#include "shell/headless/headless_shell.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "store/settings_store.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

using ::testing::HasSubstr;

// Gives the quota commands the three account managers they look up, loaded from the configuration
// folder of the temporary home. No test here signs in, so the managers hold no accounts, and a
// command that needs one has to answer for its absence.
class QuotaCommands : public CommandTest {
 protected:
  QuotaCommands() {
    codex_.manager = accounts::CodexOAuthManager::load(get_app_config_dir());
    xai_.manager = accounts::XaiOAuthManager::load(get_app_config_dir());
    copilot_.manager = accounts::CopilotAuthManager::load(get_app_config_dir());
    states_.manage(codex_);
    states_.manage(xai_);
    states_.manage(copilot_);
  }

  accounts::CodexOAuthState codex_;
  accounts::XaiOAuthState xai_;
  accounts::CopilotAuthState copilot_;
};

TEST_F(QuotaCommands, AccountsThatAreMissingGiveTheirOwnAnswers) {
  // The same string serves as part of the command name and as the tool in the answer. Having no
  // account is an ordinary state for a quota: the call succeeds, with success false and not_found
  // inside.
  for (const char* kind : {"codex_oauth", "xai_oauth"}) {
    EXPECT_EQ(
        call(fmt::format("get_{}_quota", kind)),
        (Answer{true, fmt::format(R"({{"tool":"{}","credentialStatus":"not_found","credentialMessage":null,)"
                                  R"("success":false,"tiers":[],"extraUsage":null,"error":null,)"
                                  R"("queriedAt":null}})",
                                  kind)}));
  }
  // Each told as its kind, the window's words for it, with the core's text beside.
  const struct {
    const char* command;
    const char* args;
    // Holds the success flag, the JSON text and the kind, in that order.
    Answer told;
  } refused[] = {
      {"get_codex_oauth_models", "{}", {false, R"("No ChatGPT account available")", "no_signed_in_account"}},
      {"get_xai_oauth_models",
       R"({"accountId":"  "})",
       {false, R"("No usable xAI account available")", "no_signed_in_account"}},
      {"get_codex_oauth_models",
       R"({"accountId":"nobody"})",
       {false, R"("Codex OAuth token unavailable: 账号不存在: nobody")", "account_not_found"}},
      {"get_xai_oauth_models",
       R"({"accountId":"nobody"})",
       {false, R"("xAI OAuth token unavailable: 账号不存在: nobody")", "account_not_found"}},
  };
  // A blank account id counts as none given, so "  " gets the same kind as {}. An id that is given
  // but unknown gets account_not_found.
  for (const auto& [command, args, told] : refused) {
    const Answer answer = call(command, args);
    EXPECT_EQ(answer, told) << command << " " << args;
    // Compared by itself because equality of two Answers does not cover the kind: elsewhere an
    // Answer written without one equals a refusal that has one.
    EXPECT_EQ(answer.kind, told.kind) << command << " " << args;
  }
  // An account id that names no account: the token cannot be had, which the quota reports as expired.
  const Answer unknown = call("get_codex_oauth_quota", R"({"accountId":"nobody"})");
  // The model list above fails for this same id, but the quota call succeeds and carries the
  // trouble in its fields.
  EXPECT_TRUE(unknown.ok);
  EXPECT_THAT(
      unknown.text,
      HasSubstr(R"("credentialStatus":"expired","credentialMessage":"Codex OAuth token unavailable: )"));
}

// OpenCode's own listing that fails is told in words the window has in both languages, with what it said.
TEST_F(QuotaCommands, OpenCodeModelsThatCannotBeListedAreToldInBothLanguages) {
  const Path bin = home_ / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "opencode");
    script << "#!/bin/sh\necho 'no providers configured' >&2\nexit 1\n";
  }
  ::chmod((bin / "opencode").c_str(), 0755);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", fmt::format("{}:/usr/bin:/bin", bin.string()).c_str(), 1);
  const Answer refused = call("get_opencode_models");
  // Put back before the checks, so the changed PATH lasts only for this one call.
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.kind, "localized") << refused.text;
  EXPECT_THAT(refused.text, testing::HasSubstr("Failed to load OpenCode models: no providers configured"));
}

TEST_F(QuotaCommands, BadInputIsRefusedBeforeAnythingIsAsked) {
  // Tool names are matched exactly in these commands: "Claude" is refused with the list of
  // accepted spellings.
  EXPECT_EQ(call("stream_check_provider", R"({"appType":"Claude","providerId":"p"})"),
            (Answer{false, R"("invalid args `appType` for command `stream_check_provider`: unknown variant )"
                           R"(`Claude`, expected one of `claude`, `claude-desktop`, `claudeDesktop`, )"
                           R"(`claude_desktop`, `codex`, `gemini`, `grokbuild`, `opencode`, `openclaw`, )"
                           R"(`hermes`, `pi`")"}));
  EXPECT_EQ(call("stream_check_all_providers", R"({"appType":"grok","proxyTargetsOnly":false})").text,
            R"("invalid args `appType` for command `stream_check_all_providers`: unknown variant `grok`, )"
            R"(expected one of `claude`, `claude-desktop`, `claudeDesktop`, `claude_desktop`, `codex`, )"
            R"(`gemini`, `grokbuild`, `opencode`, `openclaw`, `hermes`, `pi`")");
  // One of the alternative spellings from that list. It is accepted, and with no provider stored
  // for the tool the result is an empty list.
  EXPECT_EQ(call("stream_check_all_providers", R"({"appType":"claudeDesktop","proxyTargetsOnly":false})"),
            (Answer{true, "[]"}));
  // A key of one space counts as empty. The call itself succeeds and the failure sits inside the
  // quota, once as text and once as a kind the window can word.
  EXPECT_EQ(call("get_balance", R"({"baseUrl":"https://api.deepseek.com","apiKey":" "})"),
            (Answer{true, R"({"success":false,"error":"API key is empty",)"
                          R"("errorTold":{"kind":"quota_key_missing","params":{}}})"}));
  // The key is fine but the address belongs to no known vendor, so there is nobody to ask. The
  // address comes back in the params.
  EXPECT_EQ(
      call("get_coding_plan_quota", R"({"baseUrl":"https://nowhere.example","apiKey":"k"})").text,
      R"({"tool":"coding_plan","credentialStatus":"not_found","credentialMessage":null,"success":false,)"
      R"("tiers":[],"extraUsage":null,"error":"Unknown coding plan provider","errorTold":{"kind":)"
      R"("quota_vendor_unknown","params":{"address":"https://nowhere.example"}},"queriedAt":null})");
  // Unlike the two quota answers above, a blank address here fails the command itself.
  const Answer unasked = call("fetch_models_for_config", R"({"baseUrl":"  ","apiKey":"k"})");
  EXPECT_EQ(unasked, (Answer{false, R"("Base URL is empty")"}));
  EXPECT_EQ(unasked.kind, "models_not_asked");
}

// Each refusal of the stream check and of the Copilot commands answers the words its command is known by as
// its text, and a kind the window words beside them in its other language: the English words of a refusal
// said in English, its Chinese of one said in Chinese.
TEST_F(QuotaCommands, RefusalsKeepTheirOwnWordsBesideTheWindowsOtherLanguage) {
  // Two stored providers that cannot be checked: one is marked official, the other has settings
  // without an address. They are saved straight to the database under the tools that the rows
  // below name.
  Provider official{.id = "official", .name = "Official"};
  official.category = "official";
  official.settings_config = JsonObject{{"env", JsonObject{}}};
  ASSERT_TRUE(save_provider(*database_, AppType::Claude, official));
  Provider bare{.id = "bare", .name = "No address"};
  bare.settings_config = JsonObject{};
  ASSERT_TRUE(save_provider(*database_, AppType::OpenClaw, bare));

  // One row of the table: the call to make and the refusal expected from it. The text is plain
  // here and turned into JSON when compared.
  struct Cell {
    const char* command;
    const char* args;
    std::string text;
    const char* kind;
    /// The window's words of a `localized` kind: the English, then the Chinese.
    std::pair<const char*, const char*> words = {};
  };
  const Cell sound[] = {
      {"stream_check_provider",
       R"({"appType":"claude","providerId":"official"})",
       "Official providers do not expose a reachability-check target",
       "localized",
       {"Official providers do not expose a reachability-check target",
        "官方供应商没有可供检查连通性的地址"}},
      {"stream_check_provider", R"({"appType":"claude","providerId":"nope"})", "供应商 nope 不存在",
       "provider_not_found"},
      {"stream_check_provider",
       R"({"appType":"openclaw","providerId":"bare"})",
       "OpenClaw 供应商缺少 baseUrl (OpenClaw provider is missing `baseUrl`)",
       "localized",
       {"OpenClaw provider is missing `baseUrl`", "OpenClaw 供应商缺少 baseUrl"}},
      {"copilot_start_device_flow", R"({"githubDomain":"a@b"})", "无效的 GitHub 域名: a@b",
       "github_domain_invalid"},
      {"copilot_set_default_account", R"({"accountId":"gone"})", "账号不存在: gone", "account_not_found"},
      {"copilot_remove_account", R"({"accountId":"gone"})", "账号不存在: gone", "account_not_found"},
      {"copilot_get_token", "{}", "GitHub 令牌无效或已过期", "account_sign_in_lapsed"},
      {"copilot_get_models", "{}", "GitHub 令牌无效或已过期", "account_sign_in_lapsed"},
      {"copilot_get_usage", "{}", "GitHub 令牌无效或已过期", "account_sign_in_lapsed"},
  };
  // The expected text is encoded as a JSON string first, since that is how refusals arrive. Rows
  // without words have a null first pointer, so their params are not compared.
  const auto check = [&](const Cell& cell) {
    const Answer answer = call(cell.command, cell.args);
    EXPECT_EQ(answer, (Answer{false, write_json(Json(cell.text))})) << cell.command << " " << cell.args;
    EXPECT_EQ(answer.kind, cell.kind) << cell.command << " " << cell.args;
    if (cell.words.first) {
      EXPECT_EQ(answer.params, write_json(JsonObject{{"en", cell.words.first}, {"zh", cell.words.second}}))
          << cell.command << " " << cell.args;
    }
  };
  // These rows must run before the stored settings are damaged below, because after that the
  // stream checks fail on the settings and not on the provider.
  for (const Cell& cell : sound) check(cell);

  // Settings stored without one of their members: each command that reads them says so in their own words.
  ASSERT_TRUE(
      set_setting(*database_, "stream_check_config", R"({"timeoutSecs":8,"degradedThresholdMs":6000})"));
  // The provider "x" does not exist, yet the answer is about the settings, so they are read before
  // the provider is looked up. The same holds for checking all of them, which fails as a whole and
  // not provider by provider.
  for (const auto& [command, args] :
       {std::pair{"get_stream_check_config", "{}"},
        {"stream_check_provider", R"({"appType":"claude","providerId":"x"})"},
        {"stream_check_all_providers", R"({"appType":"claude","proxyTargetsOnly":false})"}}) {
    const Answer answer = call(command, args);
    // Takes the JSON quoting off, so that the message can be compared with the plain params and
    // cut apart below.
    const std::string said = json(answer.text).as_string().c_str();
    EXPECT_THAT(said, testing::StartsWith("解析配置失败: ")) << command;
    EXPECT_THAT(said, HasSubstr("maxRetries")) << command;
    EXPECT_EQ(answer.kind, "localized") << command;
    const Json params = json(answer.params);
    EXPECT_EQ(JsonView(params)["zh"].text(), said) << command;
    // Both languages must end in the same detail. The text from just after the first ": " in the
    // Chinese message is what names the missing maxRetries, and the English one puts its own
    // opening before it.
    EXPECT_EQ(JsonView(params)["en"].text(),
              "The stored stream check settings cannot be read: " + said.substr(said.find(": ") + 2))
        << command;
  }
}

TEST_F(QuotaCommands, EachStreamCheckLeavesItsRow) {
  // Answers 404 to whatever it is asked, to show that the check looks for a reply and not for a
  // successful one.
  TestServer server([](Exchange& exchange) { exchange.write(http_reply(404, "{}")); });
  Provider provider{.id = "p1", .name = "Answers 404"};
  provider.settings_config = JsonObject{{"env", JsonObject{{"ANTHROPIC_BASE_URL", server.url("/v1")}}}};
  ASSERT_TRUE(save_provider(*database_, AppType::Claude, provider));
  // The same object is saved again under another id, with a new name and address. Port 1 on the
  // loopback address is expected to have no listener, so connecting fails without leaving the
  // machine.
  provider.id = "p2";
  provider.name = "Nobody there";
  provider.settings_config = JsonObject{{"env", JsonObject{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:1/"}}}};
  ASSERT_TRUE(save_provider(*database_, AppType::Claude, provider));

  const Answer one = call("stream_check_provider", R"({"appType":"claude","providerId":"p1"})");
  EXPECT_THAT(one.text, HasSubstr(R"("status":"operational","success":true,"message":"Reachable")"));
  // Checks both providers, so p1 is tried a second time and p2 for the first. One failing does not
  // stop the command from answering for the others.
  const Answer all = call("stream_check_all_providers", R"({"appType":"claude","proxyTargetsOnly":false})");
  EXPECT_THAT(all.text,
              HasSubstr(R"(["p2",{"status":"failed","success":false,"message":"Connection failed: )"));
  // Neither provider counts as a proxy target, so nothing is checked and no row is added to the
  // counts below.
  EXPECT_EQ(call("stream_check_all_providers", R"({"appType":"claude","proxyTargetsOnly":true})"),
            (Answer{true, "[]"}));

  // Taken after the last command, since the commands use the same database to write their rows.
  auto lock = database_->lock();
  // Two rows for p1: one from its own check and one from the check of all. Each keeps the 404
  // although the status is operational.
  EXPECT_EQ(lock->query_integer("SELECT COUNT(*) FROM stream_check_logs WHERE provider_id = 'p1' AND "
                                "status = 'operational' AND http_status = 404")
                .value(),
            2);
  // One row for p2, from the check of all. No reply came, so the HTTP status is NULL and not zero.
  EXPECT_EQ(
      lock->query_integer("SELECT COUNT(*) FROM stream_check_logs WHERE provider_id = 'p2' AND "
                          "status = 'failed' AND http_status IS NULL AND provider_name = 'Nobody there'")
          .value(),
      1);
}

TEST_F(QuotaCommands, ABurstOfTrayRefreshesRetitlesOnce) {
  // The refresh may run on a thread other than the test's, so the counter is guarded and changes
  // are announced.
  std::mutex mutex;
  std::condition_variable changed;
  int refreshes = 0;
  app_.refresh_tray_menu = [&] {
    const std::lock_guard lock(mutex);
    ++refreshes;
    changed.notify_all();
  };
  // Testing the count inside the wait covers a refresh that came before the waiting began. If the
  // count is not reached within five seconds this returns false, and the assertion fails instead
  // of hanging.
  const auto wait_for = [&](int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return refreshes >= count; });
  };
  // Ten requests in quick succession, which should be folded into a single refresh.
  for (int i = 0; i < 10; ++i) schedule_tray_refresh(app_);
  ASSERT_TRUE(wait_for(1));
  // Once it ran, a new request starts a new refresh: the burst before was one.
  schedule_tray_refresh(app_);
  ASSERT_TRUE(wait_for(2));
  const std::lock_guard lock(mutex);
  // Eleven requests in all give two refreshes: one for the burst of ten and one for the request
  // after it. A count above two would mean that the burst was not folded.
  EXPECT_EQ(refreshes, 2);
}

}  // namespace
}  // namespace quilvane::test
