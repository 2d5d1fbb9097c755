// The latest usage results and subscription quotas, in memory, for the tray's labels.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "model/app_type.h"
#include "model/provider.h"
#include "quota/quota_record.h"

namespace quilvane::quota {

/// (window label, largest value) for each window of the tray's table that the samples reach, in table order.
std::vector<std::pair<std::string, double>> max_usage_per_quota_window(
    const std::vector<std::pair<std::string, double>>& samples);
/// "🟢 h12% w40%": the dot by the largest value, then each window rounded.
std::optional<std::string> usage_label(const std::vector<std::pair<std::string, double>>& windows);

class UsageCache {
 public:
  void put_provider_usage(AppType app, std::string provider_id, UsageResult result);
  void put_subscription_quota(AppType app, SubscriptionQuota quota);
  void clear();
  void forget_provider_usage(AppType app, const std::string& provider_id);
  void forget_subscription_quota(AppType app);

  std::optional<std::string> provider_usage_label(AppType app, const std::string& provider_id) const;
  std::optional<std::string> subscription_quota_label(AppType app) const;

 private:
  mutable std::shared_mutex quota_mutex_;
  std::map<AppType, SubscriptionQuota> quotas_;
  mutable std::shared_mutex provider_mutex_;
  std::map<std::pair<AppType, std::string>, UsageResult> providers_;
};

}  // namespace quilvane::quota
