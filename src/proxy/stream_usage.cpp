#include "proxy/stream_usage.h"

namespace quilvane::proxy {

StreamUsageCollector::StreamUsageCollector(Clock::time_point start, Filter filter, Complete on_complete)
    : start_(start), filter_(std::move(filter)), on_complete_(std::move(on_complete)) {}

void StreamUsageCollector::record_event(Json value) {
  const std::scoped_lock lock(mutex_);
  if (!first_event_at_) first_event_at_ = Clock::now();
  events_.push_back(std::move(value));
}

void StreamUsageCollector::finish() {
  if (finished_.exchange(true)) return;
  std::vector<Json> events;
  std::optional<std::uint64_t> first_ms;
  {
    const std::scoped_lock lock(mutex_);
    events.swap(events_);
    if (first_event_at_) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(*first_event_at_ - start_);
      first_ms = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    }
  }
  if (on_complete_) on_complete_(std::move(events), first_ms);
}

}  // namespace quilvane::proxy
