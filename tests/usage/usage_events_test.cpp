/*
 * Checks that 50 usage notifications in a row reach the sink as one event and that a later one
 * produces a second, polling a mutex-guarded list that another thread may append to.
 */
#include "usage/usage_events.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quilvane {
namespace {

struct RecordingSink final : EventSink {
  std::mutex mutex;
  std::vector<std::string> events;
  void emit(std::string_view event, const Json&) override {
    const std::scoped_lock lock(mutex);
    events.emplace_back(event);
  }
  std::size_t count() {
    const std::scoped_lock lock(mutex);
    return events.size();
  }
};

TEST(UsageEventsTest, ABurstOfRowsIsOneEvent) {
  // Static storage keeps the sink alive after the test body returns, so a late event still finds a
  // valid object.
  static RecordingSink sink;
  usage_events::emit_usage_log_recorded();  // Before the sink is set: nothing.
  usage_events::init(sink);
  for (int i = 0; i < 50; ++i) usage_events::emit_usage_log_recorded();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sink.count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A timeout ends the test here, before events[0] is read from an empty vector.
  ASSERT_EQ(sink.count(), 1u);
  EXPECT_EQ(sink.events[0], "usage-log-recorded");

  // Once sent, the next row schedules the next event.
  usage_events::emit_usage_log_recorded();
  // The deadline is not renewed: both waits share the same five seconds.
  while (sink.count() == 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sink.count(), 2u);
}

}  // namespace
}  // namespace quilvane
