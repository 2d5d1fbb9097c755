/*
 * Runs the sign-in commands for GitHub Copilot, Codex and xAI accounts through the command table
 * and compares their JSON answers and failure kinds. The fixture writes an xAI store with two
 * accounts, loads one manager per service from the test's home and registers them as the states
 * that the commands reach. Copilot and Codex start without accounts, so their tests cover empty
 * answers and refusals. Calls within a test act on the same managers, so their order matters.
 */
#include <future>

#include <gmock/gmock.h>

#include "accounts/codex_oauth.h"
#include "accounts/copilot_auth.h"
#include "accounts/xai_oauth.h"
#include "base/app_switch_locks.h"
#include "command_fixture.h"
#include "commands/command_groups.h"
#include "settings/app_directory.h"
#include "shell/headless/headless_shell.h"
#include "store/database.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

/// A refusal, as the front end receives it: the text as a JSON string.
Answer refused(std::string_view text) { return {false, write_json(Json(text))}; }

// The account that needs a new sign-in is also the more recent one, 300 against 100, so a default
// picked by time alone would be the wrong one. It has no login either, which brings out the label
// made from its identifier.
constexpr std::string_view kXaiStore = R"({
  "version": 1,
  "accounts": {
    "stale": {"account_id": "stale", "refresh_token": "r1", "authenticated_at": 300, "requires_reauth": true},
    "good": {"account_id": "good", "login": "g@example.com", "refresh_token": "r2", "authenticated_at": 100}
  }
})";

// The managers and locks belong to the fixture, so a test can also look at them directly, as it
// does with the xAI manager after a removal.
class AuthCommands : public CommandTest {
 protected:
  // The base constructor has already pointed HOME at the test's home, so the configuration
  // directory lies inside it. The store has to be written before the xAI manager is loaded, or the
  // manager would start without accounts.
  AuthCommands() {
    home_.write(get_app_config_dir() / "xai_oauth_auth.json", kXaiStore);
    copilot_.manager = accounts::CopilotAuthManager::load(get_app_config_dir());
    codex_.manager = accounts::CodexOAuthManager::load(get_app_config_dir());
    xai_.manager = accounts::XaiOAuthManager::load(get_app_config_dir());
    states_.manage(copilot_);
    states_.manage(codex_);
    states_.manage(xai_);
    states_.manage(locks_);
  }

  accounts::CopilotAuthState copilot_;
  accounts::CodexOAuthState codex_;
  accounts::XaiOAuthState xai_;
  AppSwitchLocks locks_;
};

TEST_F(AuthCommands, RefusesProvidersThatAreNotExactlyOneOfTheThree) {
  // The near misses differ from a known name by case, a leading space or a missing ending; none
  // may be trimmed, folded or completed into a match.
  for (const char* provider : {"GitHub_Copilot", " codex_oauth", "codex", ""}) {
    const std::string args = fmt::format(R"({{"authProvider":"{}"}})", provider);
    for (const char* command : {"auth_list_accounts", "auth_get_status", "auth_logout", "auth_cancel_login",
                                "auth_poll_for_account", "auth_set_default_account", "auth_remove_account"}) {
      // One set of arguments serves all seven commands: with a device code and an account always
      // present, each refusal is about the provider and not about a missing argument.
      const Answer answer =
          call(command, fmt::format(R"({{"authProvider":"{}","deviceCode":"d","accountId":"a"}})", provider));
      EXPECT_EQ(answer, (refused(fmt::format("Unsupported auth provider: {}", provider)))) << command;
      // Comparing two answers looks at success and text alone, so the kind needs a check of its
      // own.
      EXPECT_EQ(answer.kind, "auth_provider_unsupported") << command;
    }
  }
  // The provider is known here, but the operation is not offered for it, which is told as a
  // different kind from an unknown provider.
  const Answer reauth = call("auth_start_login", R"({"authProvider":"xai_oauth","targetAccountId":""})");
  EXPECT_EQ(reauth, (refused("Targeted re-authentication is only supported for Codex OAuth")));
  EXPECT_EQ(reauth.kind, "reauth_unsupported");
  const Answer cancel = call("auth_cancel_login", R"({"authProvider":"github_copilot","deviceCode":"d"})");
  EXPECT_EQ(cancel, (refused("Login cancellation is only supported for Codex OAuth")));
  EXPECT_EQ(cancel.kind, "sign_in_cancel_unsupported");
  // Codex does support cancelling. With no sign-in under way for this device code, the command
  // succeeds and answers false.
  EXPECT_EQ(call("auth_cancel_login", R"({"authProvider":"codex_oauth","deviceCode":"d"})"),
            (Answer{true, "false"}));
}

