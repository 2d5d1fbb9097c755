// The rules of a provider behind a ChatGPT account (the official Codex login): the client's session must be
// the selected account's, and the attempt sends that account's token and its ChatGPT account id.
#pragma once

#include <string>

#include "base/async.h"
#include "base/result.h"
#include "model/provider.h"
#include "net/http.h"
#include "proxy/proxy_error.h"
#include "proxy/upstream/managed_accounts.h"

namespace quilvane::proxy {

/// Refuses a request whose login is not the selected account's.
Task<Result<void, ProxyError>> check_chatgpt_login(const Provider& provider, const net::HttpHeaders& headers,
                                                   ManagedAccounts* accounts);

struct ChatgptCredentials {
  std::string access_token;
  std::string account_id;
};

/// The bound account's (else the default account's) token and ChatGPT account id.
Task<Result<ChatgptCredentials, ProxyError>> chatgpt_credentials(const Provider& provider,
                                                                 ManagedAccounts* accounts);

}  // namespace quilvane::proxy
