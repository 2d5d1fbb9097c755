// Each kind of account against a fake vendor: sign-in, a restart, one refresh for many callers, log-out.
#include <latch>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/codex_oauth.h"
#include "accounts/copilot_auth.h"
#include "accounts/fake_vendor.h"
#include "accounts/xai_oauth.h"
#include "base/left_undone.h"
#include "base/log.h"
#include "live/codex/codex_managed_auth.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "settings/app_directory.h"
#include "settings/tool_paths.h"
#include "support/temp_home.h"

namespace quilvane::accounts {
namespace {

Files no_plan;

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

using test::FakeVendor;
using test::TempHome;
using ::testing::HasSubstr;
using ::testing::Not;

template <class T>
Task<> keep_result(Task<T> task, std::optional<T>& out, std::latch& done) {
  out.emplace(co_await std::move(task));
  done.count_down();
}

/// Starts every task at once on the I/O thread and gives their results.
template <class Make>
auto all_at_once(int count, Make make) {
  using Value = decltype(block_on(make()));
  std::vector<std::optional<Value>> results(count);
  std::latch done(count);
  for (auto& result : results) spawn(keep_result(make(), result, done));
  done.wait();
  return results;
}

unsigned file_mode(const Path& path) {
  struct stat info{};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* variable :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(variable);
    }
    ASSERT_TRUE(log::open_file(home.path() / "logs"));
    log::set_max_level(log::Level::Debug);
  }
  void TearDown() override { log::set_max_level(log::Level::Info); }

  Path config() const { return get_app_config_dir(); }
  std::string log_text() const {
    log::flush();
    return read_text_file(home.path() / "logs" / "quilvane.log").value_or("");
  }
  /// An unreadable store left by someone: it must survive the first save beside the new one.
  void damage(std::string_view file) const { home.write(config() / file, R"({"accounts": {"a": {)"); }
  void expect_kept_aside(std::string_view file) const {
    Path aside = config() / file;
    aside += ".unreadable";
    EXPECT_EQ(must(read_text_file(aside)), R"({"accounts": {"a": {)");
    EXPECT_EQ(file_mode(aside), 0600u);
  }

  /// A ChatGPT account signed in with the vendor answering the first poll.
  template <class Manager>
  auto sign_in_at_once(Manager& manager, AppSwitchLocks& locks) {
    vendor.pending_polls = 0;
    const auto code = block_on(manager->start_device_login(std::nullopt));
    return block_on(manager->poll_device_login(code->device_code, locks));
  }

  template <class T>
  static T must(Result<T> result) {
    EXPECT_TRUE(result) << result.error().text();
    return std::move(*result);
  }

  TempHome home;
  FakeVendor vendor;
};

TEST_F(Accounts, CopilotSignsInSurvivesARestartRefreshesOnceAndLogsOut) {
  damage("copilot_auth.json");
  auto manager = CopilotAuthManager::load(config());
  EXPECT_FALSE(manager->has_accounts());
  EXPECT_EQ(must(read_text_file(config() / "copilot_auth.json")), R"({"accounts": {"a": {)")
      << "nothing is written before the first save";

  const auto code = block_on(manager->start_device_flow(std::nullopt));
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(code->user_code, "GH-CODE");
  const auto pending = block_on(manager->poll_for_account(code->device_code, std::nullopt));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind, CopilotAuthError::Kind::AuthorizationPending);
  const auto account = block_on(manager->poll_for_account(code->device_code, std::nullopt));
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(account->id, "42");
  EXPECT_EQ(account->login, "octocat");
  expect_kept_aside("copilot_auth.json");
  EXPECT_EQ(file_mode(config() / "copilot_auth.json"), 0600u);

  // A restart finds the account; its Copilot token lived in memory only.
  manager = CopilotAuthManager::load(config());
  ASSERT_EQ(manager->list_accounts().size(), 1u);
  EXPECT_EQ(manager->default_account_id(), "42");
  const int before = vendor.refreshes;
  const auto tokens = all_at_once(10, [&] { return manager->get_valid_token_for_account("42"); });
  EXPECT_EQ(vendor.refreshes, before + 1) << "one exchange serves every waiting caller";
  for (const auto& token : tokens) EXPECT_EQ(**token, fmt::format("copilot-secret-{}", before + 1));

  // Once the token is about to expire, the next caller exchanges again.
  set_clock_offset(std::chrono::hours(2));
  EXPECT_EQ(*block_on(manager->get_valid_token()), fmt::format("copilot-secret-{}", before + 2));

  ASSERT_TRUE(block_on(manager->clear_all()));
  EXPECT_FALSE(path_exists(config() / "copilot_auth.json"));
  EXPECT_FALSE(path_exists(config() / "copilot_auth.json.unreadable"));
  EXPECT_FALSE(CopilotAuthManager::load(config())->has_accounts());

  const std::string logged = log_text();
  EXPECT_THAT(logged, HasSubstr("[CopilotAuth] 添加账号成功: octocat"));
  EXPECT_THAT(logged, Not(HasSubstr("gho_secret")));
  EXPECT_THAT(logged, Not(HasSubstr("copilot-secret")));
}

