// Subscription quotas of the coding tools' own sign-ins: Codex (ChatGPT), Claude Code, Gemini CLI and Grok
// Build. Each call reads the tool's credential file afresh and asks the vendor once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "quota/quota_record.h"

namespace quilvane::quota {

struct SubscriptionOptions {
  /// Where the Grok Build billing service is; empty when the user has not set it.
  std::string grok_billing_origin;
};

/// "claude", "codex", "gemini" or "grokbuild" (exactly); any other tool is `not_found`.
Task<QuotaAnswer> query_subscription_quota(std::string tool, SubscriptionOptions options = {});

Task<QuotaAnswer> query_codex_subscription_usage(std::string access_token,
                                                 std::optional<std::string> account_id, std::string tool,
                                                 std::string auth_failure_message);
Task<QuotaAnswer> query_claude_subscription_usage(std::string access_token);
Task<QuotaAnswer> query_gemini_subscription_quota(std::string access_token);

/// "five_hour", "seven_day", "30_day", "<hours>_hour" below a day, else "<days>_day".
std::string codex_window_name(std::int64_t seconds);
/// "gemini_flash_lite", "gemini_flash", "gemini_pro", or the model id itself.
std::string gemini_quota_category(std::string_view model_id);

}  // namespace quilvane::quota
