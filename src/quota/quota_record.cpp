#include "quota/quota_record.h"

#include <charconv>
#include <chrono>

#include "accounts/oauth_common.h"
#include "base/text.h"
#include "base/time.h"

namespace quilvane::quota {

namespace {

constexpr std::int64_t kMinSeconds = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

std::optional<std::string> format_utc(std::int64_t seconds, int millis) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  const Timestamp time{std::chrono::seconds(seconds)};
  std::string text = format_utc_time(time, "%Y-%m-%dT%H:%M:%S");
  if (millis != 0) text += fmt::format(".{:03}", millis);
  return text + "+00:00";
}

}  // namespace

SubscriptionQuota make_quota_credential_result(std::string_view tool, CredentialStatus status,
                                               std::string_view message, FailureTold told) {
  SubscriptionQuota quota;
  quota.tool = tool;
  quota.credential_status = status;
  quota.credential_message = std::string(message);
  quota.error = std::string(message);
  quota.error_told = std::move(told);
  quota.queried_at = now_unix_millis();
  return quota;
}

SubscriptionQuota make_quota_error(std::string_view tool) {
  SubscriptionQuota quota;
  quota.tool = tool;
  return quota;
}

SubscriptionQuota make_quota_success(std::string_view tool, std::vector<QuotaTier> tiers,
                                     std::optional<ExtraUsage> extra_usage) {
  SubscriptionQuota quota;
  quota.tool = tool;
  quota.credential_status = CredentialStatus::Valid;
  quota.success = true;
  quota.tiers = std::move(tiers);
  quota.extra_usage = std::move(extra_usage);
  quota.queried_at = now_unix_millis();
  return quota;
}

FailureTold http_status_told(unsigned status) { return failure_told(AppError::http_status(status, "")); }

std::string status_display(unsigned status) {
  return fmt::format("{} {}", status, accounts::standard_reason(status));
}

std::optional<std::string> unix_seconds_to_rfc3339(std::int64_t seconds) { return format_utc(seconds, 0); }

std::optional<std::string> rfc3339_from_unix_millis(std::int64_t millis) {
  std::int64_t seconds = millis / 1000;
  std::int64_t rest = millis % 1000;
  if (rest < 0) {
    rest += 1000;
    seconds -= 1;
  }
  return format_utc(seconds, static_cast<int>(rest));
}

std::optional<double> json_number_or_numeric_string(JsonView value) {
  if (value.is_number()) return value.f64();
  const auto text = value.string();
  if (!text || text->empty()) return std::nullopt;
  double number = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return number;
}

std::optional<std::string> normalize_reset_time(JsonView value) {
  if (const auto text = value.string()) return std::string(*text);
  const Json* raw = value.get();
  if (!raw || !(raw->is_int64() || raw->is_uint64())) return std::nullopt;
  const auto number = value.i64();
  if (!number || *number <= 0) return std::nullopt;
  return rfc3339_from_unix_millis(*number < 1'000'000'000'000 ? *number * 1000 : *number);
}

std::string truncate_error_body(std::string_view text) {
  if (count_chars(text) <= 512) return std::string(text);
  return std::string(take_chars(text, 512)) + "...";
}

}  // namespace quilvane::quota