TEST_F(Accounts, CopilotUsageTeachesTheEndpointAndModelsAreFilteredAndCached) {
  auto manager = CopilotAuthManager::load(config());
  ASSERT_TRUE(block_on(manager->add_account("gho_secret_github_token",
                                            GitHubUser{"octocat", 42, std::nullopt}, vendor.host())));
  const auto usage = block_on(manager->fetch_usage());
  ASSERT_TRUE(usage) << usage.error().text();
  EXPECT_EQ(usage->quota_snapshots.chat.remaining, 120);
  EXPECT_EQ(write_json(to_json(usage->quota_snapshots.chat)),
            R"({"entitlement":300,"remaining":120,"percent_remaining":40.0,"unlimited":false})");
  EXPECT_EQ(block_on(manager->get_api_endpoint()), vendor.origin() + "/copilot-api")
      << "learned from the usage";

  const auto models = block_on(manager->fetch_models());
  ASSERT_TRUE(models) << models.error().text();
  ASSERT_EQ(models->size(), 2u);
  EXPECT_EQ((*models)[0].id, "b");
  EXPECT_EQ((*models)[1].id, "c");
  EXPECT_EQ(*block_on(manager->find_model("42", "c")), "V-c");
  EXPECT_EQ(*block_on(manager->find_model("42", "C")), std::nullopt);
  EXPECT_EQ(vendor.requests_to("/copilot-api/models"), 1) << "the list is fetched once";
  EXPECT_EQ(vendor.requests_to("/copilot_internal/user"), 1) << "the endpoint came from the cache";
}

TEST_F(Accounts, CopilotLogOutDropsAPendingLegacyToken) {
  home.write(config() / "copilot_auth.json", R"({"github_token": "gho_legacy"})");
  auto manager = CopilotAuthManager::load(config());
  ASSERT_TRUE(block_on(manager->clear_all()));
  const auto status = block_on(manager->get_status());
  EXPECT_FALSE(status.authenticated) << "a log-out that reported success signs nobody in again";
  EXPECT_EQ(vendor.requests_to("/user"), 0);
  EXPECT_FALSE(path_exists(config() / "copilot_auth.json"));
}

