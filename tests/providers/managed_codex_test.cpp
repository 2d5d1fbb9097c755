// Codex providers signed in with a ChatGPT account: the first one added, switches to and from one, and edits
// of the current one, with and without the proxy's takeover, each with its writes made to fail.
#include <atomic>

#include "base/encoding.h"
#include "base/left_undone.h"
#include "live/codex/codex_live_snapshot.h"
#include "live/codex/codex_managed_auth.h"
#include "provider_fixture.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "support/one_codex_account.h"

namespace quilvane::test {
namespace {

/// What the steps under test go on without, where a test does not look at it.
LeftUndone undone;

constexpr std::string_view kRelayConfig =
    "model_provider = \"relay\"\n[model_providers.relay]\nname = \"relay\"\nbase_url = "
    "\"https://{}.example/v1\"\nwire_api = \"responses\"\n";

std::string relay_config(std::string_view host) { return fmt::format(fmt::runtime(kRelayConfig), host); }

/// The proxy's side of a takeover of Codex: the backup is a row of the real store, and either step can be
/// made to fail.
class CodexTakeover final : public TakeoverControl {
 public:
  // Keeps a reference, so the database must outlive this object.
  explicit CodexTakeover(Database& db) : db_(db) {}
  bool is_taken_over(Files&, AppType) override { return taken_over; }
  // Only notes the id, which shows that the service handed the switch to the proxy instead of
  // writing the files itself.
  Result<> perform_hot_switch(Files&, AppType, std::string_view id, LeftUndone&) override {
    hot_switched = id;
    return {};
  }
  // Fails outright, so a path that came to depend on this call would show up as an error in the
  // test.
  Result<bool> sync_taken_over_live(Files&, AppType, const Provider&, LeftUndone&) override {
    return fail_message("not used");
  }
  bool live_has_placeholder(Files&, AppType) override { return placeholder; }
  Result<> update_live_backup(Files&, AppType, const Provider& provider, std::optional<std::string> leaving,
                              LeftUndone&) override {
    // Noted before the failure check, so the account is known even when the backup is refused.
    leaving_account = std::move(leaving);
    if (backup_fails) return fail_message("backup refused");
    return save_live_backup(db_, AppType::Codex, write_json(provider.settings_config));
  }
  void keep_changes_made_meanwhile(Files&, AppType, LeftUndone&) override {}
  Result<FileChange> kept_copy_change(Files&, AppType, const Provider&, LeftUndone&) override {
    return FileChange();
  }
  Result<> lay_over_kept_copy(Files&, AppType, const FileChange&, LeftUndone&) override { return {}; }
  Result<> refresh_takeover_live(Files&, const Provider& provider, LeftUndone&) override {
    // A value here proves the refresh was asked for, whether or not it then failed; an empty one
    // means the proxy was left out.
    refreshed = provider.id;
    if (refresh_fails) return fail_message("proxy away");
    return {};
  }
  Result<> turn_takeover_off(Files&, AppType, LeftUndone&) override {
    // On failure `taken_over` keeps its value, as a proxy that could not be reached would still
    // hold the files.
    if (off_fails) return fail_message("proxy away");
    taken_over = false;
    return {};
  }
  void user_chose(AppType, LeftUndone&) override {}

  // A new object stands for a working takeover with the proxy's placeholder in the files; a test
  // changes just the flags it is about.
  bool taken_over = true;
  bool placeholder = true;
  bool off_fails = false;
  std::optional<std::string> hot_switched;
  bool backup_fails = false;
  bool refresh_fails = false;
  std::optional<std::string> leaving_account;
  std::optional<std::string> refreshed;

 private:
  Database& db_;
};

// Starts each test with a key and a relay config written by hand, as a user would have them before
// any provider is stored, and adds a service that knows one ChatGPT account.
class ManagedCodexTest : public ProviderServiceTest {
 protected:
  ManagedCodexTest() {
    home_.write(".codex/auth.json", R"({"OPENAI_API_KEY":"hand-key"})");
    home_.write(".codex/config.toml", relay_config("hand"));
  }

