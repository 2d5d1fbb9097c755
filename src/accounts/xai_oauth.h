// xAI accounts: OpenID discovery on the xAI auth host, the device-code sign-in, the store
// `xai_oauth_auth.json` and the access tokens the proxy sends; a rejected refresh marks the account for a
// new sign-in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accounts/oauth_common.h"
#include "accounts/oauth_tokens.h"
#include "base/async_mutex.h"
#include "base/told_kinds.h"

namespace quilvane::accounts {

struct XaiOAuthError {
  enum class Kind {
    AuthorizationPending,
    AccessDenied,
    ExpiredToken,
    TokenFetchFailed,
    RefreshTokenInvalid,
    ReauthRequired,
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
using XaiResult = Result<T, XaiOAuthError>;

struct XaiAccountData {
  std::string account_id;
  std::optional<std::string> login;
  std::string refresh_token;
  std::int64_t authenticated_at = 0;
  bool requires_reauth = false;

  using Self = XaiAccountData;
  static constexpr auto fields =
      record("XaiAccountData", required("account_id", &Self::account_id),
             defaulted("login", &Self::login).omit_none(), required("refresh_token", &Self::refresh_token),
             required("authenticated_at", &Self::authenticated_at),
             defaulted("requires_reauth", &Self::requires_reauth));
};

using XaiAccounts = std::map<std::string, XaiAccountData>;

struct XaiOAuthEndpoints {
  std::string token_endpoint;
  std::string device_authorization_endpoint;
};

struct XaiCachedToken {
  std::string access_token;
  std::int64_t expires_at_ms = 0;
};

struct XaiPendingLogin {
  std::string token_endpoint;
  std::int64_t expires_at_ms = 0;
  std::uint64_t interval_secs = 0;
  std::int64_t next_poll_at_ms = 0;
};

struct XaiOAuthStatus {
  std::vector<GitHubAccountSummary> accounts;
  std::optional<std::string> default_account_id;
  std::optional<std::string> username;
  bool authenticated = false;
};

struct XaiAccountIdentity {
  std::string account_id;
  std::optional<std::string> login;
};

// The rules of the xAI answers, pure apart from the clock.
XaiResult<> validate_xai_endpoint(std::string_view url);
std::optional<std::string> extract_oauth_error_code(const Json& value);
std::string format_oauth_http_error(unsigned status, const Json& value);
std::int64_t xai_token_expiry_ms(std::optional<std::int64_t> expires_in);
std::optional<XaiAccountIdentity> derive_xai_account_identity(const OAuthTokenResponse& tokens);
/// At most 65,536 bytes, refused as soon as byte 65,537 arrives or a longer length is announced.
Task<XaiResult<Json>> read_oauth_json_body(net::HttpResponse& response);

bool is_xai_account_usable(const XaiAccounts& accounts, const std::string& account_id);
std::optional<std::string> pick_fallback_xai_account(const XaiAccounts& accounts);
GitHubAccountSummary to_xai_account_summary(const XaiAccountData& account);

class XaiOAuthManager {
 public:
  /// Never fails: a missing or unreadable store gives an empty manager.
  static std::unique_ptr<XaiOAuthManager> load(const Path& config_dir);

  std::optional<std::string> resolve_account_id() const;
  XaiOAuthStatus status() const;
  const XaiAccounts& accounts() const { return accounts_; }

  Task<XaiResult<XaiOAuthEndpoints>> discover_endpoints();
  Task<XaiResult<DeviceCodeAnswer>> start_device_login();
  /// `AuthorizationPending` while the user has not approved, or before the next poll is due.
  Task<XaiResult<GitHubAccountSummary>> poll_device_login(std::string device_code);

  std::optional<std::string> cached_access_token(const std::string& account_id) const;
  Task<XaiResult<std::string>> get_valid_access_token(std::string account_id);

  Task<XaiResult<>> set_default_account(std::string account_id);
  Task<XaiResult<>> remove_account(std::string account_id);
  Task<XaiResult<>> clear_accounts();

 private:
  explicit XaiOAuthManager(Path path) : store_(std::move(path), "XaiOAuth") {}

  /// Writes the store, then installs it in memory. The caller holds the store lock.
  Task<XaiResult<>> save_store(XaiAccounts accounts, std::optional<std::string> default_id);
  Task<XaiResult<GitHubAccountSummary>> store_login(XaiAccountIdentity identity, std::string refresh_token,
                                                    std::string access_token, std::int64_t expires_at_ms,
                                                    std::optional<std::string> device_code);

  StoreFile store_;
  XaiAccounts accounts_;
  std::optional<std::string> default_account_id_;
  std::map<std::string, XaiCachedToken> access_tokens_;
  AccountLocks refresh_locks_;
  std::map<std::string, XaiPendingLogin> pending_logins_;
  std::optional<XaiOAuthEndpoints> discovery_cache_;
  AsyncMutex store_lock_;
};

/// The managed state of the xAI commands: writers (sign-in, removal, default, log-out) run one at a time.
struct XaiOAuthState {
  static constexpr std::string_view kStateKey = "xaiState";

  std::unique_ptr<XaiOAuthManager> manager;
  AsyncMutex writer;
};

}  // namespace quilvane::accounts