TEST_F(Accounts, CopilotLogOutDuringALegacyMigrationSignsNobodyIn) {
  home.write(config() / "copilot_auth.json", R"({"github_token": "gho_legacy"})");
  auto manager = CopilotAuthManager::load(config());
  std::optional<CopilotAuthStatus> status;
  std::latch migrated(1);
  spawn(keep_result(manager->get_status(), status, migrated));
  // The migration has asked who the token is and now waits for the Copilot token, which takes a while.
  while (vendor.requests_to("/copilot_internal/v2/token") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(block_on(manager->clear_all()));
  migrated.wait();
  EXPECT_FALSE(manager->has_accounts()) << "the log-out came after the migration started and wins";
  EXPECT_FALSE(path_exists(config() / "copilot_auth.json"));
  EXPECT_FALSE(CopilotAuthManager::load(config())->has_accounts());
}

TEST_F(Accounts, CopilotEnterpriseAccountsUseTheirOwnTokenAndKey) {
  auto manager = CopilotAuthManager::load(config());
  // Any host other than the public one is an Enterprise Server; the fake answers under /api/v3 too.
  const auto domain = must(map_error(normalize_github_domain(" https://LocalHost:1/path?q"),
                                     [](const CopilotAuthError& e) { return AppError::message(e.text()); }));
  EXPECT_EQ(domain, "localhost:1");
  EXPECT_EQ(github_api_base_url("ghe.example"), "https://ghe.example/api/v3");
  EXPECT_EQ(github_account_key("ghe.example", 7), "ghe.example:7");
  for (const std::string_view malformed :
       {"user@evil", "not a domain!!", " https://", "ghe..example", "-ghe.example",
        "ghe.example:", "ghe.example:65536", "ghe.example:1:2", "ghe_example.com"}) {
    const auto invalid = normalize_github_domain(malformed);
    ASSERT_FALSE(invalid) << malformed;
    EXPECT_EQ(invalid.error().text(), fmt::format("无效的 GitHub 域名: {}", malformed));
  }
  EXPECT_TRUE(normalize_github_domain("ghe-1.example:8443"));

  ASSERT_TRUE(
      block_on(manager->add_account("ghe-oauth-token", GitHubUser{"ent", 7, std::nullopt}, "ghe.example")));
  EXPECT_EQ(*block_on(manager->get_valid_token_for_account("ghe.example:7")), "ghe-oauth-token");
  const auto missing = block_on(manager->get_valid_token_for_account("nobody"));
  EXPECT_EQ(missing.error().text(), "账号不存在: nobody");
}

TEST_F(Accounts, ChatGptSignsInSurvivesARestartRefreshesOnceAndLogsOut) {
  damage("codex_oauth_auth.json");
  auto manager = CodexOAuthManager::load(config());
  AppSwitchLocks locks;

  const auto code = block_on(manager->start_device_login(std::nullopt));
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(code->interval, 8u);
  EXPECT_EQ(code->expires_in, 900u);
  EXPECT_EQ(code->verification_uri, vendor.origin() + "/codex/device");
  const auto pending = block_on(manager->poll_device_login(code->device_code, locks));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind, CodexOAuthError::Kind::AuthorizationPending);
  const auto account = block_on(manager->poll_device_login(code->device_code, locks));
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(account->login, "dev@example.com");
  EXPECT_FALSE(account->reauth_required);
  expect_kept_aside("codex_oauth_auth.json");
  EXPECT_EQ(file_mode(config() / "codex_oauth_auth.json"), 0600u);

  manager = CodexOAuthManager::load(config());
  ASSERT_EQ(manager->status().accounts.size(), 1u);
  EXPECT_EQ(manager->default_account_id(), account->id);
  EXPECT_EQ(*manager->chatgpt_account_id(account->id), "ws-1");
  const auto tokens = all_at_once(10, [&] { return manager->get_valid_access_token(account->id, undone); });
  EXPECT_EQ(vendor.refreshes, 1) << "one refresh serves every waiting caller";
  for (const auto& token : tokens) EXPECT_EQ(**token, "cx-access-1");
  EXPECT_THAT(must(read_text_file(config() / "codex_oauth_auth.json")), HasSubstr("cx-refresh-1"))
      << "the rotated refresh token is stored";

  ASSERT_TRUE(block_on(manager->clear_accounts()));
  EXPECT_FALSE(path_exists(config() / "codex_oauth_auth.json"));
  EXPECT_FALSE(path_exists(config() / "codex_oauth_auth.json.unreadable"));
  EXPECT_TRUE(CodexOAuthManager::load(config())->status().accounts.empty());

  const std::string logged = log_text();
  EXPECT_THAT(logged, HasSubstr("[CodexOAuth] 保存到磁盘成功"));
  for (const char* secret : {"cx-first", "cx-access", "cx-refresh", "cx-auth-code"}) {
    EXPECT_THAT(logged, Not(HasSubstr(secret)));
  }
}

