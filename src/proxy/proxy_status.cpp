#include "proxy/proxy_status.h"

#include <algorithm>

#include "base/saturating.h"

namespace quilvane::proxy {

void StatusBoard::mark_running(std::string address, std::uint16_t port) {
  const std::scoped_lock lock(mutex_);
  status_.running = true;
  status_.address = std::move(address);
  status_.port = port;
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
  const auto target = std::ranges::find(
      targets_, app, [](const Target& each) -> const std::string& { return each.shown.app_type; });
  if (target == targets_.end()) {
    targets_.push_back({{std::string(app), std::string(provider_name), std::string(provider_id)}, {}});
  } else if (target->shown.provider_id != provider_id) {
    // The last answer was another provider's.
    *target = {{std::string(app), std::string(provider_name), std::string(provider_id)}, {}};
  } else if (target->shown.provider_name != provider_name) {
    target->shown.provider_name = provider_name;
  }
}

void StatusBoard::answered(std::string_view app, std::string_view provider_id, std::string_view provider_name,
                           unsigned status) {
  const Timestamp at = now();
  const std::scoped_lock lock(mutex_);
  const auto target = std::ranges::find(
      targets_, app, [](const Target& each) -> const std::string& { return each.shown.app_type; });
  if (target == targets_.end()) {
    targets_.push_back({{std::string(app), std::string(provider_name), std::string(provider_id)}, {}});
    targets_.back().shown.last_status = status;
    targets_.back().answered_at = at;
    return;
  }
  // The same app answered by the same provider, as most requests are, changes only the status and the moment.
  ActiveTarget& shown = target->shown;
  if (shown.provider_id != provider_id) shown.provider_id = provider_id;
  if (shown.provider_name != provider_name) shown.provider_name = provider_name;
  shown.last_status = status;
  target->answered_at = at;
}

void StatusBoard::succeeded(std::string_view app, std::string_view provider_id,
                            std::string_view provider_name, bool failover) {
  set_active_target(app, provider_id, provider_name);
  const std::scoped_lock lock(mutex_);
  status_.success_requests = saturating_add(status_.success_requests, 1);
  status_.last_error.reset();
  if (failover) status_.failover_count = saturating_add(status_.failover_count, 1);
  recompute_rate();
}

void StatusBoard::provider_failed(std::string text) {
  const std::scoped_lock lock(mutex_);
  status_.last_error = std::move(text);
}

void StatusBoard::request_failed(std::string text) {
  const std::scoped_lock lock(mutex_);
  status_.failed_requests = saturating_add(status_.failed_requests, 1);
  status_.last_error = std::move(text);
  recompute_rate();
}

void StatusBoard::recompute_rate() {
  if (status_.total_requests == 0) return;
  status_.success_rate = static_cast<float>(static_cast<double>(status_.success_requests) /
                                            static_cast<double>(status_.total_requests) * 100.0);
}

ProxyStatus StatusBoard::snapshot() const {
  const std::scoped_lock lock(mutex_);
  ProxyStatus copy = status_;
  if (started_) {
    copy.uptime_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *started_)
            .count());
  }
  if (last_request_at_) copy.last_request_at = format_rfc3339(*last_request_at_);
  copy.active_targets.reserve(targets_.size());
  for (const Target& target : targets_) {
    ActiveTarget& shown = copy.active_targets.emplace_back(target.shown);
    if (target.answered_at) shown.last_answered_at = format_rfc3339(*target.answered_at);
  }
  return copy;
}

}  // namespace quilvane::proxy
