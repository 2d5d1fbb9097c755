/*
 * Checks and equips requests that go through a ChatGPT account. One coroutine gathers the bound
 * account's ChatGPT id and whether the caller's bearer token is that account's live one, then
 * leaves the decision to the session check. The other picks an account and fetches the token and
 * id the attempt sends.
 */
#include "proxy/vendors/chatgpt.h"

#include "base/log.h"
#include "live/codex/codex_managed_auth.h"
#include "platform/write_plan.h"
#include "proxy/upstream/headers.h"
#include "proxy/vendors/copilot.h"

namespace quilvane::proxy {

Task<Result<void, ProxyError>> check_chatgpt_login(const Provider& provider, const net::HttpHeaders& headers,
                                                   ManagedAccounts* accounts) {
  std::optional<std::string> chatgpt_account;
  bool token_is_live = false;
  // Without a binding both values keep their defaults and the session check still runs, so a null
  // `accounts` matters only to a bound provider.
  if (auto account = bound_account(provider, "codex_oauth")) {
    if (!accounts) co_return fail(ProxyError::auth("Codex OAuth 认证不可用（无 AppHandle）"));
    auto id = accounts->codex_chatgpt_account_id(*account);
    if (!id) co_return fail(ProxyError::auth(fmt::format("Codex OAuth 账号解析失败: {}", id.error())));
    chatgpt_account = std::move(*id);
    // A request with no bearer token counts as not live, while a comparison that could not be made
    // refuses the request.
    if (auto token = bearer_token(headers)) {
      // A request of the proxy's own, under no plan.
      auto live = co_await run_blocking([&] {
        Files no_plan;
        return codex_live_access_token_matches(no_plan, *account, *token);
      });
      if (!live) co_return fail(ProxyError::auth(fmt::format("Codex OAuth 会话校验失败: {}", live.error())));
      token_is_live = *live;
    }
  }
  co_return check_official_codex_session(headers, provider, chatgpt_account, token_is_live);
}

Task<Result<ChatgptCredentials, ProxyError>> chatgpt_credentials(const Provider& provider,
                                                                 ManagedAccounts* accounts) {
  if (!accounts) {
    log::error("[CodexOAuth] AppHandle 不可用");
    co_return fail(ProxyError::auth("Codex OAuth 认证不可用（无 AppHandle）"));
  }
  auto account = bound_account(provider, "codex_oauth");
  // The binding wins; the default account is asked for only when there is none.
  if (!account) account = accounts->default_codex_account();
  if (!account) co_return fail(ProxyError::auth("Codex OAuth 认证失败: 无可用的 ChatGPT 账号"));
  log::debug("[CodexOAuth] 使用指定账号 {} 获取 token", *account);
  auto token = co_await accounts->codex_access_token(*account);
  if (!token) {
    log::error("[CodexOAuth] 获取 access_token 失败: {}", token.error());
    co_return fail(ProxyError::auth(fmt::format("Codex OAuth 认证失败: {}", token.error())));
  }
  // The id is looked up for the same account as the token, so the returned pair belongs together.
  auto id = accounts->codex_chatgpt_account_id(*account);
  if (!id) co_return fail(ProxyError::auth(fmt::format("Codex OAuth 账号解析失败: {}", id.error())));
  log::debug("[CodexOAuth] 成功获取 access_token (account={})", *account);
  co_return ChatgptCredentials{std::move(*token), std::move(*id)};
}

}  // namespace quilvane::proxy
