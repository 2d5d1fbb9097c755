#include "usage/usage_events.h"

#include <atomic>
#include <chrono>

#include "base/async.h"
#include "base/log.h"
#include "model/core_events.h"

namespace quilvane::usage_events {
namespace {

std::atomic<EventSink*> sink{nullptr};
std::atomic<bool> pending{false};

Task<> emit_after_pause(EventSink* target) {
  co_await sleep_for(std::chrono::milliseconds(200));
  // Cleared before the event goes, so that a row stored while it is sent schedules the next one.
  pending.store(false, std::memory_order_release);
  emit_event(*target, kUsageLogRecorded);
}

}  // namespace

void init(EventSink& target) {
  EventSink* expected = nullptr;
  if (sink.compare_exchange_strong(expected, &target)) {
    log::info("[usage-event] AppHandle 已注入，事件推送启用");
  } else {
    log::debug("usage_events::init 重复调用，已忽略");
  }
}

void emit_usage_log_recorded() {
  EventSink* target = sink.load();
  if (!target) return;
  if (pending.exchange(true)) return;
  spawn(emit_after_pause(target));
}

}  // namespace quilvane::usage_events
