#include "app/codex_live_auth.h"

#include "base/time.h"
#include "live/codex/codex_managed_auth.h"

namespace quilvane {

namespace {

Task<Result<Json>> fetch_live_auth(accounts::CodexOAuthManager& manager, std::string account_id) {
  // The manager's state belongs to the I/O thread, where this runs.
  auto token = co_await manager.get_valid_access_token(account_id);
  if (!token) co_return fail(AppError::message(token.error().text()));
  auto workspace = manager.chatgpt_account_id(account_id);
  if (!workspace) co_return fail(AppError::message(workspace.error().text()));
  const auto found = manager.accounts().find(account_id);
  if (found == manager.accounts().end()) co_return fail_message("Codex OAuth 账号不存在: {}", account_id);
  const accounts::CodexAccountData& account = found->second;
  co_return build_codex_oauth_auth_json(
      *workspace, *token,
      account.id_token ? std::optional<std::string_view>(*account.id_token) : std::nullopt,
      account.refresh_token,
      format_rfc3339(
          std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now())));
}

}  // namespace

Result<Json> CodexLiveAuth::live_auth(std::string_view account_id) {
  return block_on(fetch_live_auth(manager_, std::string(account_id)));
}

}  // namespace quilvane
