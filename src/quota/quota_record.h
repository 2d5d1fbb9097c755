// The record that every quota query answers (subscriptions, coding plans, the Grok Build billing), and the
// small readings of vendor answers that the queries share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "base/told.h"
#include "tools/tool_credentials.h"

namespace quilvane::quota {

using tools::CredentialStatus;

/// One window of a quota.
struct QuotaTier {
  std::string name;
  double utilization = 0;  ///< Percent used.
  std::optional<std::string> resets_at;
  std::optional<double> used_value_usd;
  std::optional<double> max_value_usd;

  bool operator==(const QuotaTier&) const = default;
  using Self = QuotaTier;
  static constexpr auto fields = record(
      "QuotaTier", required("name", &Self::name), required("utilization", &Self::utilization),
      optional("resetsAt", &Self::resets_at), optional("usedValueUsd", &Self::used_value_usd).omit_none(),
      optional("maxValueUsd", &Self::max_value_usd).omit_none());
};

/// Pay-as-you-go beyond the plan.
struct ExtraUsage {
  bool is_enabled = false;
  std::optional<double> monthly_limit;
  std::optional<double> used_credits;
  std::optional<double> utilization;
  std::optional<std::string> currency;

  bool operator==(const ExtraUsage&) const = default;
  using Self = ExtraUsage;
  static constexpr auto fields =
      record("ExtraUsage", required("isEnabled", &Self::is_enabled),
             optional("monthlyLimit", &Self::monthly_limit), optional("usedCredits", &Self::used_credits),
             optional("utilization", &Self::utilization), optional("currency", &Self::currency));
};

struct SubscriptionQuota {
  std::string tool;
  CredentialStatus credential_status = CredentialStatus::NotFound;
  std::optional<std::string> credential_message;
  bool success = false;
  std::vector<QuotaTier> tiers;
  std::optional<ExtraUsage> extra_usage;
  /// The vendor's or the core's own words of a failure, for the details.
  std::optional<std::string> error;
  /// What the window words of a failure, in its language.
  std::optional<FailureTold> error_told;
  std::optional<std::int64_t> queried_at;  ///< Unix milliseconds.

  bool operator==(const SubscriptionQuota&) const = default;
  using Self = SubscriptionQuota;
  static constexpr auto fields =
      record("SubscriptionQuota", required("tool", &Self::tool),
             required("credentialStatus", &Self::credential_status),
             optional("credentialMessage", &Self::credential_message), required("success", &Self::success),
             required("tiers", &Self::tiers), optional("extraUsage", &Self::extra_usage),
             optional("error", &Self::error), optional("errorTold", &Self::error_told).omit_none(),
             optional("queriedAt", &Self::queried_at));
};

/// A quota, or a failure that may pass by itself (no answer, an unreadable body).
using QuotaAnswer = Result<SubscriptionQuota>;

/// A failure, told to the window as `told`: the message in both `credentialMessage` and `error`, stamped now.
SubscriptionQuota make_quota_credential_result(std::string_view tool, CredentialStatus status,
                                               std::string_view message, FailureTold told);
/// An answer of the vendor's with a status that is not success, told as the proxy tells one: a refused key
/// for 401 and 403, else the server's own failure, the status given.
FailureTold http_status_told(unsigned status);
/// No credentials at all: `not_found`, nothing else, not stamped.
SubscriptionQuota make_quota_error(std::string_view tool);
/// A vendor's answer read into tiers: valid, stamped now.
SubscriptionQuota make_quota_success(std::string_view tool, std::vector<QuotaTier> tiers,
                                     std::optional<ExtraUsage> extra_usage = std::nullopt);

/// "401 Unauthorized"; "599 <unknown status code>".
std::string status_display(unsigned status);
/// "2023-11-14T22:13:20+00:00"; nothing beyond the years 0 to 9999.
std::optional<std::string> unix_seconds_to_rfc3339(std::int64_t seconds);
/// As above, with ".123" when the milliseconds are not zero.
std::optional<std::string> rfc3339_from_unix_millis(std::int64_t millis);
/// A JSON number, or a text that reads whole as one.
std::optional<double> json_number_or_numeric_string(JsonView value);
/// A text as it stands; a positive integer as Unix seconds (below 10^12) or milliseconds.
std::optional<std::string> normalize_reset_time(JsonView value);
/// At most 512 characters, then "...".
std::string truncate_error_body(std::string_view text);

}  // namespace quilvane::quota
