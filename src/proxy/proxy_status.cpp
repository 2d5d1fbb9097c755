/*
 * Keeps the proxy's live state and counters under one mutex and hands out copies of them. A
 * request is counted when accepted, and its outcome then updates the success or failure count and
 * the rate. The start time, last request time and targets are held beside the status and joined to
 * it only in a snapshot.
 */
#include "proxy/proxy_status.h"

#include <algorithm>

#include "base/saturating.h"

namespace quilvane::proxy {

void StatusBoard::mark_running(std::string address, std::uint16_t port) {
  const std::scoped_lock lock(mutex_);
  status_.running = true;
  status_.address = std::move(address);
  status_.port = port;
  // A steady clock keeps the uptime right when the system time is changed. The counters are not
  // reset here.
  started_ = std::chrono::steady_clock::now();
}

void StatusBoard::mark_stopped() {
  const std::scoped_lock lock(mutex_);
  // Where it listened stays to be read; only the running time goes.
  status_.running = false;
  started_.reset();
}

void StatusBoard::request_accepted() {
  const std::scoped_lock lock(mutex_);
  status_.active_connections = saturating_add(status_.active_connections, 1);
  status_.total_requests = saturating_add(status_.total_requests, 1);
  last_request_at_ = now();
}

// Must be called once for each `request_accepted`, or the active count drifts.
void StatusBoard::request_finished() {
  const std::scoped_lock lock(mutex_);
  status_.active_connections = saturating_sub(status_.active_connections, 1);
}

void StatusBoard::trying(std::string_view provider_id, std::string_view provider_name) {
  const std::scoped_lock lock(mutex_);
  status_.current_provider = std::string(provider_name);
  status_.current_provider_id = std::string(provider_id);
}

void StatusBoard::set_active_target(std::string_view app, std::string_view provider_id,
                                    std::string_view provider_name) {
  const std::scoped_lock lock(mutex_);
  // Each app has one entry, found by linear search; a new app goes to the end.
  const auto target = std::ranges::find(targets_, app, &ActiveTarget::app_type);
  if (target == targets_.end()) {
    targets_.push_back({std::string(app), std::string(provider_name), std::string(provider_id)});
    return;
  }
  // The same app served by the same provider, as most requests are, changes nothing.
  if (target->provider_id != provider_id) target->provider_id = provider_id;
  if (target->provider_name != provider_name) target->provider_name = provider_name;
}

void StatusBoard::answered(std::string_view app, std::string_view provider_id,
                           std::string_view provider_name) {
  set_active_target(app, provider_id, provider_name);
}

void StatusBoard::succeeded(std::string_view app, std::string_view provider_id,
                            std::string_view provider_name, bool failover) {
  // This takes the mutex itself, so it has to come before the lock below; a plain std::mutex would
  // deadlock the other way round.
  set_active_target(app, provider_id, provider_name);
  const std::scoped_lock lock(mutex_);
  status_.success_requests = saturating_add(status_.success_requests, 1);
  status_.last_error.reset();
  status_.last_failure.reset();
  if (failover) status_.failover_count = saturating_add(status_.failover_count, 1);
  recompute_rate();
}

// Leaves only the text: one provider's failure is not yet a failed request, so no count changes.
void StatusBoard::provider_failed(std::string text) {
  const std::scoped_lock lock(mutex_);
  status_.last_error = std::move(text);
}

void StatusBoard::request_failed(std::string text, RequestFailure failure) {
  const std::scoped_lock lock(mutex_);
  status_.failed_requests = saturating_add(status_.failed_requests, 1);
  status_.last_error = std::move(text);
  status_.last_failure = std::move(failure);
  recompute_rate();
}

// The caller holds the mutex. Requests still under way count in the total: 10 accepted, 8
// succeeded and 1 failed gives 80.
void StatusBoard::recompute_rate() {
  if (status_.total_requests == 0) return;
  status_.success_rate = static_cast<float>(static_cast<double>(status_.success_requests) /
                                            static_cast<double>(status_.total_requests) * 100.0);
}

ProxyStatus StatusBoard::snapshot() const {
  const std::scoped_lock lock(mutex_);
  ProxyStatus copy = status_;
  // Worked out on the copy at each call, in whole seconds: 59.9 s reads 59.
  if (started_) {
    copy.uptime_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *started_)
            .count());
  }
  if (last_request_at_) copy.last_request_at = format_rfc3339(*last_request_at_);
  copy.active_targets = targets_;
  return copy;
}

}  // namespace quilvane::proxy
