#include "quota/usage_cache.h"

#include <array>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace quilvane::quota {

namespace {

struct Window {
  std::string_view label;
  std::vector<std::string_view> names;
};

const std::array<Window, 7>& windows_table() {
  static const std::array<Window, 7> table = {{
      {"h", {"five_hour"}},
      {"w", {"weekly_limit", "seven_day", "seven_day_opus", "seven_day_sonnet"}},
      {"m", {"monthly", "30_day"}},
      {"c", {"credits"}},
      {"p", {"gemini_pro"}},
      {"f", {"gemini_flash"}},
      {"l", {"gemini_flash_lite"}},
  }};
  return table;
}

std::string_view status_dot(double highest) {
  if (highest >= 90) return "\U0001F534";
  if (highest >= 70) return "\U0001F7E0";
  return "\U0001F7E2";
}

/// Halves away from zero, clamped to the signed 64-bit range.
std::int64_t rounded(double value) {
  const double near = std::round(value);
  if (near >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (near <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(near);
}

}  // namespace

std::vector<std::pair<std::string, double>> max_usage_per_quota_window(
    const std::vector<std::pair<std::string, double>>& samples) {
  std::vector<std::pair<std::string, double>> result;
  for (const Window& window : windows_table()) {
    std::optional<double> best;
    for (const auto& [name, value] : samples) {
      if (!std::isfinite(value)) continue;
      if (std::find(window.names.begin(), window.names.end(), name) == window.names.end()) continue;
      if (!best || value > *best) best = value;
    }
    if (best) result.emplace_back(std::string(window.label), *best);
  }
  return result;
}

std::optional<std::string> usage_label(const std::vector<std::pair<std::string, double>>& windows) {
  if (windows.empty()) return std::nullopt;
  double highest = windows.front().second;
  for (const auto& window : windows) highest = std::max(highest, window.second);
  if (!std::isfinite(highest)) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& [label, value] : windows) parts.push_back(fmt::format("{}{}%", label, rounded(value)));
  return fmt::format("{} {}", status_dot(highest), join(parts, " "));
}

void UsageCache::put_provider_usage(AppType app, std::string provider_id, UsageResult result) {
  const std::unique_lock lock(provider_mutex_);
  providers_.insert_or_assign({app, std::move(provider_id)}, std::move(result));
}

void UsageCache::put_subscription_quota(AppType app, SubscriptionQuota quota) {
  const std::unique_lock lock(quota_mutex_);
  quotas_.insert_or_assign(app, std::move(quota));
}

void UsageCache::clear() {
  {
    const std::unique_lock lock(quota_mutex_);
    quotas_.clear();
  }
  const std::unique_lock lock(provider_mutex_);
  providers_.clear();
}

void UsageCache::forget_provider_usage(AppType app, const std::string& provider_id) {
  {
    const std::shared_lock lock(provider_mutex_);
    if (!providers_.contains({app, provider_id})) return;
  }
  const std::unique_lock lock(provider_mutex_);
  providers_.erase({app, provider_id});
}

void UsageCache::forget_subscription_quota(AppType app) {
  {
    const std::shared_lock lock(quota_mutex_);
    if (!quotas_.contains(app)) return;
  }
  const std::unique_lock lock(quota_mutex_);
  quotas_.erase(app);
}

std::optional<std::string> UsageCache::provider_usage_label(AppType app,
                                                            const std::string& provider_id) const {
  const std::shared_lock lock(provider_mutex_);
  const auto found = providers_.find({app, provider_id});
  if (found == providers_.end() || !found->second.success || !found->second.data ||
      found->second.data->empty())
    return std::nullopt;
  const auto& data = *found->second.data;
  std::vector<std::pair<std::string, double>> samples;
  for (const UsageData& item : data) {
    if (item.plan_name && item.used && item.total && *item.total > 0)
      samples.emplace_back(*item.plan_name, *item.used / *item.total * 100);
  }
  if (auto label = usage_label(max_usage_per_quota_window(samples))) return label;
  const UsageData& first = data.front();
  if (!first.used || !first.total || *first.total <= 0) return std::nullopt;
  const double percent = *first.used / *first.total * 100;
  if (first.plan_name && !first.plan_name->empty())
    return fmt::format("{} {} {}%", status_dot(percent), *first.plan_name, rounded(percent));
  return fmt::format("{} {}%", status_dot(percent), rounded(percent));
}

std::optional<std::string> UsageCache::subscription_quota_label(AppType app) const {
  const std::shared_lock lock(quota_mutex_);
  const auto found = quotas_.find(app);
  if (found == quotas_.end() || !found->second.success || found->second.tiers.empty()) return std::nullopt;
  std::vector<std::pair<std::string, double>> samples;
  for (const QuotaTier& tier : found->second.tiers) samples.emplace_back(tier.name, tier.utilization);
  return usage_label(max_usage_per_quota_window(samples));
}

}  // namespace quilvane::quota