// The raw string with the delimiter j needs it because the login `xAI (stale)` puts a closing
// parenthesis right before a quote, which would end a plain raw string. Answers are compared as
// text, so the order of the members counts as well.
TEST_F(AuthCommands, StatusOfEmptyProvidersAndOfXaiAccounts) {
  for (const char* provider : {"github_copilot", "codex_oauth"}) {
    EXPECT_EQ(
        call("auth_get_status", fmt::format(R"({{"authProvider":"{}"}})", provider)),
        (Answer{true, fmt::format(R"({{"provider":"{}","authenticated":false,"default_account_id":null,)"
                                  R"("migration_error":null,"accounts":[]}})",
                                  provider)}));
  }
  // The usable account is the default and comes first; the one that needs a new sign-in carries its flag.
  EXPECT_EQ(
      call("auth_list_accounts", R"({"authProvider":"xai_oauth"})"),
      (Answer{true,
              R"([{"id":"good","provider":"xai_oauth","login":"g@example.com","avatar_url":null,)"
              R"("authenticated_at":100,"is_default":true,"github_domain":"x.ai","reauth_required":false,)"
              R"("requires_reauth":false},)"
              R"j({"id":"stale","provider":"xai_oauth","login":"xAI (stale)","avatar_url":null,)j"
              R"("authenticated_at":300,"is_default":false,"github_domain":"x.ai","reauth_required":false,)"
              R"("requires_reauth":true}])"}));
}

// The steps build on each other: refusals come first while both xAI accounts exist, then the
// usable one is removed, and logging out comes last because it deletes the store.
TEST_F(AuthCommands, DefaultsRemovalAndLogOut) {
  // The accounts' own failures are told as kinds the window words, whichever service failed.
  const Answer stale =
      call("auth_set_default_account", R"({"authProvider":"xai_oauth","accountId":"stale"})");
  EXPECT_EQ(stale, (refused("账号需要重新登录: stale")));
  EXPECT_EQ(stale.kind, "account_sign_in_lapsed");
  // An unknown account gets the same text and kind from each service, including the two that hold
  // no accounts at all.
  for (const char* provider : {"github_copilot", "codex_oauth", "xai_oauth"}) {
    for (const char* command : {"auth_set_default_account", "auth_remove_account"}) {
      const Answer gone =
          call(command, fmt::format(R"({{"authProvider":"{}","accountId":"nope"}})", provider));
      EXPECT_EQ(gone, (refused("账号不存在: nope"))) << provider << " " << command;
      EXPECT_EQ(gone.kind, "account_not_found") << provider << " " << command;
    }
  }
  EXPECT_EQ(call("auth_remove_account", R"({"authProvider":"xai_oauth","accountId":"good"})"),
            (Answer{true, "null"}));
  // Asks the manager that the command has just changed: the remaining account must not move up to
  // be the default.
  EXPECT_EQ(xai_.manager->resolve_account_id(), std::nullopt) << "the only other account needs a new sign-in";
  for (const char* provider : {"github_copilot", "codex_oauth", "xai_oauth"}) {
    // Logging out succeeds even for the services that have nobody signed in, so a caller need not
    // ask first.
    EXPECT_EQ(call("auth_logout", fmt::format(R"({{"authProvider":"{}"}})", provider)),
              (Answer{true, "null"}));
  }
  // The account that needed a new sign-in was still stored until now; logging out removes the
  // whole file and not just the usable accounts.
  EXPECT_FALSE(home_.has(get_app_config_dir() / "xai_oauth_auth.json"));
}

// With nobody signed in, the questions about state still succeed with empty values, while whatever
// needs a token or a certain account is refused.
TEST_F(AuthCommands, CopilotCommandsWithoutAccounts) {
  EXPECT_EQ(call("copilot_list_accounts"), (Answer{true, "[]"}));
  EXPECT_EQ(call("copilot_is_authenticated"), (Answer{true, "false"}));
  EXPECT_EQ(call("copilot_get_auth_status"),
            (Answer{true, R"({"accounts":[],"default_account_id":null,"migration_error":null,)"
                          R"("authenticated":false,"username":null,"expires_at":null})"}));
  // Each failure is told as the kind the window words in its language, as the authentication centre's are.
  const struct {
    const char* command;
    const char* args;
    const char* text;
    const char* kind;
  } refusals[] = {
      {"copilot_get_token", "{}", "GitHub 令牌无效或已过期", "account_sign_in_lapsed"},
      {"copilot_get_models", "{}", "GitHub 令牌无效或已过期", "account_sign_in_lapsed"},
      {"copilot_get_usage", "{}", "GitHub 令牌无效或已过期", "account_sign_in_lapsed"},
      {"copilot_get_token_for_account", R"({"accountId":"9"})", "账号不存在: 9", "account_not_found"},
      {"copilot_remove_account", R"({"accountId":"9"})", "账号不存在: 9", "account_not_found"},
      {"copilot_set_default_account", R"({"accountId":"9"})", "账号不存在: 9", "account_not_found"},
      {"copilot_start_device_flow", R"({"githubDomain":"a@b"})", "无效的 GitHub 域名: a@b",
       "github_domain_invalid"},
  };
  // None of these refusals changes the manager, so the rows do not depend on their order. The
  // first three fail for want of a default account, the next three for an unknown identifier and
  // the last for the form of its domain.
  for (const auto& refusal : refusals) {
    const Answer answer = call(refusal.command, refusal.args);
    EXPECT_EQ(answer, refused(refusal.text)) << refusal.command;
    EXPECT_EQ(answer.kind, refusal.kind) << refusal.command;
  }
  EXPECT_EQ(call("copilot_logout"), (Answer{true, "null"}));
}

}  // namespace
}  // namespace quilvane::test
