// Settings of the local proxy: the listener, each app's retries, time limits and circuit breaker, and the
// optimiser and rectifier switches.
#pragma once

#include <cstdint>
#include <string>

#include "base/record.h"

namespace quilvane {

/// The listener and the global time limits (seconds).
struct ProxyConfig {
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 15721;
  std::uint8_t max_retries = 3;
  std::uint64_t request_timeout = 600;
  bool enable_logging = true;
  bool live_takeover_active = false;
  std::uint64_t streaming_first_byte_timeout = 60;
  std::uint64_t streaming_idle_timeout = 120;
  std::uint64_t non_streaming_timeout = 600;

  bool operator==(const ProxyConfig&) const = default;

  static constexpr auto fields = record(
      "ProxyConfig", required("listen_address", &ProxyConfig::listen_address),
      required("listen_port", &ProxyConfig::listen_port), required("max_retries", &ProxyConfig::max_retries),
      required("request_timeout", &ProxyConfig::request_timeout),
      required("enable_logging", &ProxyConfig::enable_logging),
      defaulted("live_takeover_active", &ProxyConfig::live_takeover_active),
      defaulted("streaming_first_byte_timeout", &ProxyConfig::streaming_first_byte_timeout),
      defaulted("streaming_idle_timeout", &ProxyConfig::streaming_idle_timeout),
      defaulted("non_streaming_timeout", &ProxyConfig::non_streaming_timeout));
};

/// One app's proxy settings (time limits in seconds).
struct AppProxyConfig {
  std::string app_type;
  bool enabled = false;
  bool auto_failover_enabled = false;
  std::uint32_t max_retries = 3;
  std::uint32_t streaming_first_byte_timeout = 60;
  std::uint32_t streaming_idle_timeout = 120;
  std::uint32_t non_streaming_timeout = 600;
  std::uint32_t circuit_failure_threshold = 4;
  std::uint32_t circuit_success_threshold = 2;
  std::uint32_t circuit_timeout_seconds = 60;
  double circuit_error_rate_threshold = 0.6;
  std::uint32_t circuit_min_requests = 10;

  bool operator==(const AppProxyConfig&) const = default;

  static constexpr auto fields =
      record("AppProxyConfig", required("appType", &AppProxyConfig::app_type),
             required("enabled", &AppProxyConfig::enabled),
             required("autoFailoverEnabled", &AppProxyConfig::auto_failover_enabled),
             required("maxRetries", &AppProxyConfig::max_retries),
             required("streamingFirstByteTimeout", &AppProxyConfig::streaming_first_byte_timeout),
             required("streamingIdleTimeout", &AppProxyConfig::streaming_idle_timeout),
             required("nonStreamingTimeout", &AppProxyConfig::non_streaming_timeout),
             required("circuitFailureThreshold", &AppProxyConfig::circuit_failure_threshold),
             required("circuitSuccessThreshold", &AppProxyConfig::circuit_success_threshold),
             required("circuitTimeoutSeconds", &AppProxyConfig::circuit_timeout_seconds),
             required("circuitErrorRateThreshold", &AppProxyConfig::circuit_error_rate_threshold),
             required("circuitMinRequests", &AppProxyConfig::circuit_min_requests));
};

/// The listener as the settings page shows it.
struct GlobalProxyConfig {
  bool proxy_enabled = false;
  std::string listen_address = "127.0.0.1";
  std::uint16_t listen_port = 15721;
  bool enable_logging = true;

  bool operator==(const GlobalProxyConfig&) const = default;

  static constexpr auto fields =
      record("GlobalProxyConfig", required("proxyEnabled", &GlobalProxyConfig::proxy_enabled),
             required("listenAddress", &GlobalProxyConfig::listen_address),
             required("listenPort", &GlobalProxyConfig::listen_port),
             required("enableLogging", &GlobalProxyConfig::enable_logging));
};

struct OptimizerConfig {
  bool enabled = false;
  bool thinking_optimizer = true;
  bool cache_injection = true;

  bool operator==(const OptimizerConfig&) const = default;

  static constexpr auto fields = record("OptimizerConfig", defaulted("enabled", &OptimizerConfig::enabled),
                                        defaulted("thinkingOptimizer", &OptimizerConfig::thinking_optimizer),
                                        defaulted("cacheInjection", &OptimizerConfig::cache_injection));
};

struct RectifierConfig {
  bool enabled = true;
  bool request_thinking_signature = true;
  bool request_thinking_budget = true;
  bool request_media_fallback = true;
  bool request_media_heuristic = true;

  bool operator==(const RectifierConfig&) const = default;

  static constexpr auto fields =
      record("RectifierConfig", defaulted("enabled", &RectifierConfig::enabled),
             defaulted("requestThinkingSignature", &RectifierConfig::request_thinking_signature),
             defaulted("requestThinkingBudget", &RectifierConfig::request_thinking_budget),
             defaulted("requestMediaFallback", &RectifierConfig::request_media_fallback),
             defaulted("requestMediaHeuristic", &RectifierConfig::request_media_heuristic));
};

/// The switches of the Copilot request optimiser.
struct CopilotOptimizerConfig {
  bool enabled = true;
  bool request_classification = true;
  bool tool_result_merging = true;
  bool compact_detection = true;
  bool deterministic_request_id = true;
  bool subagent_detection = true;
  bool warmup_downgrade = true;
  std::string warmup_model = "gpt-5-mini";
  bool strip_thinking = true;

  bool operator==(const CopilotOptimizerConfig&) const = default;

  static constexpr auto fields =
      record("CopilotOptimizerConfig", defaulted("enabled", &CopilotOptimizerConfig::enabled),
             defaulted("requestClassification", &CopilotOptimizerConfig::request_classification),
             defaulted("toolResultMerging", &CopilotOptimizerConfig::tool_result_merging),
             defaulted("compactDetection", &CopilotOptimizerConfig::compact_detection),
             defaulted("deterministicRequestId", &CopilotOptimizerConfig::deterministic_request_id),
             defaulted("subagentDetection", &CopilotOptimizerConfig::subagent_detection),
             defaulted("warmupDowngrade", &CopilotOptimizerConfig::warmup_downgrade),
             defaulted("warmupModel", &CopilotOptimizerConfig::warmup_model),
             defaulted("stripThinking", &CopilotOptimizerConfig::strip_thinking));
};

}  // namespace quilvane