  // A provider tied to an account: its own `auth` and `config` are empty, and the binding in
  // `meta` names the login to use.
  static Provider bound(std::string_view id, std::string_view account) {
    return must(from_json_text<Provider>(fmt::format(
        R"({{"id":"{}","name":"{}","category":"official","settingsConfig":{{"auth":{{}},"config":""}},
            "meta":{{"authBinding":{{"source":"managed_account","authProvider":"codex_oauth","accountId":"{}"}}}}}})",
        id, id, account)));
  }
  // A provider with a plain key. The TOML text sits inside JSON, so `write_json` quotes and
  // escapes it; the key serves as the host name too.
  static Provider keyed(std::string_view id, std::string_view key) {
    return provider(id, fmt::format(R"({{"auth":{{"OPENAI_API_KEY":"{}"}},"config":{}}})", key,
                                    write_json(Json(relay_config(key)))));
  }

  /// Codex's four files as they are now.
  std::vector<std::string> codex_files() {
    // The order is auth, config, catalog, marker, so index 1 is `config.toml`. A file that is
    // absent reads as "<missing>", which keeps it apart from an empty one.
    const CodexLiveSnapshot now = must(snapshot_codex_live_files(files_));
    std::vector<std::string> texts;
    for (const FileSnapshot* file : {&now.auth, &now.config, &now.catalog, &now.managed_marker})
      texts.push_back(file->content.value_or("<missing>"));
    return texts;
  }
  /// Where Codex finds its key: `auth.json`, or the bearer token of `config.toml`.
  std::string live_text() { return home_.read(".codex/auth.json") + home_.read(".codex/config.toml"); }
  // The marker file exists only while Codex is signed in through a managed account, so its
  // presence is the test for that.
  bool signed_in() { return path_exists(get_codex_managed_oauth_marker_path()); }

  /// Fails the write with this index, or every write from it on.
  static void fail_writes(int index, bool and_after) {
    // The hook lives on after this call and may be copied, so the count is shared through a
    // pointer. Counting starts at 0: with index 1, the first write passes and the second fails,
    // and later ones fail only if `and_after` is set. The hook stays until an empty one replaces
    // it.
    auto writes = std::make_shared<std::atomic<int>>(0);
    set_file_fault_hook([=](const Path&) {
      const int at = (*writes)++;
      return at == index || (and_after && at > index) ? std::make_error_code(std::errc::io_error)
                                                      : std::error_code();
    });
  }

  // Declared before `managed_`, which takes its address: members are built in this order and
  // destroyed in reverse.
  OneAccount accounts_;
  ProviderService managed_{Projection{*db_, projectors_, &accounts_}, settings_store(), locks_, &mcp_};
};

TEST_F(ManagedCodexTest, AFailedFirstAddLeavesNoRowAndTheOldFiles) {
  const std::vector<std::string> before = codex_files();
  // Fails write 0, then write 1 and so on, until the index lies past the last write and the add
  // succeeds. This reaches every write without the test knowing how many there are; the limit
  // stops a loop that would never end.
  for (int failing = 0;; ++failing) {
    ASSERT_LT(failing, 10);
    fail_writes(failing, false);
    const auto added =
        managed_.add_provider(files_, AppType::Codex, bound("chatgpt", "acct-1"), true, undone);
    // Cleared before anything is checked, so that the next steps are not hit by the same fault.
    set_file_fault_hook({});
    if (added) {
      // Success at index 0 would mean that no write went through the hook and nothing was tested.
      ASSERT_GT(failing, 0);
      break;
    }
    SCOPED_TRACE(fmt::format("write {} failed: {}", failing, added.error()));
    // Everything could be put back, so the answer is the write's own error.
    EXPECT_THAT(error_of(added), testing::Not(testing::HasSubstr("回滚同时失败")));
    EXPECT_EQ(must(get_provider_by_id(*db_, "chatgpt", AppType::Codex)), std::nullopt);
    EXPECT_EQ(codex_files(), before);
  }
  EXPECT_EQ(must(get_current_provider_id(*db_, AppType::Codex)), std::optional<std::string>("chatgpt"));
  EXPECT_TRUE(signed_in());
  // The row keeps no tokens; the login holds them.
  EXPECT_EQ(stored_at(AppType::Codex, "chatgpt", {"auth"}), "{}");
}

