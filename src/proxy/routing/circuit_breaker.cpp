#include "proxy/routing/circuit_breaker.h"

#include "base/log.h"

namespace quilvane::proxy {

CircuitBreakerConfig CircuitBreakerConfig::from_app(const AppProxyConfig& config) {
  return {config.circuit_failure_threshold, config.circuit_success_threshold, config.circuit_timeout_seconds,
          config.circuit_error_rate_threshold, config.circuit_min_requests};
}

CircuitBreaker::CircuitBreaker(std::string name, CircuitBreakerConfig config)
    : name_(std::move(name)), config_(config) {}

void CircuitBreaker::set_clock_for_test(std::function<Clock::time_point()> clock) {
  clock_ = std::move(clock);
}

CircuitBreaker::Clock::time_point CircuitBreaker::now() const { return clock_ ? clock_() : Clock::now(); }

CircuitBreakerConfig CircuitBreaker::config() const {
  const std::scoped_lock lock(config_mutex_);
  return config_;
}

CircuitState CircuitBreaker::state() const {
  const std::scoped_lock lock(state_mutex_);
  return state_;
}

bool CircuitBreaker::open_timeout_passed() {
  const auto timeout = config().timeout_seconds;
  std::optional<Clock::time_point> opened;
  {
    const std::scoped_lock lock(state_mutex_);
    opened = opened_at_;
  }
  if (!opened) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - *opened).count();
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= timeout;
}

Admission CircuitBreaker::allow_request() {
  auto current = state();
  if (current == CircuitState::Open) {
    if (!open_timeout_passed()) return {};
    log::info("[CB-001] 熔断器 Open → HalfOpen (超时恢复)");
    transition_to_half_open();
    current = state();
  }
  switch (current) {
    case CircuitState::Closed: return {true, false};
    case CircuitState::HalfOpen:
      if (half_open_probes_.fetch_add(1) == 0) return {true, true};
      half_open_probes_.fetch_sub(1);
      return {};
    case CircuitState::Open: return {};
  }
  return {};
}

bool CircuitBreaker::is_available() {
  const auto current = state();
  if (current != CircuitState::Open) return true;
  if (!open_timeout_passed()) return false;
  log::info("[CB-001] 熔断器 Open → HalfOpen (超时恢复)");
  transition_to_half_open();
  return true;
}

void CircuitBreaker::release_half_open_permit() {
  auto probes = half_open_probes_.load();
  while (probes > 0 && !half_open_probes_.compare_exchange_weak(probes, probes - 1)) {
  }
}

void CircuitBreaker::record_success(bool probe) {
  const auto snapshot = state();
  const auto settings = config();
  if (probe) release_half_open_permit();
  consecutive_failures_ = 0;
  total_requests_.fetch_add(1);
  if (snapshot != CircuitState::HalfOpen) return;
  if (consecutive_successes_.fetch_add(1) + 1 >= settings.success_threshold) {
    log::info("[CB-002] 熔断器 HalfOpen → Closed (恢复正常)");
    set_state(CircuitState::Closed);
  }
}

void CircuitBreaker::record_failure(bool probe) {
  const auto snapshot = state();
  const auto settings = config();
  if (probe) release_half_open_permit();
  const auto failures = consecutive_failures_.fetch_add(1) + 1;
  const auto total = total_requests_.fetch_add(1) + 1;
  const auto failed = failed_requests_.fetch_add(1) + 1;
  consecutive_successes_ = 0;
  switch (snapshot) {
    case CircuitState::HalfOpen:
      log::warn("[CB-003] 熔断器 HalfOpen 探测失败 → Open");
      transition_to_open();
      return;
    case CircuitState::Open: return;
    case CircuitState::Closed: break;
  }
  if (failures >= settings.failure_threshold) {
    log::warn("[CB-004] 熔断器触发: 连续失败 {} 次 → Open", failures);
    transition_to_open();
    return;
  }
  if (total >= settings.min_requests) {
    const double rate = static_cast<double>(failed) / static_cast<double>(total);
    if (rate >= settings.error_rate_threshold) {
      log::warn("[CB-005] 熔断器触发: 错误率 {:.1f}% → Open", rate * 100.0);
      transition_to_open();
    }
  }
}

void CircuitBreaker::transition_to_open() {
  {
    const std::scoped_lock lock(state_mutex_);
    state_ = CircuitState::Open;
    opened_at_ = now();
  }
  consecutive_failures_ = 0;
  consecutive_successes_ = 0;
}

void CircuitBreaker::transition_to_half_open() {
  const std::scoped_lock lock(state_mutex_);
  if (state_ != CircuitState::Open) return;
  state_ = CircuitState::HalfOpen;
  consecutive_successes_ = 0;
  half_open_probes_ = 0;
}

void CircuitBreaker::set_state(CircuitState state) {
  {
    const std::scoped_lock lock(state_mutex_);
    state_ = state;
  }
  consecutive_failures_ = 0;
  consecutive_successes_ = 0;
  total_requests_ = 0;
  failed_requests_ = 0;
}

void CircuitBreaker::replace_config(CircuitBreakerConfig config) {
  const std::scoped_lock lock(config_mutex_);
  config_ = config;
}

void CircuitBreaker::reset() {
  log::info("[CB-006] 熔断器手动重置 → Closed");
  set_state(CircuitState::Closed);
}

CircuitBreakerStats CircuitBreaker::stats() const {
  return {state(), consecutive_failures_.load(), consecutive_successes_.load(), total_requests_.load(),
          failed_requests_.load()};
}

}  // namespace quilvane::proxy
