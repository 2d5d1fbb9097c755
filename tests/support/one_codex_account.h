// An account store for the tests of Codex's ChatGPT sign-in: one signed-in account, "acct-1", whose login
// Codex has not renewed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/encoding.h"
#include "live/codex/codex_managed_auth.h"
#include "projection/live_settings.h"

namespace quilvane::test {

class OneAccount final : public CodexAccountTokens {
 public:
  Result<Json> live_auth(std::string_view account_id, LeftUndone&) override {
    if (account_id != "acct-1") return fail_message("Codex OAuth 账号 {} 认证失败", account_id);
    const std::string id_token = fmt::format("{}.{}.sig", base64url_encode(R"({"alg":"RS256"})"),
                                             base64url_encode(R"({"sub":"user-1"})"));
    return build_codex_oauth_auth_json("ws-1", "access-1", id_token, "refresh-1", "2026-01-01T00:00:00Z");
  }
  Result<std::optional<std::string>> adopt_live_credentials(std::string_view) override {
    return std::optional<std::string>("refresh-1");
  }
  std::optional<std::string> default_account() override { return "acct-1"; }
};

}  // namespace quilvane::test
