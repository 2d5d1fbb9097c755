#include "commands/usage_refresh.h"

#include <atomic>

namespace quilvane {

namespace {

std::atomic<bool> tray_refresh_pending = false;

Task<> retitle_after_pause(AppHandle& app) {
  co_await sleep_for(std::chrono::milliseconds(50));
  tray_refresh_pending.store(false, std::memory_order_release);
  // The menu reads the store: a worker builds it.
  post_blocking([&app] {
    if (app.refresh_tray_menu) app.refresh_tray_menu();
  });
}

}  // namespace

void schedule_tray_refresh(AppHandle& app) {
  if (tray_refresh_pending.exchange(true)) return;
  spawn(retitle_after_pause(app));
}

}  // namespace quilvane
