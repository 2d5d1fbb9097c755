// What a streamed answer says about its token usage, gathered while it passes: the event payloads worth
// parsing, the moment the first arrived, and one completion call when the stream is over, however it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quilvane::proxy {

class StreamUsageCollector {
 public:
  using Clock = std::chrono::steady_clock;
  /// The collected payloads, oldest first, and the milliseconds from the start to the first of them.
  using Complete = std::function<void(std::vector<Json> events, std::optional<std::uint64_t> first_event_ms)>;
  /// Which raw payload texts are worth parsing; empty for all.
  using Filter = std::function<bool(std::string_view payload)>;

  StreamUsageCollector(Clock::time_point start, Filter filter, Complete on_complete);

  bool wants(std::string_view payload) const { return !filter_ || filter_(payload); }
  void record_event(Json value);
  /// Runs the completion once; later calls do nothing.
  void finish();
  bool finished() const { return finished_; }

 private:
  const Clock::time_point start_;
  const Filter filter_;
  const Complete on_complete_;
  std::mutex mutex_;
  std::vector<Json> events_;
  std::optional<Clock::time_point> first_event_at_;
  std::atomic<bool> finished_{false};
};

}  // namespace quilvane::proxy
