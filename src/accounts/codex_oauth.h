// ChatGPT accounts for Codex: the store `codex_oauth_auth.json`, the device-code sign-in, the access tokens
// the proxy sends, and keeping the Codex CLI's own `auth.json` in step with a managed account.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accounts/oauth_common.h"
#include "accounts/oauth_tokens.h"
#include "base/app_switch_locks.h"
#include "base/async_shared_mutex.h"
#include "base/left_undone.h"
#include "base/told_kinds.h"
#include "live/codex/codex_managed_auth.h"

namespace quilvane::accounts {

struct CodexOAuthError {
  enum class Kind {
    AuthorizationPending,
    AccessDenied,
    ExpiredToken,
    TokenFetchFailed,
    DuplicateAccount,
    RefreshTokenInvalid,
    Network,
    Parse,
    Io,
    AccountNotFound,
  };
  Kind kind;
  std::string detail;
  /// What the window is told of it where the kind says less: no way to the host, no answer in time.
  std::optional<Told> told;

  std::string text() const;
};

template <class T = void>
using CodexResult = Result<T, CodexOAuthError>;

struct CodexAccountData {
  std::string account_id;
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::string> email;
  std::string refresh_token;
  std::int64_t authenticated_at = 0;
  std::optional<std::string> id_token;
  std::int64_t token_updated_at_ms = 0;
  /// The refresh token the last refresh spent: a Codex CLI login that still holds it was cut before it
  /// took the renewed one.
  std::optional<std::string> spent_refresh_token;

  using Self = CodexAccountData;
  static constexpr auto fields =
      record("CodexAccountData", required("account_id", &Self::account_id),
             defaulted("chatgpt_account_id", &Self::chatgpt_account_id).omit_none(),
             defaulted("email", &Self::email).omit_none(), required("refresh_token", &Self::refresh_token),
             required("authenticated_at", &Self::authenticated_at),
             defaulted("id_token", &Self::id_token).omit_none(),
             defaulted("token_updated_at_ms", &Self::token_updated_at_ms),
             defaulted("spent_refresh_token", &Self::spent_refresh_token).omit_none());
};

struct CodexAccessToken {
  std::string access_token;
  std::int64_t expires_at_ms = 0;
  std::int64_t obtained_at_ms = 0;
};

struct CodexPendingLogin {
  std::string user_code;
  std::int64_t expires_at_ms = 0;
  std::optional<std::string> target_account_id;
  std::optional<std::uint64_t> reauth_generation;
};

struct CodexOAuthStatus {
  std::vector<GitHubAccountSummary> accounts;
  std::optional<std::string> default_account_id;
  std::optional<std::string> username;
  bool authenticated = false;
};

enum class CodexTokenUpdate {
  Unchanged,
  TimeRecorded,
  Updated,
  OlderThanStored,
  OrderUnknown,
  AccountMissing
};

bool codex_token_expiring(const CodexAccessToken& token);
/// Now plus `expires_in` seconds (an hour without), held at the limit.
std::int64_t codex_token_expires_at_ms(std::optional<std::uint64_t> expires_in);
GitHubAccountSummary to_codex_account_summary(const CodexAccountData& account);

class CodexOAuthManager {
 public:
  /// Never fails: a missing or unreadable store gives an empty manager.
  static std::unique_ptr<CodexOAuthManager> load(const Path& config_dir);
  /// At the start: a Codex CLI login left with the refresh token a cut refresh spent takes the account's
  /// renewed tokens, every other member of the file kept. A login holding any other token is left alone.
  void settle_cut_refreshes();

  std::optional<std::string> default_account_id() const;
  CodexOAuthStatus status() const;
  const std::map<std::string, CodexAccountData>& accounts() const { return accounts_; }

  Task<CodexResult<>> save();

  // Sign-in.
  Task<CodexResult<DeviceCodeAnswer>> start_device_login(std::optional<std::string> target_account_id);
  /// `AuthorizationPending` while the user has not approved. Takes the `codex` switch lock to store.
  Task<CodexResult<GitHubAccountSummary>> poll_device_login(std::string device_code, AppSwitchLocks& locks);
  bool cancel_login(const std::string& device_code) { return pending_logins_.erase(device_code) > 0; }

  // Tokens.
  /// A renewed sign-in that cannot be written into the Codex CLI's login is named to `undone`.
  Task<CodexResult<std::string>> get_valid_access_token(std::string account_id, LeftUndone& undone);
  CodexResult<std::string> chatgpt_account_id(const std::string& account_id) const;
  CodexResult<> require_account_identity(const std::string& account_id) const;
  /// The managed Codex CLI login of the account, refused when it belongs to another workspace.
  Task<CodexResult<std::optional<CodexManagedLiveCredentials>>> check_workspace_matches_disk(
      const std::string& account_id);
  /// The pre-change sync: imports the live login; the live refresh token, or nothing without one.
  Task<CodexResult<std::optional<std::string>>> check_live_auth_unchanged(std::string account_id);
  /// Refreshes for a caller that already holds the operation gate and the account's lock.
  Task<CodexResult<std::string>> sync_codex_live_auth_tokens(std::string account_id, LeftUndone& undone);
  Task<CodexResult<CodexTokenUpdate>> update_account_tokens(std::string account_id, std::string refresh_token,
                                                            std::optional<std::string> id_token,
                                                            std::optional<std::int64_t> token_time,
                                                            bool force);

  // Account changes.
  Task<CodexResult<>> set_default_account(std::string account_id);
  /// The caller holds the `codex` switch lock.
  Task<CodexResult<>> remove_account(std::string account_id);
  /// The caller holds the `codex` switch lock.
  Task<CodexResult<>> clear_accounts();

  AsyncSharedMutex& operation_gate() { return operation_gate_; }
  std::shared_ptr<AsyncMutex> account_lock(const std::string& account_id) {
    return account_locks_.of(account_id);
  }

 private:
  explicit CodexOAuthManager(Path path) : store_(std::move(path), "CodexOAuth") {}

  Task<CodexResult<>> write_store(std::map<std::string, CodexAccountData> accounts,
                                  std::optional<std::string> default_id);
  Task<CodexResult<OAuthTokenResponse>> refresh_tokens(std::string refresh_token);
  Task<CodexResult<GitHubAccountSummary>> store_login(OAuthTokenResponse tokens,
                                                      std::string chatgpt_account_id,
                                                      std::optional<std::string> email,
                                                      std::int64_t obtained_at_ms, CodexPendingLogin pending,
                                                      std::string device_code);

  StoreFile store_;
  std::map<std::string, CodexAccountData> accounts_;
  std::optional<std::string> default_account_id_;
  std::map<std::string, CodexAccessToken> access_tokens_;
  AccountLocks account_locks_;
  AsyncSharedMutex operation_gate_;
  std::map<std::string, CodexPendingLogin> pending_logins_;
  std::map<std::string, std::uint64_t> reauth_generations_;
  AsyncMutex save_lock_;
  std::uint64_t login_epoch_ = 0;
  std::uint64_t reauth_sequence_ = 0;
};

/// The managed state of the ChatGPT commands; the manager guards itself.
struct CodexOAuthState {
  static constexpr std::string_view kStateKey = "codexState";

  std::unique_ptr<CodexOAuthManager> manager;
};

}  // namespace quilvane::accounts
