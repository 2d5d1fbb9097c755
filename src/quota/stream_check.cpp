#include "quota/stream_check.h"

#include <algorithm>

#include "base/text.h"
#include "base/time.h"
#include "base/told_kinds.h"
#include "net/global_client.h"
#include "tools/check_target.h"

namespace quilvane::quota {

namespace {

using Clock = std::chrono::steady_clock;

/// The range a check's time-out is held to: zero would leave the client's own default of ten minutes, and a
/// count of seconds past the clock's range would wrap below zero.
constexpr std::uint64_t kShortestCheckSecs = 1;
constexpr std::uint64_t kLongestCheckSecs = 300;

AppError describe_check_send_error(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpError::Kind::Timeout: return AppError::message("Request timeout");
    case net::HttpError::Kind::Connect: return AppError::message("Connection failed: " + error.text);
    default: return AppError::message(error.text);
  }
}

Task<AttemptOutcome> attempt(const std::string& base_url, const CustomUserAgent& agent,
                             std::uint64_t timeout_secs) {
  if (trim(base_url).empty()) co_return fail(AppError::message("base_url 为空"));
  net::HttpRequest request{.method = "GET",
                           .url = std::string(trim(base_url)),
                           .headers = {{"accept", "*/*"}, {"accept-encoding", "identity"}}};
  if (agent.kind == CustomUserAgent::Kind::Header) request.headers.push_back({"user-agent", agent.value});
  // Reachability is the answer's head: the body is dropped unread.
  const std::chrono::seconds limit(std::clamp(timeout_secs, kShortestCheckSecs, kLongestCheckSecs));
  request.head_timeout = limit;
  request.timeout = limit;
  const net::HttpClient client = net::get_global_http_client();
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(describe_check_send_error(response.error()));
  co_return response->status;
}

}  // namespace

StreamCheckResult make_stream_check_result(const AttemptOutcome& outcome, std::uint64_t elapsed_ms,
                                           std::uint64_t degraded_threshold_ms) {
  StreamCheckResult result;
  result.response_time_ms = elapsed_ms;
  result.tested_at = now_unix_seconds();
  if (outcome) {
    result.status = elapsed_ms > degraded_threshold_ms ? HealthStatus::Degraded : HealthStatus::Operational;
    result.success = true;
    result.message = "Reachable";
    result.http_status = static_cast<std::uint16_t>(*outcome);
  } else {
    result.status = HealthStatus::Failed;
    result.message = outcome.error().text();
  }
  return result;
}

bool is_timeout_like_message(std::string_view message) {
  return contains_any(ascii_lower(message), {"timeout", "abort", "timed out"});
}

Result<std::string> resolve_check_base_url(AppType app, const Provider& provider) {
  if (provider.category == "official") {
    constexpr std::string_view kRefusal = "Official providers do not expose a reachability-check target";
    return fail(AppError::message(std::string(kRefusal))
                    .told_as(Told::Localized, {"官方供应商没有可供检查连通性的地址", kRefusal}));
  }
  return tools::check_base_url(app, provider);
}

Task<Result<StreamCheckResult>> run_stream_check(AppType app, Provider provider, StreamCheckConfig config,
                                                 std::optional<std::string> base_url_override) {
  const CustomUserAgent agent =
      parse_custom_user_agent(provider.meta ? provider.meta->custom_user_agent : std::nullopt);
  std::optional<StreamCheckResult> result;
  for (std::uint32_t n = 0; n <= config.max_retries; ++n) {
    const Clock::time_point start = Clock::now();
    std::string base_url;
    if (base_url_override) {
      base_url = *base_url_override;
    } else {
      base_url = CO_TRY(resolve_check_base_url(app, provider));
    }
    const AttemptOutcome outcome = co_await attempt(base_url, agent, config.timeout_secs);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    result =
        make_stream_check_result(outcome, static_cast<std::uint64_t>(elapsed), config.degraded_threshold_ms);
    result->retry_count = n;
    if (result->success || !is_timeout_like_message(result->message)) break;
  }
  co_return std::move(*result);
}

StreamCheckLogEntry to_log_entry(const StreamCheckResult& result) {
  return {.status = std::string(enum_name(result.status)),
          .success = result.success,
          .message = result.message,
          .response_time_ms = result.response_time_ms,
          .http_status = result.http_status,
          .model_used = result.model_used,
          .tested_at = result.tested_at,
          .retry_count = result.retry_count};
}

}  // namespace quilvane::quota
