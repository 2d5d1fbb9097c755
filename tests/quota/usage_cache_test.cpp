// The tray's usage labels from the cached results.
#include "quota/usage_cache.h"

#include <gtest/gtest.h>

namespace quilvane::quota {
namespace {

UsageResult items(std::vector<UsageData> data, bool success = true) { return {success, std::move(data), {}}; }
UsageData item(std::optional<std::string> plan, double used, double total) {
  return {.plan_name = std::move(plan), .total = total, .used = used};
}

TEST(UsageCache, ProviderLabelsFromWindowsOrTheFirstItem) {
  UsageCache cache;
  const auto label = [&](UsageResult result) {
    cache.put_provider_usage(AppType::Claude, "a", std::move(result));
    return cache.provider_usage_label(AppType::Claude, "a").value_or("<none>");
  };
  EXPECT_EQ(label(items({item("five_hour", 12.4, 100), item("seven_day", 40.5, 100)})), "🟢 h12% w41%");
  EXPECT_EQ(label(items({item("five_hour", 12.4, 100), item("seven_day", 91, 100)})), "🔴 h12% w91%");
  EXPECT_EQ(label(items({item("seven_day", 30, 100), item("seven_day_opus", 75, 100)})), "🟠 w75%");
  EXPECT_EQ(label(items({item(std::nullopt, 30, 40)})), "🟠 75%");
  EXPECT_EQ(label(items({item("Pro", 30, 40)})), "🟠 Pro 75%");
  EXPECT_EQ(label(items({item("Pro", 30, 0)})), "<none>");
  EXPECT_EQ(label(items({item("five_hour", 10, 100)}, false)), "<none>");

  cache.put_provider_usage(AppType::Codex, "a", items({item("five_hour", 99, 100)}));
  EXPECT_EQ(cache.provider_usage_label(AppType::Claude, "a"),
            std::nullopt);  // the last Claude result had none
  EXPECT_EQ(cache.provider_usage_label(AppType::Codex, "a"), "🔴 h99%");
  cache.forget_provider_usage(AppType::Codex, "a");
  EXPECT_EQ(cache.provider_usage_label(AppType::Codex, "a"), std::nullopt);
}

TEST(UsageCache, SubscriptionLabelsAndClearing) {
  UsageCache cache;
  SubscriptionQuota quota = make_quota_success(
      "claude", {{.name = "five_hour", .utilization = 95}, {.name = "seven_day", .utilization = 20}});
  cache.put_subscription_quota(AppType::Claude, quota);
  EXPECT_EQ(cache.subscription_quota_label(AppType::Claude), "🔴 h95% w20%");
  cache.put_subscription_quota(AppType::Gemini,
                               make_quota_success("gemini", {{.name = "other", .utilization = 5}}));
  EXPECT_EQ(cache.subscription_quota_label(AppType::Gemini), std::nullopt);
  cache.clear();
  EXPECT_EQ(cache.subscription_quota_label(AppType::Claude), std::nullopt);

  EXPECT_EQ(max_usage_per_quota_window({{"five_hour", 40},
                                        {"five_hour", NAN},
                                        {"five_hour", 55},
                                        {"five_hour", INFINITY},
                                        {"five_hour", 55}}),
            (std::vector<std::pair<std::string, double>>{{"h", 55}}));
}

}  // namespace
}  // namespace quilvane::quota
