// The Codex CLI's login file for a signed-in ChatGPT account, as the provider switch writes it.
#pragma once

#include "accounts/codex_oauth.h"
#include "projection/live_settings.h"

namespace quilvane {

class CodexLiveAuth final : public CodexAccountTokens {
 public:
  explicit CodexLiveAuth(accounts::CodexOAuthManager& manager) : manager_(manager) {}

  /// Refreshes the account's token when it is due. Blocks: for a worker, never the I/O thread.
  Result<Json> live_auth(std::string_view account_id, LeftUndone& undone) override;
  Result<std::optional<std::string>> adopt_live_credentials(std::string_view account_id) override;
  std::optional<std::string> default_account() override;

 private:
  accounts::CodexOAuthManager& manager_;
};

}  // namespace quilvane