TEST_F(Accounts, ChatGptSameUserTwiceNeedsARelogInAndOnlyTheNewestRelogInCompletes) {
  auto manager = CodexOAuthManager::load(config());
  AppSwitchLocks locks;
  vendor.pending_polls = 0;
  const auto sign_in = [&](std::optional<std::string> target) {
    const auto code = block_on(manager->start_device_login(std::move(target)));
    EXPECT_TRUE(code) << code.error().text();
    return block_on(manager->poll_device_login(code->device_code, locks));
  };
  const auto first = sign_in(std::nullopt);
  ASSERT_TRUE(first) << first.error().text();
  const auto again = sign_in(std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "codex_oauth_duplicate_account");

  const auto relogin = sign_in(first->id);
  ASSERT_TRUE(relogin) << relogin.error().text();
  EXPECT_EQ(relogin->id, first->id) << "a re-login replaces the stored account";
  EXPECT_EQ(manager->accounts().size(), 1u);

  // A re-login started later supersedes one still waiting for the user.
  const auto older = block_on(manager->start_device_login(first->id));
  ASSERT_TRUE(older);
  const auto newer = block_on(manager->start_device_login(std::string("  ") + first->id + " "));
  ASSERT_TRUE(newer);
  const auto superseded = block_on(manager->poll_device_login(older->device_code, locks));
  ASSERT_FALSE(superseded);
  EXPECT_EQ(superseded.error().kind, CodexOAuthError::Kind::ExpiredToken);
  EXPECT_TRUE(block_on(manager->poll_device_login(newer->device_code, locks)));

  vendor.chatgpt_subject = "someone-else";
  const auto other_user = sign_in(first->id);
  ASSERT_FALSE(other_user);
  EXPECT_EQ(other_user.error().text(),
            fmt::format("OAuth Token 获取失败: 重新登录的 ChatGPT 用户与账号 {} 不一致", first->id));
  const auto missing = block_on(manager->start_device_login(std::string("nobody")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "账号不存在: nobody");
  EXPECT_EQ(vendor.requests_to("/api/accounts/deviceauth/usercode"), 6) << "an unknown target sends nothing";
}

/// A managed Codex CLI login of the account, as the provider writer leaves it.
void write_managed_live_login(const std::string& account_id, std::string_view refresh_token) {
  const std::string id_token = test::make_jwt(JsonObject{{"sub", "user-1"}});
  const Json auth = build_codex_oauth_auth_json("ws-1", "live-access", id_token, refresh_token,
                                                "2026-01-01T00:00:00.000000000Z");
  ASSERT_TRUE(own_files::write_file_atomically(get_codex_auth_path(), write_json_pretty(auth)));
  ASSERT_TRUE(write_codex_managed_oauth_marker(no_plan, auth, account_id));
}

TEST_F(Accounts, ChatGptWritesTheRotatedTokenBackBeforeReportingAFailedSave) {
  auto manager = CodexOAuthManager::load(config());
  AppSwitchLocks locks;
  const auto account = sign_in_at_once(manager, locks);
  ASSERT_TRUE(account) << account.error().text();
  write_managed_live_login(account->id, "cx-first-refresh");

  const Path store = config() / "codex_oauth_auth.json";
  set_file_fault_hook([&](const Path& target) {
    return target.filename() == store.filename() ? std::make_error_code(std::errc::no_space_on_device)
                                                 : std::error_code();
  });
  set_clock_offset(std::chrono::hours(2));  // past the sign-in's access token
  const auto token = block_on(manager->get_valid_access_token(account->id, undone));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, CodexOAuthError::Kind::Io);
  EXPECT_THAT(must(read_text_file(get_codex_auth_path())), HasSubstr("cx-refresh-1"))
      << "the Codex CLI gets the rotated token although our own save failed";

  set_file_fault_hook(nullptr);
  ASSERT_TRUE(block_on(manager->set_default_account(account->id)));
  EXPECT_THAT(must(read_text_file(store)), HasSubstr("cx-refresh-1")) << "memory kept it for the next save";
}

