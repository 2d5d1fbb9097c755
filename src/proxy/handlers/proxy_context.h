// What every request of one running server shares: the database, the usage log, the forwarder's services,
// and the two entries into the forwarding layer.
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

/// The provider chain of a request (`ProviderRouter::select_providers_for_request`). Its failures
/// `AllProvidersCircuitOpen` and `NoProvidersConfigured` reach the client as such.
using SelectProviders = std::function<Task<Result<std::vector<Provider>>>(std::string app)>;
/// The forwarder entry (`forward_request`).
using ForwardEntry = std::function<Task<ForwardResult>(const RequestForwarder&, ForwardRequest)>;

struct ProxyContext {
  Database* database = nullptr;
  UsageLog* usage_log = nullptr;
  ForwarderServices services;
  SelectProviders select_providers;
  ForwardEntry forward;
  /// The app's current provider id from the local settings; empty when none. May be unset.
  std::function<std::optional<std::string>(AppType)> current_provider_id;
};

}  // namespace quilvane::proxy
