// Coding-plan quotas: the windows of a vendor's subscription plan, for one key. The vendor comes from the
// base URL; each vendor's request and the reading of its answer are a row of one table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "quota/quota_record.h"

namespace quilvane::quota {

enum class CodingPlanVendor {
  Kimi,
  ZhipuChina,
  ZhipuInternational,
  MiniMaxChina,
  MiniMaxInternational,
  ZenMux,
  Volcengine,
  OpenCodeGo
};

struct CodingPlanRequest {
  std::string base_url;
  std::string api_key;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> coding_plan_provider;
  std::optional<std::string> team_organization_id;
  std::optional<std::string> team_project_id;
};

std::optional<CodingPlanVendor> detect_coding_plan_vendor(std::string_view base_url);
Task<QuotaAnswer> query_coding_plan_quota(CodingPlanRequest request);

SubscriptionQuota coding_plan_quota_success(std::vector<QuotaTier> tiers, std::optional<std::string> message);
/// A failure with the key's status unknown (`valid`), refused (`expired`), or no query made (`not_found`);
/// the window words `told`, the message is for the details.
SubscriptionQuota coding_plan_quota_failure(std::string message, FailureTold told);
SubscriptionQuota coding_plan_quota_auth_failure(std::string message, FailureTold told);
SubscriptionQuota coding_plan_quota_not_found(std::string message, FailureTold told);

// The vendors' answers.
SubscriptionQuota map_kimi_usage(const Json& answer);
SubscriptionQuota parse_zhipu_quota(const Json& answer);
SubscriptionQuota map_minimax_remains(const Json& answer);
SubscriptionQuota map_zenmux_usage(const Json& answer);
SubscriptionQuota parse_opencode_go_usage(const Json& answer);

}  // namespace quilvane::quota