// A refresh whose write of the Codex CLI's login is cut (here refused, as a kill at its rename leaves it):
// the next start puts the renewed token into the login still holding the spent one, and leaves a login
// that holds a token of its own.
TEST_F(Accounts, ChatGptSettlesACutRefreshOfTheCodexLoginAtTheNextStart) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> written_meanwhile;  ///< what the CLI wrote while the program was down
  };
  auto manager = CodexOAuthManager::load(config());
  AppSwitchLocks locks;
  const auto account = sign_in_at_once(manager, locks);
  ASSERT_TRUE(account) << account.error().text();
  int hours = 0;
  for (const Case& each : {Case{"left with the spent token", std::nullopt},
                           Case{"renewed by the CLI meanwhile", "cli-refresh"}}) {
    SCOPED_TRACE(each.name);
    const std::string spent = manager->accounts().at(account->id).refresh_token;
    write_managed_live_login(account->id, spent);
    set_file_fault_hook([](const Path& target) {
      return target == get_codex_auth_path() ? std::make_error_code(std::errc::io_error) : std::error_code();
    });
    set_clock_offset(std::chrono::hours(hours += 2));
    ASSERT_TRUE(block_on(manager->get_valid_access_token(account->id, undone)));
    set_file_fault_hook(nullptr);
    const std::string renewed = manager->accounts().at(account->id).refresh_token;
    ASSERT_NE(renewed, spent);
    ASSERT_THAT(must(read_text_file(get_codex_auth_path())), HasSubstr(spent))
        << "the cut left the spent one";
    manager.reset();
    if (each.written_meanwhile) write_managed_live_login(account->id, *each.written_meanwhile);

    manager = CodexOAuthManager::load(config());
    manager->settle_cut_refreshes();
    const std::string live = must(read_text_file(get_codex_auth_path()));
    EXPECT_THAT(live, HasSubstr(fmt::format("\"{}\"", each.written_meanwhile.value_or(renewed))));
    EXPECT_THAT(live, HasSubstr("live-access")) << "the file's access token stays until Codex renews it";
    EXPECT_THAT(live, Not(HasSubstr(fmt::format("\"{}\"", spent))));
    EXPECT_EQ(manager->accounts().at(account->id).refresh_token, renewed) << "the store keeps its own";
  }
}

TEST_F(Accounts, ChatGptRetriesOnceWithTheCodexCliTokenWhenOursIsSpent) {
  auto manager = CodexOAuthManager::load(config());
  AppSwitchLocks locks;
  const auto account = sign_in_at_once(manager, locks);
  ASSERT_TRUE(account) << account.error().text();
  // The CLI refreshed on its own; its file's time says nothing newer, so only a refused token lets it in.
  write_managed_live_login(account->id, "cli-refresh");
  vendor.rejected_refresh_token = "cx-first-refresh";
  set_clock_offset(std::chrono::hours(2));

  const auto token = block_on(manager->get_valid_access_token(account->id, undone));
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(*token, "cx-access-1");
  EXPECT_EQ(vendor.requests_to("/oauth/token"), 3) << "the sign-in, the refused refresh and the retry";
  EXPECT_EQ(manager->accounts().at(account->id).refresh_token, "cx-refresh-1");
  EXPECT_THAT(must(read_text_file(get_codex_auth_path())), HasSubstr("cx-refresh-1"));

  // When the CLI holds the same spent token there is nothing to retry with.
  vendor.rejected_refresh_token = "cx-refresh-1";
  set_clock_offset(std::chrono::hours(4));
  const auto refused = block_on(manager->get_valid_access_token(account->id, undone));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Refresh Token 失效或已过期");
  EXPECT_EQ(vendor.requests_to("/oauth/token"), 4);
}

