// Whether a provider's endpoint answers, and how fast: one unauthenticated GET, retried after a time-out.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/record.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "model/provider_checks.h"
#include "store/usage_history.h"

namespace quilvane::quota {

enum class HealthStatus { Operational, Degraded, Failed };
constexpr auto enum_names(HealthStatus) {
  return std::to_array<EnumName<HealthStatus>>({{HealthStatus::Operational, "operational"},
                                                {HealthStatus::Degraded, "degraded"},
                                                {HealthStatus::Failed, "failed"}});
}

struct StreamCheckResult {
  HealthStatus status = HealthStatus::Failed;
  bool success = false;
  std::string message;
  std::optional<std::uint64_t> response_time_ms;
  std::optional<std::uint16_t> http_status;
  std::string model_used;
  std::int64_t tested_at = 0;  ///< Unix seconds.
  std::uint32_t retry_count = 0;
  std::optional<std::string> error_category;

  using Self = StreamCheckResult;
  static constexpr auto fields =
      record("StreamCheckResult", required("status", &Self::status), required("success", &Self::success),
             required("message", &Self::message), optional("responseTimeMs", &Self::response_time_ms),
             optional("httpStatus", &Self::http_status), required("modelUsed", &Self::model_used),
             required("testedAt", &Self::tested_at), required("retryCount", &Self::retry_count),
             optional("errorCategory", &Self::error_category).omit_none());
};

/// The outcome of one attempt: the answer's status, or why none came.
using AttemptOutcome = Result<unsigned, AppError>;

StreamCheckResult make_stream_check_result(const AttemptOutcome& outcome, std::uint64_t elapsed_ms,
                                           std::uint64_t degraded_threshold_ms);
bool is_timeout_like_message(std::string_view message);

/// The URL the check targets, as the provider's app would reach it.
Result<std::string> resolve_check_base_url(AppType app, const Provider& provider);

/// Errors only when no target can be found; every request failure is a `failed` result.
Task<Result<StreamCheckResult>> run_stream_check(AppType app, Provider provider, StreamCheckConfig config,
                                                 std::optional<std::string> base_url_override);

/// As the log stores it.
StreamCheckLogEntry to_log_entry(const StreamCheckResult& result);

}  // namespace quilvane::quota
