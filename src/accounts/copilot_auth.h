// GitHub Copilot accounts: the store `copilot_auth.json`, the device-flow sign-in on github.com or a GitHub
// Enterprise Server, and the Copilot API token, endpoint, usage and model list of each account.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accounts/oauth_common.h"
#include "base/async_mutex.h"
#include "base/told_kinds.h"

namespace quilvane::accounts {

inline constexpr std::string_view kCopilotUserAgent = "GitHubCopilotChat/0.38.2";
inline constexpr std::string_view kCopilotEditorVersion = "vscode/1.110.1";
inline constexpr std::string_view kCopilotEditorPluginVersion = "copilot-chat/0.38.2";
inline constexpr std::string_view kCopilotApiVersion = "2025-10-01";
inline constexpr std::string_view kCopilotIntegrationId = "vscode-chat";

struct CopilotAuthError {
  enum class Kind {
    AuthorizationPending,
    AccessDenied,
    ExpiredToken,
    InvalidGitHubToken,
    CopilotTokenFailed,
    Network,
    Parse,
    Io,
    NotSubscribed,
    AccountNotFound,
    InvalidGitHubDomain,
  };
  Kind kind;
  std::string detail;
  /// What the window is told of it where the kind says less: no way to the host, no answer in time.
  std::optional<Told> told;

  std::string text() const;
};

template <class T = void>
using CopilotResult = Result<T, CopilotAuthError>;

struct GitHubUser {
  std::string login;
  std::uint64_t id = 0;
  std::optional<std::string> avatar_url;

  using Self = GitHubUser;
  static constexpr auto fields = record("GitHubUser", required("login", &Self::login),
                                        required("id", &Self::id), optional("avatar_url", &Self::avatar_url));
};

struct GitHubAccountData {
  std::string github_token;
  GitHubUser user;
  std::int64_t authenticated_at = 0;
  std::optional<std::string> github_domain;  ///< Filled with the public domain when the file has none.

  using Self = GitHubAccountData;
  static constexpr auto fields =
      record("GitHubAccountData", required("github_token", &Self::github_token),
             required("user", &Self::user), required("authenticated_at", &Self::authenticated_at),
             defaulted("github_domain", &Self::github_domain).omit_none());
};

struct CopilotAuthStatus {
  std::vector<GitHubAccountSummary> accounts;
  std::optional<std::string> default_account_id;
  std::optional<std::string> migration_error;
  bool authenticated = false;
  std::optional<std::string> username;
  std::optional<std::int64_t> expires_at;

  using Self = CopilotAuthStatus;
  static constexpr auto fields = record(
      "CopilotAuthStatus", required("accounts", &Self::accounts),
      optional("default_account_id", &Self::default_account_id),
      optional("migration_error", &Self::migration_error), required("authenticated", &Self::authenticated),
      optional("username", &Self::username), optional("expires_at", &Self::expires_at));
};

struct CopilotToken {
  std::string token;
  std::int64_t expires_at = 0;  ///< Unix seconds.
};

struct QuotaDetail {
  std::int64_t entitlement = 0;
  std::int64_t remaining = 0;
  double percent_remaining = 0;
  bool unlimited = false;

  using Self = QuotaDetail;
  static constexpr auto fields = record(
      "QuotaDetail", required("entitlement", &Self::entitlement), required("remaining", &Self::remaining),
      required("percent_remaining", &Self::percent_remaining), required("unlimited", &Self::unlimited));
};

struct QuotaSnapshots {
  QuotaDetail chat;
  QuotaDetail completions;
  QuotaDetail premium_interactions;

  using Self = QuotaSnapshots;
  static constexpr auto fields =
      record("QuotaSnapshots", required("chat", &Self::chat), required("completions", &Self::completions),
             required("premium_interactions", &Self::premium_interactions));
};

struct CopilotEndpoints {
  std::string api;
  std::optional<std::string> telemetry;

  using Self = CopilotEndpoints;
  static constexpr auto fields =
      record("CopilotEndpoints", required("api", &Self::api), defaulted("telemetry", &Self::telemetry));
};

struct CopilotUsageResponse {
  std::string copilot_plan;
  std::string quota_reset_date;
  QuotaSnapshots quota_snapshots;
  std::optional<CopilotEndpoints> endpoints;

