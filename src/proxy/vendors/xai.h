// xAI's request rules: a native Responses request loses the namespaces of its tools and the fields xAI
// refuses, and a provider behind an xAI account sends that account's token.
#pragma once

#include <string>

#include "base/async.h"
#include "base/json.h"
#include "base/result.h"
#include "convert/codex_request_shaping.h"
#include "model/provider.h"
#include "proxy/proxy_error.h"
#include "proxy/upstream/managed_accounts.h"

namespace quilvane::proxy {

/// For a Codex request to xAI's own Responses API; `facts`: the provider as the Codex rules see it.
Result<void, ProxyError> shape_xai_responses_request(Json& body, const Provider& provider,
                                                     const CodexProviderFacts& facts);

/// The bound account's (else the default account's) token.
Task<Result<std::string, ProxyError>> xai_api_token(const Provider& provider, ManagedAccounts* accounts);

}  // namespace quilvane::proxy