TEST_F(Accounts, CopilotMigratesALegacyTokenOnFirstAccess) {
  home.write(config() / "copilot_auth.json",
             R"({"github_token": "gho_legacy_secret", "authenticated_at": 1})");
  auto manager = CopilotAuthManager::load(config());
  EXPECT_FALSE(manager->has_accounts()) << "nothing is migrated before it is needed";
  const auto status = block_on(manager->get_status());
  EXPECT_TRUE(status.authenticated);
  EXPECT_EQ(status.username, "octocat");
  EXPECT_EQ(status.migration_error, std::nullopt);
  EXPECT_NE(status.expires_at, std::nullopt) << "the migration proved the subscription";
  EXPECT_THAT(must(read_text_file(config() / "copilot_auth.json")), HasSubstr(R"("version": 3)"));
  EXPECT_TRUE(CopilotAuthManager::load(config())->has_accounts());
}

TEST_F(Accounts, ChatGptLogOutRemovesTheManagedCodexLogin) {
  auto manager = CodexOAuthManager::load(config());
  AppSwitchLocks locks;
  const auto account = sign_in_at_once(manager, locks);
  ASSERT_TRUE(account) << account.error().text();
  write_managed_live_login(account->id, "cx-first-refresh");
  ASSERT_TRUE(block_on(manager->clear_accounts()));
  EXPECT_FALSE(path_exists(get_codex_auth_path()));
  EXPECT_FALSE(path_exists(get_codex_managed_oauth_marker_path()));
}

TEST_F(Accounts, XaiSignsInSurvivesARestartRefreshesOnceAndLogsOut) {
  damage("xai_oauth_auth.json");
  auto manager = XaiOAuthManager::load(config());

  const auto code = block_on(manager->start_device_login());
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(code->interval, 63u) << "an interval of 120 s is held at 60, plus the margin";
  EXPECT_EQ(code->expires_in, 86400u);
  EXPECT_EQ(code->verification_uri, vendor.origin() + "/activate?code=XAI-CODE");
  const auto pending = block_on(manager->poll_device_login(code->device_code));
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind, XaiOAuthError::Kind::AuthorizationPending);
  // The next poll is due only after the interval; before it nothing is sent.
  set_clock_offset(std::chrono::seconds(62));
  EXPECT_FALSE(block_on(manager->poll_device_login(code->device_code)));
  EXPECT_EQ(vendor.requests_to("/xai/token"), 1);
  set_clock_offset(std::chrono::seconds(64));
  const auto account = block_on(manager->poll_device_login(code->device_code));
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(account->id, "xai-user-1");
  EXPECT_EQ(account->login, "grok@example.com");
  expect_kept_aside("xai_oauth_auth.json");
  EXPECT_EQ(file_mode(config() / "xai_oauth_auth.json"), 0600u);

  manager = XaiOAuthManager::load(config());
  EXPECT_EQ(manager->resolve_account_id(), "xai-user-1");
  const auto tokens = all_at_once(10, [&] { return manager->get_valid_access_token("xai-user-1"); });
  EXPECT_EQ(vendor.refreshes, 1) << "one refresh serves every waiting caller";
  for (const auto& token : tokens) EXPECT_EQ(**token, "xai-access-1");
  EXPECT_THAT(must(read_text_file(config() / "xai_oauth_auth.json")), HasSubstr("xai-refresh-1"));

  ASSERT_TRUE(block_on(manager->clear_accounts()));
  EXPECT_FALSE(path_exists(config() / "xai_oauth_auth.json"));
  EXPECT_FALSE(path_exists(config() / "xai_oauth_auth.json.unreadable"));
  EXPECT_TRUE(XaiOAuthManager::load(config())->accounts().empty());
  for (const char* secret : {"xai-first-refresh", "xai-access", "xai-refresh-1"}) {
    EXPECT_THAT(log_text(), Not(HasSubstr(secret)));
  }
}

