// What every request of one running server shares: the database, the usage log and the forwarder's
// services (router, breakers, status board).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "proxy/forwarder.h"

namespace quilvane {
class Database;
class UsageLog;
}  // namespace quilvane

namespace quilvane::proxy {

struct ProxyContext {
  Database* database = nullptr;
  UsageLog* usage_log = nullptr;
  ForwarderServices services;
  /// The app's current provider id from the local settings; empty when none. May be unset.
  std::function<std::optional<std::string>(AppType)> current_provider_id;
};

}  // namespace quilvane::proxy
