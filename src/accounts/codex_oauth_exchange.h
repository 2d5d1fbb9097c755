// What the Codex sign-in and the token refresh share: the requests to the OpenAI sign-in host, their
// sending through the shared client, and the reading of their answers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/codex_oauth.h"
#include "accounts/oauth_common.h"
#include "base/async.h"
#include "base/json.h"
#include "base/text.h"
#include "model/vendor_hosts.h"
#include "net/http.h"

namespace quilvane::accounts::chatgpt_auth {

using Kind = CodexOAuthError::Kind;

inline constexpr std::string_view kUserAgent = "quilvane-codex-oauth";

inline CodexOAuthError error(Kind kind, std::string detail = {}) {
  return CodexOAuthError{kind, std::move(detail)};
}

inline std::string auth_url(std::string_view path) {
  return fmt::format("https://{}{}", vendor_hosts::oauth_vendors().openai_auth_host, path);
}

inline net::HttpRequest auth_request(std::string_view path, std::string content_type, std::string body) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = auth_url(path);
  request.timeout = std::chrono::seconds(30);
  request.headers = {{"Content-Type", std::move(content_type)}, {"User-Agent", std::string(kUserAgent)}};
  request.body = std::move(body);
  return request;
}

inline Task<CodexResult<net::HttpResponse>> send(net::HttpRequest request) {
  return send_for_account<CodexOAuthError>(std::move(request));
}

template <class T>
Task<CodexResult<T>> decode_body(net::HttpResponse& response) {
  return decode_account_body<T, CodexOAuthError>(response);
}

inline bool success(const net::HttpResponse& response) {
  return response.status >= 200 && response.status < 300;
}

inline std::string workspace_of(const CodexAccountData& account) {
  return account.chatgpt_account_id.value_or(account.account_id);
}

inline std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

/// The client id the sign-in host knows this program's requests by.
std::string oauth_client_id();

}  // namespace quilvane::accounts::chatgpt_auth
