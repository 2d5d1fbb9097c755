// The signed-in accounts (GitHub Copilot, ChatGPT, xAI) as an upstream attempt needs them: a valid token
// and the few facts that go with it. The accounts live in a higher folder; `app/` hands an implementation to
// the proxy (`app/proxy_accounts.cpp`), and without one every account-based provider fails with its
// "unavailable" error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"

namespace quilvane::proxy {

/// One model of a Copilot account's live list.
struct CopilotModel {
  std::string id;
  std::optional<std::string> vendor;
};

/// Every operation may be called from tasks at once. Errors are the causes shown after the attempt's prefix.
class ManagedAccounts {
 public:
  virtual ~ManagedAccounts() = default;

  /// None for the default account.
  virtual Task<Result<std::string, std::string>> copilot_token(std::optional<std::string> account) = 0;
  virtual Task<Result<std::string, std::string>> copilot_api_endpoint(std::optional<std::string> account) = 0;
  virtual Task<Result<std::vector<CopilotModel>, std::string>> copilot_models(
      std::optional<std::string> account) = 0;

  virtual std::optional<std::string> default_codex_account() = 0;
  virtual Task<Result<std::string, std::string>> codex_access_token(std::string account) = 0;
  virtual Result<std::string, std::string> codex_chatgpt_account_id(std::string account) = 0;

  /// The given account, else the default one.
  virtual std::optional<std::string> resolve_xai_account(std::optional<std::string> account) = 0;
  virtual Task<Result<std::string, std::string>> xai_access_token(std::string account) = 0;
};

}  // namespace quilvane::proxy
