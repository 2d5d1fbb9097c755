// The authentication centre: sign-in, listing, default, removal and log-out for every kind of account.
#include <fmt/ranges.h>

#include "accounts/codex_oauth.h"
#include "accounts/copilot_auth.h"
#include "accounts/xai_oauth.h"
#include "base/app_switch_locks.h"
#include "base/left_undone.h"
#include "base/told.h"
#include "base/told_kinds.h"
#include "commands/command_groups.h"
#include "store/provider_store.h"

namespace quilvane {

namespace {

using namespace accounts;

enum class AuthProvider { Copilot, Codex, Xai };

constexpr std::string_view kCopilotId = "github_copilot";
constexpr std::string_view kCodexId = "codex_oauth";
constexpr std::string_view kXaiId = "xai_oauth";

Result<AuthProvider> parse_auth_provider(std::string_view text) {
  if (text == kCopilotId) return AuthProvider::Copilot;
  if (text == kCodexId) return AuthProvider::Codex;
  if (text == kXaiId) return AuthProvider::Xai;
  return fail_told(Told::AuthProviderUnsupported, {text}, "Unsupported auth provider: {}", text);
}

struct ManagedAuthDeviceCode {
  std::string provider;
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;

  using Self = ManagedAuthDeviceCode;
  static constexpr auto fields =
      record("ManagedAuthDeviceCode", required("provider", &Self::provider),
             required("device_code", &Self::device_code), required("user_code", &Self::user_code),
             required("verification_uri", &Self::verification_uri), required("expires_in", &Self::expires_in),
             required("interval", &Self::interval));
};

struct ManagedAuthAccount {
  std::string id;
  std::string provider;
  std::string login;
  std::optional<std::string> avatar_url;
  std::int64_t authenticated_at = 0;
  bool is_default = false;
  std::string github_domain;
  bool reauth_required = false;
  bool requires_reauth = false;

  using Self = ManagedAuthAccount;
  static constexpr auto fields = record(
      "ManagedAuthAccount", required("id", &Self::id), required("provider", &Self::provider),
      required("login", &Self::login), optional("avatar_url", &Self::avatar_url),
      required("authenticated_at", &Self::authenticated_at), required("is_default", &Self::is_default),
      required("github_domain", &Self::github_domain), required("reauth_required", &Self::reauth_required),
      required("requires_reauth", &Self::requires_reauth));
};

struct ManagedAuthStatus {
  std::string provider;
  bool authenticated = false;
  std::optional<std::string> default_account_id;
  std::optional<std::string> migration_error;
  std::vector<ManagedAuthAccount> accounts;