TEST_F(ManagedCodexTest, AFirstAddWhoseFilesCannotBePutBackSaysSo) {
  // Write 0 passes, then write 1 and all that follow fail, so the files are already changed when
  // the rollback finds that it cannot write either.
  fail_writes(1, true);
  const std::string error =
      error_of(managed_.add_provider(files_, AppType::Codex, bound("chatgpt", "acct-1"), true, undone));
  set_file_fault_hook({});
  // The answer carries both errors: adding the first managed provider failed, and the rollback
  // failed too while restoring Codex's live state. The row is still removed, since that does not
  // depend on the files.
  EXPECT_THAT(error, testing::StartsWith("新增首个托管 Codex provider失败: "));
  EXPECT_THAT(error, testing::HasSubstr("; 回滚同时失败: 恢复 Codex Live 状态失败: "));
  EXPECT_EQ(must(get_provider_by_id(*db_, "chatgpt", AppType::Codex)), std::nullopt);
}

TEST_F(ManagedCodexTest, AnAccountSwitchCutShortIsFinishedAtTheNextStart) {
  // Stores the hand-written setup as the provider `default`, which gives the later switch back
  // something to return to.
  must(managed_.import_default_config(files_, AppType::Codex));
  must(managed_.add_provider(files_, AppType::Codex, bound("chatgpt", "acct-1"), true, undone));
  // What a kill after the account's login was written, before the current marks, leaves behind.
  must(set_setting(*db_, "switch_in_progress_codex", R"({"provider":"chatgpt","local":true})"));
  // This login has no refresh token, so finding `refresh-1` afterwards proves that the start wrote
  // the account's login anew instead of accepting the half-done file.
  home_.write(".codex/auth.json", R"({"tokens":{"access_token":"access-1"}})");

  managed_.finish_interrupted_switches(files_, undone);
  EXPECT_EQ(must(managed_.current_provider_id(files_, AppType::Codex)), "chatgpt");
  EXPECT_THAT(home_.read(".codex/auth.json"), testing::HasSubstr("refresh-1"));
  // The note is cleared once the switch is complete, or the next start would run it again.
  EXPECT_EQ(must(get_setting(*db_, "switch_in_progress_codex")), std::nullopt);
  // Switching back gives the key the user had by hand.
  must(managed_.switch_provider(files_, AppType::Codex, "default", undone));
  // After the switch the key is looked for in `config.toml`, not in `auth.json` where the user had
  // put it.
  EXPECT_THAT(home_.read(".codex/config.toml"), testing::HasSubstr("hand-key"));
}

TEST_F(ManagedCodexTest, AnAccountSwitchPutsEverythingBackOrSaysWhatItCouldNot) {
  must(managed_.import_default_config(files_, AppType::Codex));
  must(managed_.add_provider(files_, AppType::Codex, bound("chatgpt", "acct-1"), true, undone));
  // Kept to repair the files by hand after the rounds in which the rollback is made to fail.
  const CodexLiveSnapshot original = must(snapshot_codex_live_files(files_));
  const std::vector<std::string> before = codex_files();
  // Collects the name of the step that failed in each round.
  std::set<std::string> labels;
  for (int failing = 0;; ++failing) {
    ASSERT_LT(failing, 12);
    fail_writes(failing, false);
    // First only one write fails, so the rollback can work: the files and the current provider
    // must be as before.
    const auto alone = managed_.switch_provider(files_, AppType::Codex, "chatgpt", undone);
    set_file_fault_hook({});
    if (alone) break;
    SCOPED_TRACE(fmt::format("write {} failed: {}", failing, alone.error()));
    EXPECT_THAT(error_of(alone), testing::Not(testing::HasSubstr("回滚同时失败")));
    EXPECT_EQ(codex_files(), before);
    EXPECT_EQ(must(managed_.current_provider_id(files_, AppType::Codex)), "default");

    // The same write fails, and so does everything after it: the rollback too.
    fail_writes(failing, true);
    const std::string both = error_of(managed_.switch_provider(files_, AppType::Codex, "chatgpt", undone));
    set_file_fault_hook({});
    EXPECT_THAT(both, testing::HasSubstr("; 回滚同时失败: "));
    // Cuts the message at its first "failed: ", so an error beginning "写入 Codex Live失败: " leaves
    // "写入 Codex Live".
    labels.insert(both.substr(0, both.find("失败: ")));
    EXPECT_EQ(must(get_current_provider_id(*db_, AppType::Codex)), std::optional<std::string>("default"));
    // The failed rollback may have left some files changed; without this the next round would
    // start from a different state.
    must(restore_codex_live_snapshot(files_, original));
  }
  // The two labels mean writing the live files and updating the local current mark. Seeing both
  // proves that the rounds hit writes in each of these steps.
  EXPECT_EQ(labels, (std::set<std::string>{"写入 Codex Live", "更新本地 current"}));
  EXPECT_TRUE(signed_in());

  // Leaving the account takes its login away; the hand key comes back from the provider it was read into.
  must(managed_.switch_provider(files_, AppType::Codex, "default", undone));
  EXPECT_FALSE(signed_in());
  EXPECT_THAT(live_text(), testing::HasSubstr("hand-key"));
}

