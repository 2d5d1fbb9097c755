#include "app/codex_live_auth.h"

#include "base/text.h"
#include "base/time.h"
#include "live/codex/codex_managed_auth.h"

namespace quilvane {

namespace {

/// RFC 3339 in UTC with nine fractional digits, as the Codex CLI writes `last_refresh`.
std::string last_refresh_text(std::int64_t unix_ms) {
  return fmt::format("{}.{:09}Z", format_utc_time(from_unix_millis(unix_ms), "%Y-%m-%dT%H:%M:%S"),
                     (((unix_ms % 1000) + 1000) % 1000) * 1'000'000);
}

Task<Result<Json>> fetch_live_auth(accounts::CodexOAuthManager& manager, std::string account_id,
                                   LeftUndone& undone) {
  const auto failed = [&](std::string_view detail) {
    return fail_told(Told::CodexSignInAgain, {account_id},
                     "Codex OAuth 账号 {} 认证失败，请重新登录 ChatGPT 账号: {}", account_id, detail);
  };
  // The manager's state belongs to the I/O thread, where this runs.
  auto token = co_await manager.get_valid_access_token(account_id, undone);
  if (!token) co_return failed(token.error().text());
  auto workspace = manager.chatgpt_account_id(account_id);
  if (!workspace) co_return failed(workspace.error().text());
  const auto found = manager.accounts().find(account_id);
  if (found == manager.accounts().end()) co_return failed(account_id);
  const accounts::CodexAccountData& account = found->second;
  // Without its ID token the Codex CLI cannot tell whose login the file is.
  if (!account.id_token || is_blank(*account.id_token))
    co_return fail_told(Told::CodexSignInAgain, {account_id},
                        "Codex OAuth 账号 {} 缺少 id_token，请在认证中心重新登录后再保存", account_id);
  const std::int64_t refreshed_at =
      account.token_updated_at_ms > 0 ? account.token_updated_at_ms : now_unix_millis();
  co_return build_codex_oauth_auth_json(*workspace, *token, *account.id_token, account.refresh_token,
                                        last_refresh_text(refreshed_at));
}

Task<Result<std::optional<std::string>>> adopt_credentials(accounts::CodexOAuthManager& manager,
                                                           std::string account_id) {
  // A removed account's login went with it: there is nothing to take over, nor a token to expect.
  if (!manager.accounts().contains(account_id)) co_return std::optional<std::string>();
  auto expected = co_await manager.check_live_auth_unchanged(account_id);
  if (!expected) co_return fail(AppError::message(expected.error().text()));
  co_return std::move(*expected);
}

Task<std::optional<std::string>> read_default_account(const accounts::CodexOAuthManager& manager) {
  co_return manager.default_account_id();
}

}  // namespace

Result<Json> CodexLiveAuth::live_auth(std::string_view account_id, LeftUndone& undone) {
  return block_on(fetch_live_auth(manager_, std::string(account_id), undone));
}

Result<std::optional<std::string>> CodexLiveAuth::adopt_live_credentials(std::string_view account_id) {
  return block_on(adopt_credentials(manager_, std::string(account_id)));
}

std::optional<std::string> CodexLiveAuth::default_account() {
  return block_on(read_default_account(manager_));
}

}  // namespace quilvane