  using Self = ManagedAuthStatus;
  static constexpr auto fields =
      record("ManagedAuthStatus", required("provider", &Self::provider),
             required("authenticated", &Self::authenticated),
             optional("default_account_id", &Self::default_account_id),
             optional("migration_error", &Self::migration_error), required("accounts", &Self::accounts));
};

ManagedAuthDeviceCode device_code_record(std::string_view provider, DeviceCodeAnswer answer) {
  return ManagedAuthDeviceCode{std::string(provider),       std::move(answer.device_code),
                               std::move(answer.user_code), std::move(answer.verification_uri),
                               answer.expires_in,           answer.interval};
}

ManagedAuthAccount account_entry(std::string_view provider, GitHubAccountSummary summary,
                                 const std::optional<std::string>& default_id) {
  const bool xai = provider == kXaiId;
  const bool is_default = default_id && *default_id == summary.id;
  return ManagedAuthAccount{std::move(summary.id),
                            std::string(provider),
                            std::move(summary.login),
                            std::move(summary.avatar_url),
                            summary.authenticated_at,
                            is_default,
                            std::move(summary.github_domain),
                            !xai && summary.reauth_required,
                            xai && summary.reauth_required};
}

Task<Result<ManagedAuthDeviceCode>> auth_start_login(CopilotAuthState& copilot, CodexOAuthState& codex,
                                                     XaiOAuthState& xai, std::string provider,
                                                     std::optional<std::string> github_domain,
                                                     std::optional<std::string> target_account_id) {
  const AuthProvider kind = CO_TRY(parse_auth_provider(provider));
  if (kind != AuthProvider::Codex && target_account_id) {
    co_return fail_told(Told::ReauthUnsupported, {provider},
                        "Targeted re-authentication is only supported for Codex OAuth");
  }
  switch (kind) {
    case AuthProvider::Copilot: {
      auto answer = co_await copilot.manager->start_device_flow(std::move(github_domain));
      if (!answer) co_return fail(told_error(answer.error()));
      co_return device_code_record(kCopilotId, std::move(*answer));
    }
    case AuthProvider::Codex: {
      auto answer = co_await codex.manager->start_device_login(std::move(target_account_id));
      if (!answer) co_return fail(told_error(answer.error()));
      co_return device_code_record(kCodexId, std::move(*answer));
    }
    case AuthProvider::Xai: {
      auto answer = co_await xai.manager->start_device_login();
      if (!answer) co_return fail(told_error(answer.error()));
      co_return device_code_record(kXaiId, std::move(*answer));
    }
  }
  co_return fail(AppError::message("unreachable"));
}

Task<Result<std::optional<ManagedAuthAccount>>> auth_poll_for_account(
    CopilotAuthState& copilot, CodexOAuthState& codex, XaiOAuthState& xai, AppSwitchLocks& switch_locks,
    std::string provider, std::string device_code, std::optional<std::string> github_domain) {
  using Answer = std::optional<ManagedAuthAccount>;
  const auto kind = CO_TRY(parse_auth_provider(provider));
  switch (kind) {
    case AuthProvider::Copilot: {
      const auto held = co_await copilot.writer.lock();
      auto summary =
          co_await copilot.manager->poll_for_account(std::move(device_code), std::move(github_domain));
      if (!summary) {
        if (summary.error().kind == CopilotAuthError::Kind::AuthorizationPending) co_return Answer();
        co_return fail(told_error(summary.error()));
      }
      const auto status = co_await copilot.manager->get_status();
      co_return account_entry(kCopilotId, std::move(*summary), status.default_account_id);
    }
    case AuthProvider::Codex: {
      auto summary = co_await codex.manager->poll_device_login(std::move(device_code), switch_locks);
      if (!summary) {
        if (summary.error().kind == CodexOAuthError::Kind::AuthorizationPending) co_return Answer();
        co_return fail(told_error(summary.error()));
      }
      co_return account_entry(kCodexId, std::move(*summary), codex.manager->default_account_id());
    }
    case AuthProvider::Xai: {
      const auto held = co_await xai.writer.lock();
      auto summary = co_await xai.manager->poll_device_login(std::move(device_code));
      if (!summary) {
        if (summary.error().kind == XaiOAuthError::Kind::AuthorizationPending) co_return Answer();
        co_return fail(told_error(summary.error()));
      }
      co_return account_entry(kXaiId, std::move(*summary), xai.manager->resolve_account_id());
    }
  }
  co_return Answer();
}

Task<Result<bool>> auth_cancel_login(CodexOAuthState& codex, std::string provider, std::string device_code) {
  const auto kind = CO_TRY(parse_auth_provider(provider));
  if (kind != AuthProvider::Codex) {
    co_return fail_told(Told::SignInCancelUnsupported, {provider},
                        "Login cancellation is only supported for Codex OAuth");
  }
  co_return codex.manager->cancel_login(device_code);
}

Task<Result<ManagedAuthStatus>> auth_get_status(CopilotAuthState& copilot, CodexOAuthState& codex,
                                                XaiOAuthState& xai, std::string provider) {
  const auto kind = CO_TRY(parse_auth_provider(provider));
  ManagedAuthStatus answer;
  const auto fill = [&](std::string_view id, std::vector<GitHubAccountSummary> summaries, bool authenticated,
                        std::optional<std::string> default_id) {
    answer.provider = std::string(id);
    answer.authenticated = authenticated;
    for (auto& summary : summaries)
      answer.accounts.push_back(account_entry(id, std::move(summary), default_id));
    answer.default_account_id = std::move(default_id);
  };
  switch (kind) {
    case AuthProvider::Copilot: {
      auto status = co_await copilot.manager->get_status();
      answer.migration_error = status.migration_error;
      fill(kCopilotId, std::move(status.accounts), status.authenticated, status.default_account_id);
      break;
    }
    case AuthProvider::Codex: {
      auto status = codex.manager->status();
      fill(kCodexId, std::move(status.accounts), status.authenticated, status.default_account_id);
      break;
    }
    case AuthProvider::Xai: {
      auto status = xai.manager->status();
      fill(kXaiId, std::move(status.accounts), status.authenticated, status.default_account_id);
      break;
    }
  }
  co_return answer;
}

Task<Result<std::vector<ManagedAuthAccount>>> auth_list_accounts(CopilotAuthState& copilot,
                                                                 CodexOAuthState& codex, XaiOAuthState& xai,
                                                                 std::string provider) {
  auto status = CO_TRY(co_await auth_get_status(copilot, codex, xai, std::move(provider)));
  co_return std::move(status.accounts);
}

Task<Result<>> auth_set_default_account(CopilotAuthState& copilot, CodexOAuthState& codex, XaiOAuthState& xai,
                                        std::string provider, std::string account_id) {
  const auto kind = CO_TRY(parse_auth_provider(provider));
  switch (kind) {
    case AuthProvider::Copilot: {
      const auto held = co_await copilot.writer.lock();
      auto done = co_await copilot.manager->set_default_account(std::move(account_id));
      if (!done) co_return fail(told_error(done.error()));
      break;
    }
    case AuthProvider::Codex: {
      auto done = co_await codex.manager->set_default_account(std::move(account_id));
      if (!done) co_return fail(told_error(done.error()));
      break;
    }
    case AuthProvider::Xai: {
      const auto held = co_await xai.writer.lock();
      auto done = co_await xai.manager->set_default_account(std::move(account_id));
      if (!done) co_return fail(told_error(done.error()));
      break;
    }
  }
  co_return Result<>();
}

/// After an account is removed: the providers of every tool signed in with it are named, since each needs
/// another account or a key of its own before it can be used again.
void tell_providers_bound_to(Database& database, std::string_view service, std::string_view account,
                             LeftUndone& undone) {
  std::vector<std::string> names;
  for (const AppType app : kAllApps) {
    auto providers = get_all_providers(database, app);
    if (!providers) continue;
    for (const auto& [id, provider] : *providers) {
      if (provider.meta && get_bound_account_id(*provider.meta, service) == account)
        names.push_back(provider.name);
    }
  }
  if (names.empty()) return;
  undone.name(warning(
      Told::Localized,
      {fmt::format("以下供应商曾用该账号登录，使用前需改用其他账号或密钥：{}", fmt::join(names, "、")),
       fmt::format("These providers were signed in with the account, and need another account or a key "
                   "before they are used again: {}",
                   fmt::join(names, ", "))}));
}

Task<Result<>> auth_remove_account(CopilotAuthState& copilot, CodexOAuthState& codex, XaiOAuthState& xai,
                                   AppSwitchLocks& switch_locks, Database& database, LeftUndone& undone,
                                   std::string provider, std::string account_id) {
  const auto kind = CO_TRY(parse_auth_provider(provider));
  const std::string removed = account_id;
  switch (kind) {
    case AuthProvider::Copilot: {
      const auto held = co_await copilot.writer.lock();
      auto done = co_await copilot.manager->remove_account(std::move(account_id));
      if (!done) co_return fail(told_error(done.error()));
      break;
    }
    case AuthProvider::Codex: {
      // The Codex CLI's files are examined and deleted while no switch can rewrite them.
      const auto held = co_await switch_locks.acquire("codex");
      auto done = co_await codex.manager->remove_account(std::move(account_id));
      if (!done) co_return fail(told_error(done.error()));
      break;
    }
    case AuthProvider::Xai: {
      const auto held = co_await xai.writer.lock();
      auto done = co_await xai.manager->remove_account(std::move(account_id));
      if (!done) co_return fail(told_error(done.error()));
      break;
    }
  }
  tell_providers_bound_to(database, provider, removed, undone);
  co_return Result<>();
}

Task<Result<>> auth_logout(CopilotAuthState& copilot, CodexOAuthState& codex, XaiOAuthState& xai,
                           AppSwitchLocks& switch_locks, std::string provider) {
  const auto kind = CO_TRY(parse_auth_provider(provider));
  switch (kind) {
    case AuthProvider::Copilot: {
      const auto held = co_await copilot.writer.lock();
      auto done = co_await copilot.manager->clear_all();
      if (!done) co_return fail(told_error(done.error()));
      break;
    }
    case AuthProvider::Codex: {
      const auto held = co_await switch_locks.acquire("codex");
      auto done = co_await codex.manager->clear_accounts();
      if (!done) co_return fail(told_error(done.error()));
      break;
    }
    case AuthProvider::Xai: {
      const auto held = co_await xai.writer.lock();
      auto done = co_await xai.manager->clear_accounts();
      if (!done) co_return fail(told_error(done.error()));
      break;
    }
  }
  co_return Result<>();
}

}  // namespace

void register_auth_commands(CommandTable& table) {
  table.async("auth_start_login", &auth_start_login, "authProvider", "githubDomain", "targetAccountId");
  table.async("auth_poll_for_account", &auth_poll_for_account, "authProvider", "deviceCode", "githubDomain");
  table.async("auth_cancel_login", &auth_cancel_login, "authProvider", "deviceCode");
  table.async("auth_list_accounts", &auth_list_accounts, "authProvider");
  table.async("auth_get_status", &auth_get_status, "authProvider");
  table.async("auth_set_default_account", &auth_set_default_account, "authProvider", "accountId");
  table.async("auth_remove_account", &auth_remove_account, "authProvider", "accountId");
  table.async("auth_logout", &auth_logout, "authProvider");
}

}  // namespace quilvane
