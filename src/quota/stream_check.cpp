#include "quota/stream_check.h"

#include "base/text.h"
#include "base/time.h"
#include "model/vendor_hosts.h"
#include "net/global_client.h"

namespace quilvane::quota {

namespace {

using Clock = std::chrono::steady_clock;

AppError describe_check_send_error(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpError::Kind::Timeout: return AppError::message("Request timeout");
    case net::HttpError::Kind::Connect: return AppError::message("Connection failed: " + error.text);
    default: return AppError::message(error.text);
  }
}

Result<std::string> require_base_url(std::string base_url) {
  if (trim(base_url).empty())
    return fail(AppError::message("Failed to extract base_url: base URL is missing"));
  return base_url;
}

Task<AttemptOutcome> attempt(const std::string& base_url, const CustomUserAgent& agent,
                             std::uint64_t timeout_secs) {
  if (trim(base_url).empty()) co_return fail(AppError::message("base_url 为空"));
  net::HttpRequest request{.method = "GET",
                           .url = std::string(trim(base_url)),
                           .headers = {{"accept", "*/*"}, {"accept-encoding", "identity"}}};
  if (agent.kind == CustomUserAgent::Kind::Header) request.headers.push_back({"user-agent", agent.value});
  // Reachability is the answer's head: the body is dropped unread.
  request.head_timeout = std::chrono::seconds(timeout_secs);
  request.timeout = std::chrono::seconds(timeout_secs);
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

Result<std::string> resolve_check_base_url(AppType app, const Provider& provider,
                                           const LiveConfigReaders& readers) {
  if (provider.category == "official")
    return fail(AppError::message("Official providers do not expose a reachability-check target"));
  const JsonView settings(provider.settings_config);
  const auto trimmed = [](JsonView value) { return std::string(trim(value.text())); };
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop:
    case AppType::Codex:
    case AppType::GrokBuild:
    case AppType::Gemini:
      return require_base_url(extract_provider_credentials(provider, app, readers).base_url);
    case AppType::OpenCode: {
      if (std::string own = trimmed(settings["options"]["baseURL"]); !own.empty()) return own;
      const std::string_view package = trim(settings["npm"].text());
      if (package == "@ai-sdk/anthropic") return std::string(vendor_hosts::kAnthropicApiRoot);
      if (package == "@ai-sdk/openai") return std::string(vendor_hosts::kOpenAiApiRoot);
      if (package == "@ai-sdk/google") return std::string(vendor_hosts::kGeminiApiRoot);
      return fail(AppError::localized(
          "opencode_base_url_missing", "OpenCode 供应商缺少 options.baseURL，且当前 SDK 包没有默认端点",
          "OpenCode provider is missing `options.baseURL` and the SDK package has no "
          "default endpoint"));
    }
    case AppType::OpenClaw: {
      if (std::string own = trimmed(settings["baseUrl"]); !own.empty()) return own;
      return fail(AppError::localized("openclaw_base_url_missing", "OpenClaw 供应商缺少 baseUrl",
                                      "OpenClaw provider is missing `baseUrl`"));
    }
    case AppType::Hermes: {
      if (std::string own = trimmed(settings["base_url"]); !own.empty()) return own;
      return fail(AppError::localized("hermes_base_url_missing", "Hermes 供应商缺少 base_url",
                                      "Hermes provider is missing `base_url`"));
    }
    case AppType::Pi:
      if (!readers.pi_base_url) return fail(AppError::message("Failed to extract base_url: no reader"));
      return readers.pi_base_url(provider.settings_config);
  }
  return fail(AppError::message("Failed to extract base_url: unknown app"));
}

Task<Result<StreamCheckResult>> run_stream_check(AppType app, Provider provider, StreamCheckConfig config,
                                                 std::optional<std::string> base_url_override,
                                                 LiveConfigReaders readers) {
  const CustomUserAgent agent =
      parse_custom_user_agent(provider.meta ? provider.meta->custom_user_agent : std::nullopt);
  std::optional<StreamCheckResult> result;
  for (std::uint32_t n = 0; n <= config.max_retries; ++n) {
    const Clock::time_point start = Clock::now();
    std::string base_url;
    if (base_url_override) {
      base_url = *base_url_override;
    } else {
      base_url = CO_TRY(resolve_check_base_url(app, provider, readers));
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
