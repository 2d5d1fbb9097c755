/*
 * Prepares a native Responses body for xAI and fetches the token of the account behind the
 * provider. Shaping edits the body in place in two steps, flattening and then sanitising; a
 * flattening error ends it before the second. The token lookup goes from binding to resolved
 * account to access token.
 */
#include "proxy/vendors/xai.h"

#include "base/log.h"
#include "convert/responses_namespace_tools.h"
#include "convert/xai_responses.h"
#include "proxy/vendors/copilot.h"

namespace quilvane::proxy {

Result<void, ProxyError> shape_xai_responses_request(Json& body, const Provider& provider,
                                                     const CodexProviderFacts& facts) {
  auto flattened = flatten_namespace_tools(body);
  if (!flattened) {
    const auto& error = flattened.error();
    // The flag separates a request the client got wrong from a conversion that failed, so each is
    // reported as its own kind of error.
    return fail(error.invalid_request ? ProxyError::invalid_request(error.message)
                                      : ProxyError::transform(error.message));
  }
  if (*flattened)
    log::debug("[Codex] Flattened namespace tools for native Responses upstream (provider={})", provider.id);
  const auto configured = codex_config_model(facts);
  // `configured` stays a named local because the view passed here points into it.
  sanitize_responses_request_for_xai(body, provider.id,
                                     configured ? std::optional<std::string_view>(*configured) : std::nullopt,
                                     provider.settings_config);
  return {};
}

Task<Result<std::string, ProxyError>> xai_api_token(const Provider& provider, ManagedAccounts* accounts) {
  if (!accounts) co_return fail(ProxyError::auth("xAI OAuth 认证不可用（无 AppHandle）"));
  const auto account = accounts->resolve_xai_account(bound_account(provider, "xai_oauth"));
  // Starting as a failure lets a missing account and a refused token share the error path below.
  Result<std::string, std::string> token = fail(std::string("无可用的 xAI 账号，请登录或重新登录"));
  if (account) token = co_await accounts->xai_access_token(*account);
  if (!token) {
    log::error("[XaiOAuth] 获取 access_token 失败: {}", token.error());
    co_return fail(ProxyError::auth(fmt::format("xAI OAuth 认证失败: {}", token.error())));
  }
  log::debug("[XaiOAuth] 成功获取 access_token (account={})", account.value_or("default"));
  co_return std::move(*token);
}

}  // namespace quilvane::proxy