  using Self = CopilotUsageResponse;
  static constexpr auto fields =
      record("CopilotUsageResponse", required("copilot_plan", &Self::copilot_plan),
             required("quota_reset_date", &Self::quota_reset_date),
             required("quota_snapshots", &Self::quota_snapshots), defaulted("endpoints", &Self::endpoints));
};

struct CopilotModel {
  std::string id;
  std::string name;
  std::string vendor;
  bool model_picker_enabled = false;

  using Self = CopilotModel;
  static constexpr auto fields = record("CopilotModelsResponseItem", required("id", &Self::id),
                                        required("name", &Self::name), required("vendor", &Self::vendor),
                                        required("model_picker_enabled", &Self::model_picker_enabled));
};

/// Lower-case host (and port) of what a user typed as a GitHub domain.
CopilotResult<std::string> normalize_github_domain(std::string_view input);
std::string github_api_base_url(std::string_view domain);
std::string default_copilot_api_base_url(std::string_view domain);
std::string github_account_key(std::string_view domain, std::uint64_t user_id);
std::string public_github_domain();

class CopilotAuthManager {
 public:
  /// Never fails: a missing or unreadable store gives an empty manager.
  static std::unique_ptr<CopilotAuthManager> load(const Path& config_dir);

  std::optional<std::string> default_account_id() const;
  std::vector<GitHubAccountSummary> list_accounts() const;
  bool has_accounts() const { return !accounts_.empty(); }
  std::string account_github_domain(const std::string& account_id) const;

  Task<CopilotResult<GitHubAccountSummary>> add_account(std::string github_token, GitHubUser user,
                                                        std::string domain);
  Task<CopilotResult<>> remove_account(std::string account_id);
  Task<CopilotResult<>> set_default_account(std::string account_id);
  Task<CopilotResult<>> clear_all();
  Task<CopilotAuthStatus> get_status();
  Task<CopilotResult<>> migrate_legacy();

  // Sign-in.
  Task<CopilotResult<DeviceCodeAnswer>> start_device_flow(std::optional<std::string> domain);
  /// `AuthorizationPending` while the user has not approved.
  Task<CopilotResult<GitHubAccountSummary>> poll_for_account(std::string device_code,
                                                             std::optional<std::string> domain);

  // Tokens and endpoints.
  Task<CopilotResult<>> exchange_copilot_token(std::string github_token, std::string account_id,
                                               std::string domain);
  Task<CopilotResult<std::string>> get_valid_token_for_account(std::string account_id);
  Task<CopilotResult<std::string>> get_valid_token();
  Task<std::string> get_api_endpoint_for_account(std::string account_id);
  Task<std::string> get_api_endpoint();

  // Usage and models.
  Task<CopilotResult<CopilotUsageResponse>> fetch_usage_for_account(std::string account_id);
  Task<CopilotResult<CopilotUsageResponse>> fetch_usage();
  Task<CopilotResult<std::vector<CopilotModel>>> fetch_models_for_account(std::string account_id);
  Task<CopilotResult<std::vector<CopilotModel>>> fetch_models();
  Task<CopilotResult<std::optional<std::string>>> find_model(std::string account_id, std::string model_id);

 private:
  explicit CopilotAuthManager(Path path) : store_(std::move(path), "CopilotAuth") {}

  Task<CopilotResult<>> save();
  Task<CopilotResult<GitHubUser>> fetch_github_user(std::string github_token, std::string domain);
  Task<CopilotResult<std::string>> discover_api_endpoint(const std::string& account_id);

  StoreFile store_;
  std::map<std::string, GitHubAccountData> accounts_;
  std::optional<std::string> default_account_id_;
  AccountLocks token_refresh_locks_;
  std::map<std::string, CopilotToken> copilot_tokens_;
  std::map<std::string, std::vector<CopilotModel>> models_cache_;
  std::map<std::string, std::string> api_endpoints_;
  AccountLocks endpoint_fetch_locks_;
  std::optional<std::string> legacy_github_token_;
  std::optional<std::string> migration_error_;
  /// Saves and the log-out's removal of the store run one at a time, each writing what is current then.
  AsyncMutex store_lock_;
};

/// The managed state of the Copilot commands: writers (sign-in, removal, default, log-out) run one at a time.
struct CopilotAuthState {
  static constexpr std::string_view kStateKey = "copilotState";

  std::unique_ptr<CopilotAuthManager> manager;
  AsyncMutex writer;
};

}  // namespace quilvane::accounts
