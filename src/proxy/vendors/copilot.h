// GitHub Copilot's request rules: the model names its account serves, the optimiser's classification of a
// request, the account's own API base, the wire format a Claude request takes there, and its token.
#pragma once

#include <optional>
#include <string>

#include "base/async.h"
#include "base/json.h"
#include "base/result.h"
#include "model/provider.h"
#include "net/http.h"
#include "proxy/forwarder.h"
#include "proxy/optimizers/copilot_optimizer.h"
#include "proxy/proxy_error.h"
#include "proxy/upstream/managed_accounts.h"

namespace quilvane::proxy {

/// The account bound to the provider for `service`, none for the default account.
std::optional<std::string> bound_account(const Provider& provider, std::string_view service);

/// The body's model in Copilot's spelling, resolved against the account's live list when there is one.
Task<void> use_copilot_model_names(Json& body, const Provider& provider, ManagedAccounts* accounts);

/// How the optimiser sees the request (warm-up, compaction, sub-agent, its ids), with the body changes
/// that its settings ask for.
CopilotClassification classify_for_copilot(Json& body, const net::HttpHeaders& headers,
                                           const CopilotOptimizerConfig& config);

/// The account's own API base when it differs from `base_url`.
Task<std::optional<std::string>> copilot_api_base(const Provider& provider, ManagedAccounts* accounts,
                                                  std::string_view base_url);

/// OpenAI Responses for a model whose vendor is OpenAI, else OpenAI Chat.
Task<ApiFormat> copilot_wire_format(const Json& body, const Provider& provider, ManagedAccounts* accounts);

/// The account's token, to be sent as the API key.
Task<Result<std::string, ProxyError>> copilot_api_token(const Provider& provider, ManagedAccounts* accounts);

}  // namespace quilvane::proxy
