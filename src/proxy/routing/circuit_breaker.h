// One provider's circuit breaker: it opens after too many failures in a row or too high an error rate,
// refuses while open, lets one probe through after the cool-down, and closes after enough good probes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/record.h"
#include "model/proxy_config.h"

namespace quilvane::proxy {

struct CircuitBreakerConfig {
  std::uint32_t failure_threshold = 4;
  std::uint32_t success_threshold = 2;
  std::uint64_t timeout_seconds = 60;
  double error_rate_threshold = 0.6;
  std::uint32_t min_requests = 10;

  bool operator==(const CircuitBreakerConfig&) const = default;

  static CircuitBreakerConfig from_app(const AppProxyConfig& config);

  static constexpr auto fields =
      record("CircuitBreakerConfig", required("failureThreshold", &CircuitBreakerConfig::failure_threshold),
             required("successThreshold", &CircuitBreakerConfig::success_threshold),
             required("timeoutSeconds", &CircuitBreakerConfig::timeout_seconds),
             required("errorRateThreshold", &CircuitBreakerConfig::error_rate_threshold),
             required("minRequests", &CircuitBreakerConfig::min_requests));
};

enum class CircuitState { Closed, Open, HalfOpen };

constexpr auto enum_names(CircuitState) {
  return std::to_array<EnumName<CircuitState>>({{CircuitState::Closed, "closed"},
                                                {CircuitState::Open, "open"},
                                                {CircuitState::HalfOpen, "half_open"}});
}

struct CircuitBreakerStats {
  CircuitState state = CircuitState::Closed;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t consecutive_successes = 0;
  std::uint32_t total_requests = 0;
  std::uint32_t failed_requests = 0;

  static constexpr auto fields =
      record("CircuitBreakerStats", required("state", &CircuitBreakerStats::state),
             required("consecutiveFailures", &CircuitBreakerStats::consecutive_failures),
             required("consecutiveSuccesses", &CircuitBreakerStats::consecutive_successes),
             required("totalRequests", &CircuitBreakerStats::total_requests),
             required("failedRequests", &CircuitBreakerStats::failed_requests));
};

struct Admission {
  bool allowed = false;
  /// The caller holds the one half-open probe and must report it or give it back.
  bool probe = false;
};

/// Safe from any thread; no lock is held while another is taken.
class CircuitBreaker {
 public:
  using Clock = std::chrono::steady_clock;

  /// `name` tags the log lines ("claude:p1").
  CircuitBreaker(std::string name, CircuitBreakerConfig config);

  Admission allow_request();
  /// Admission without a permit, for filtering the chain.
  bool is_available();
  void record_success(bool probe);
  void record_failure(bool probe);
  void release_half_open_permit();
  void replace_config(CircuitBreakerConfig config);
  /// Manual reset to `Closed`.
  void reset();
  CircuitBreakerStats stats() const;
  CircuitState state() const;
  const std::string& name() const { return name_; }

  /// Tests move time on instead of waiting.
  void set_clock_for_test(std::function<Clock::time_point()> clock);

 private:
  CircuitBreakerConfig config() const;
  bool open_timeout_passed();
  void transition_to_open();
  void transition_to_half_open();
  void set_state(CircuitState state);
  Clock::time_point now() const;

  const std::string name_;
  mutable std::mutex state_mutex_;
  CircuitState state_ = CircuitState::Closed;
  std::optional<Clock::time_point> opened_at_;
  mutable std::mutex config_mutex_;
  CircuitBreakerConfig config_;
  std::atomic<std::uint32_t> consecutive_failures_{0};
  std::atomic<std::uint32_t> consecutive_successes_{0};
  std::atomic<std::uint32_t> total_requests_{0};
  std::atomic<std::uint32_t> failed_requests_{0};
  std::atomic<std::uint32_t> half_open_probes_{0};
  std::function<Clock::time_point()> clock_;
};

}  // namespace quilvane::proxy
