// Makes the provider that served a request after a failover the app's current one, at most once at a time
// per (app, provider), and tells the front end of a failover that needed no switch. The switch itself, the
// tray and the front end belong to higher folders, which `app/` plugs in as a `FailoverHost`.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/async.h"
#include "base/json.h"
#include "base/result.h"
#include "model/app_type.h"

namespace quilvane {
class Database;
}

namespace quilvane::proxy {

/// Called on a worker, and `emit_event` on any thread.
class FailoverHost {
 public:
  virtual ~FailoverHost() = default;
  /// Whether the application state is there to switch with.
  virtual bool has_state() = 0;
  /// The hot switch under takeover: true when the current provider changed.
  virtual Result<bool> hot_switch(AppType app, std::string_view provider_id) = 0;
  /// Rebuilds the tray menu; the error is logged.
  virtual Result<> refresh_tray() = 0;
  virtual Result<> emit_event(std::string_view name, const Json& payload) = 0;
};

class FailoverSwitchManager {
 public:
  /// Without a host every switch is skipped.
  FailoverSwitchManager(Database& database, std::shared_ptr<FailoverHost> host);

  /// True when the switch took effect; false when it was skipped; the hot switch's error otherwise.
  Task<Result<bool>> switch_provider_after_failover(AppType app, std::string provider_id,
                                                    std::string provider_name);

  /// Tells the front end that `failed_id` failed a request of `app` and `provider_id`, already current,
  /// answered it: nothing switches, so no switch event says it. The error is logged.
  void tell_saved(AppType app, std::string_view failed_id, std::string_view provider_id);

 private:
  Result<bool> switch_blocking(AppType app, const std::string& provider_id, const std::string& provider_name);

  Database& database_;
  std::shared_ptr<FailoverHost> host_;
  std::mutex mutex_;
  std::set<std::string> in_progress_;
};

}  // namespace quilvane::proxy