TEST_F(ManagedCodexTest, AnEditUnderTakeoverGoesToTheBackupAndLeavesTheAccountsLogin) {
  must(managed_.import_default_config(files_, AppType::Codex));
  must(managed_.add_provider(files_, AppType::Codex, bound("chatgpt", "acct-1"), true, undone));
  must(managed_.switch_provider(files_, AppType::Codex, "chatgpt", undone));
  ASSERT_TRUE(signed_in());
  // The service keeps this pointer, so the object has to live as long as the service is used in
  // the test.
  CodexTakeover takeover(*db_);
  managed_.set_takeover(&takeover);
  // A recognisable backup text, so any overwrite that was not undone is seen at once.
  must(save_live_backup(*db_, AppType::Codex, R"({"auth":{"OPENAI_API_KEY":"before-takeover"}})"));
  const std::vector<std::string> files = codex_files();
  const Json stored_before = stored(AppType::Codex, "chatgpt").settings_config;
  const auto backup = [&] { return must(get_live_backup(*db_, AppType::Codex)).value().original_config; };

  struct Case {
    bool backup_fails, refresh_fails;
    std::string error;
  };
  // Each step fails once while the other is allowed to work. Whichever fails, the backup, the four
  // files and the stored row must all be as they were.
  for (const Case& failing : {Case{true, false, "更新 Live 备份失败: backup refused"},
                              Case{false, true, "同步 Codex Live 配置失败: proxy away"}}) {
    takeover.backup_fails = failing.backup_fails;
    takeover.refresh_fails = failing.refresh_fails;
    EXPECT_EQ(error_of(managed_.update_provider(files_, AppType::Codex, std::nullopt,
                                                keyed("chatgpt", "typed"), undone)),
              failing.error);
    EXPECT_EQ(backup(), R"({"auth":{"OPENAI_API_KEY":"before-takeover"}})");
    EXPECT_EQ(codex_files(), files);
    EXPECT_EQ(stored(AppType::Codex, "chatgpt").settings_config, stored_before);
  }

  // The proxy's files cannot be put back either: the answer says both.
  takeover.backup_fails = false;
  takeover.refresh_fails = true;
  // The proxy's refusal comes from the flag, while this hook blocks the file writes needed to undo
  // the edit. The backup is a database row, so it can still be restored.
  fail_writes(0, true);
  const std::string both = error_of(
      managed_.update_provider(files_, AppType::Codex, std::nullopt, keyed("chatgpt", "typed"), undone));
  set_file_fault_hook({});
  EXPECT_THAT(both,
              testing::StartsWith("更新接管中的 Codex provider失败: 同步 Codex Live 配置失败: proxy away; "
                                  "回滚同时失败: 恢复 Codex Live 状态失败: "));
  EXPECT_EQ(backup(), R"({"auth":{"OPENAI_API_KEY":"before-takeover"}})");

  takeover.refresh_fails = false;
  EXPECT_TRUE(must(
      managed_.update_provider(files_, AppType::Codex, std::nullopt, keyed("chatgpt", "typed"), undone)));
  // The account the provider was bound to is passed along, so the backup step knows which login is
  // being left.
  EXPECT_EQ(takeover.leaving_account, "acct-1");
  EXPECT_EQ(takeover.refreshed, "chatgpt");
  EXPECT_THAT(backup(), testing::HasSubstr("typed"));
  EXPECT_EQ(stored_at(AppType::Codex, "chatgpt", {"auth", "OPENAI_API_KEY"}), "typed");
  // The account's login is gone; the proxy owns what else the files hold.
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(home_.read(".codex/auth.json"), "<missing>");
  // Index 1 is `config.toml`: the edit leaves it untouched, because the proxy's settings are in
  // it.
  EXPECT_EQ(home_.read(".codex/config.toml"), files[1]);
}

