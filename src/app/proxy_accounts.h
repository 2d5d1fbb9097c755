// The signed-in accounts (GitHub Copilot, ChatGPT, xAI) as the proxy's upstream attempts use them.
#pragma once

#include <memory>

#include "proxy/upstream/managed_accounts.h"

namespace quilvane {

namespace accounts {
struct CopilotAuthState;
struct CodexOAuthState;
struct XaiOAuthState;
}  // namespace accounts

/// The states must outlive every proxy server that is handed the result. A state whose manager is not
/// loaded answers as an account that cannot be had.
std::shared_ptr<proxy::ManagedAccounts> make_proxy_accounts(accounts::CopilotAuthState& copilot,
                                                            accounts::CodexOAuthState& codex,
                                                            accounts::XaiOAuthState& xai);

}  // namespace quilvane
