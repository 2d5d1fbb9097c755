// A provider's usage query, by the kind its usage script names: the tool's own subscription (or the bound
// xAI account's), the Copilot premium requests, a vendor balance, a coding plan, or the user's script.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "accounts/copilot_auth.h"
#include "accounts/xai_oauth.h"
#include "base/async.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "model/provider_checks.h"
#include "quota/quota_record.h"
#include "tools/provider_fields.h"

namespace quilvane::quota {

/// Everything one query may need; the commands fill it in from the store and the account states.
struct ProviderUsageQuery {
  AppType app{};
  std::string provider_id;
  std::optional<Provider> provider;
  /// The provider's own base URL and key.
  ProviderCredentials own;
  /// The key and base URL a script runs with: the provider's own unless the script names others.
  std::function<std::pair<std::string, std::string>(std::optional<std::string_view> api_key,
                                                    std::optional<std::string_view> base_url)>
      script_credentials;
  accounts::CopilotAuthState* copilot = nullptr;
  accounts::XaiOAuthState* xai = nullptr;
  std::string grok_billing_origin;
};

Task<Result<UsageResult>> run_provider_usage_query(ProviderUsageQuery query);

/// A script given by the caller, run against a stored provider, whatever the provider's own script says.
struct UsageScriptTest {
  std::string code;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::optional<std::string> access_token;
  std::optional<std::string> user_id;
  std::optional<std::string> template_type;
};
Task<Result<UsageResult>> test_usage_script(ProviderUsageQuery query, UsageScriptTest test);

/// The bound (or default) xAI account's Grok Build credits.
Task<QuotaAnswer> query_xai_oauth_quota(accounts::XaiOAuthState& state, std::optional<std::string> account_id,
                                        std::string billing_origin);

/// A quota as usage items: each tier its percent used of 100.
UsageResult quota_to_usage(const SubscriptionQuota& quota);
/// The same for a coding plan, with the dollar amounts and the ZenMux plan in `extra`.
UsageResult coding_plan_tiers_to_usage(const SubscriptionQuota& quota);

}  // namespace quilvane::quota