constexpr std::string_view kTwoXaiAccounts = R"({
  "version": 1,
  "accounts": {
    "chosen": {"account_id": "chosen", "refresh_token": "rt-chosen", "authenticated_at": 100},
    "newer": {"account_id": "newer", "refresh_token": "rt-newer", "authenticated_at": 200}
  },
  "default_account_id": "chosen"
})";

TEST_F(Accounts, XaiSlowDownStretchesTheIntervalUpToItsLimit) {
  auto manager = XaiOAuthManager::load(config());
  vendor.slow_downs = 2;
  vendor.pending_polls = 0;
  const auto code = block_on(manager->start_device_login());
  ASSERT_TRUE(code) << code.error().text();
  const auto poll_at = [&](int seconds) {
    set_clock_offset(std::chrono::seconds(seconds));
    return block_on(manager->poll_device_login(code->device_code));
  };
  EXPECT_FALSE(poll_at(0)) << "slow down: 63 s and 5 more are held at 63";
  EXPECT_FALSE(poll_at(62)) << "not due yet";
  EXPECT_EQ(vendor.requests_to("/xai/token"), 1);
  EXPECT_FALSE(poll_at(63)) << "slow down again";
  EXPECT_FALSE(poll_at(125));
  EXPECT_EQ(vendor.requests_to("/xai/token"), 2);
  EXPECT_TRUE(poll_at(126));
}

TEST_F(Accounts, XaiRejectedRefreshKeepsAUsableChosenDefault) {
  home.write(config() / "xai_oauth_auth.json", kTwoXaiAccounts);
  auto manager = XaiOAuthManager::load(config());
  vendor.reject_refresh = true;
  const auto token = block_on(manager->get_valid_access_token("newer"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "账号需要重新登录: newer");
  EXPECT_TRUE(manager->accounts().at("newer").requires_reauth);
  EXPECT_EQ(manager->resolve_account_id(), "chosen") << "requests stay on the account the user chose";
  EXPECT_THAT(must(read_text_file(config() / "xai_oauth_auth.json")),
              HasSubstr(R"("default_account_id": "chosen")"));

  // A rejected default does move, to the newest usable account.
  const auto chosen = block_on(manager->get_valid_access_token("chosen"));
  ASSERT_FALSE(chosen);
  EXPECT_EQ(manager->resolve_account_id(), std::nullopt);
}

TEST_F(Accounts, XaiKeepsARotatedRefreshTokenWhoseSaveFailed) {
  home.write(config() / "xai_oauth_auth.json", kTwoXaiAccounts);
  auto manager = XaiOAuthManager::load(config());
  set_file_fault_hook([](const Path& target) {
    return target.filename() == "xai_oauth_auth.json" ? std::make_error_code(std::errc::no_space_on_device)
                                                      : std::error_code();
  });
  const auto token = block_on(manager->get_valid_access_token("chosen"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind, XaiOAuthError::Kind::Io);
  EXPECT_EQ(manager->accounts().at("chosen").refresh_token, "xai-refresh-1")
      << "the spent token is refused from now on";
  EXPECT_EQ(manager->cached_access_token("chosen"), std::nullopt);

  set_file_fault_hook(nullptr);
  ASSERT_TRUE(block_on(manager->set_default_account("newer")));
  EXPECT_THAT(must(read_text_file(config() / "xai_oauth_auth.json")), HasSubstr("xai-refresh-1"));
}

TEST_F(Accounts, AFailedStoreWriteLeavesNoTemporaryFileWithTokens) {
  auto manager = CopilotAuthManager::load(config());
  set_file_fault_hook([](const Path&) { return std::make_error_code(std::errc::io_error); });
  const auto added =
      block_on(manager->add_account("gho_secret_x", GitHubUser{"u", 1, std::nullopt}, "ghe.example"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, CopilotAuthError::Kind::Io);
  set_file_fault_hook(nullptr);
  const auto entries = must(list_folder(config()));
  for (const Path& entry : entries)
    EXPECT_THAT(must(read_file(entry)), Not(HasSubstr("gho_secret_x"))) << entry;
}

}  // namespace
}  // namespace quilvane::accounts