TEST_F(ManagedCodexTest, ALeftOverBackupWithoutTheProxysKeyIsUpdatedAndTheFilesWritten) {
  must(managed_.import_default_config(files_, AppType::Codex));
  must(managed_.add_provider(files_, AppType::Codex, bound("chatgpt", "acct-1"), true, undone));
  must(managed_.switch_provider(files_, AppType::Codex, "chatgpt", undone));
  CodexTakeover takeover(*db_);
  // A backup row exists, but the live files lack the proxy's placeholder, so they are not really
  // in the proxy's hands.
  takeover.placeholder = false;
  managed_.set_takeover(&takeover);
  must(save_live_backup(*db_, AppType::Codex, "{}"));
  EXPECT_TRUE(must(
      managed_.update_provider(files_, AppType::Codex, std::nullopt, keyed("chatgpt", "typed"), undone)));
  // No refresh was asked for; the service updated the backup and wrote the new key to the files
  // itself.
  EXPECT_EQ(takeover.refreshed, std::nullopt);
  EXPECT_THAT(must(get_live_backup(*db_, AppType::Codex)).value().original_config,
              testing::HasSubstr("typed"));
  EXPECT_THAT(live_text(), testing::HasSubstr("typed"));
  EXPECT_FALSE(signed_in());
}

}  // namespace
}  // namespace quilvane::test

namespace quilvane::test {
namespace {

TEST_F(ManagedCodexTest, ASwitchToDorarsPublicApiTurnsTheTakeoverOffAndWritesTheFilesItself) {
  // The id is part of the key, so a key found in the live files tells which provider wrote it.
  const auto at = [](std::string_view id, std::string_view base_url) {
    return ProviderServiceTest::provider(
        id, fmt::format(R"({{"auth":{{"OPENAI_API_KEY":"key-{}"}},"config":{}}})", id,
                        write_json(Json(fmt::format("model_provider = \"d\"\n[model_providers.d]\nname = "
                                                    "\"d\"\nbase_url = \"{}\"\n",
                                                    base_url)))));
  };
  // Direct means `https`, the bare host or its `www` form, and the path `/v1` with or without a
  // final slash. A query, a longer path, plain `http` or another subdomain each lead to a hot
  // switch through the proxy.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"bare", "https://dorar.ai/v1", true},       {"www", "https://www.dorar.ai/v1/", true},
      {"query", "https://dorar.ai/v1?x=1", false}, {"chat", "https://dorar.ai/v1/chat", false},
      {"plain", "http://dorar.ai/v1", false},      {"below", "https://api.dorar.ai/v1", false},
  };
  for (const auto& [id, base_url, direct] : cases) {
    must(save_provider(*db_, AppType::Codex, at(id, base_url)));
    // A new object for each case, because a direct one turns its takeover off and the next has to
    // begin with it on.
    CodexTakeover takeover(*db_);
    managed_.set_takeover(&takeover);
    must(managed_.switch_provider(files_, AppType::Codex, id, undone));
    // The two outcomes exclude each other: either the takeover ends and no hot switch is made, or
    // it stays and the proxy is given the id.
    EXPECT_EQ(takeover.taken_over, !direct) << base_url;
    EXPECT_EQ(takeover.hot_switched, direct ? std::nullopt : std::optional<std::string>(id)) << base_url;
    if (direct) EXPECT_THAT(live_text(), testing::HasSubstr("key-" + id)) << base_url;
  }
  CodexTakeover refusing(*db_);
  // `bare` was saved in the loop and is reached directly, so the takeover must go first; when that
  // fails, the switch fails with the proxy's reason at the end of the message.
  refusing.off_fails = true;
  managed_.set_takeover(&refusing);
  EXPECT_EQ(error_of(managed_.switch_provider(files_, AppType::Codex, "bare", undone)),
            "Failed to disable Codex local takeover for a provider it reaches directly: proxy away");
}

}  // namespace
}  // namespace quilvane::test
