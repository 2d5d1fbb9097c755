// What a running proxy tells about itself: the counters of its requests, the provider each app is served by,
// and the moments it started and was last asked. One board per server, read by `/status` and by the status
// command alike, so both answer the same snapshot.
//
// Its active targets, the Proxy screen's rows of tools, carry each tool's last answer with the provider that
// gave it (set when the answer's row is), so that a failover's dead provider never lends the one that served
// its status; a stopped server keeps its address and port here. The moments of the last request and of each
// tool's last answer are kept as times, and written as text only when the board is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/time.h"
#include "base/told.h"

namespace quilvane::proxy {

struct ActiveTarget {
  std::string app_type;
  std::string provider_name;
  std::string provider_id;
  bool operator==(const ActiveTarget&) const = default;

  static constexpr auto fields = record("ActiveTarget", required("app_type", &ActiveTarget::app_type),
                                        required("provider_name", &ActiveTarget::provider_name),
                                        required("provider_id", &ActiveTarget::provider_id));
};

/// One provider's attempt at a request that failed, for the window to word in its language: `reason` is
/// "status" (the upstream answered an error status, `status`), "timeout", "connection" (it could not be
/// reached) or "other"; `detail`, the upstream's or the connection's own words; `told`, what the proxy
/// judged went wrong, where it judged it, which the window words in place of the detail.
struct FailedAttempt {
  std::string provider_name;
  std::string reason;
  std::uint16_t status = 0;
  std::string detail;
  std::optional<FailureTold> told;
  bool operator==(const FailedAttempt&) const = default;

  static constexpr auto fields =
      record("FailedAttempt", required("provider_name", &FailedAttempt::provider_name),
             required("reason", &FailedAttempt::reason), required("status", &FailedAttempt::status),
             required("detail", &FailedAttempt::detail), optional("told", &FailedAttempt::told).omit_none());
};

/// How the last failed request ended: `how` is "all_failed" (every provider tried failed), "breakers_open"
/// (none could be tried), "failed" (it ended with one provider's failure) or "broke_off" (the answer broke
/// off after it began); with each attempt that failed, in order.
struct RequestFailure {
  std::string how;
  std::vector<FailedAttempt> attempts;
  bool operator==(const RequestFailure&) const = default;

  static constexpr auto fields = record("RequestFailure", required("how", &RequestFailure::how),
                                        required("attempts", &RequestFailure::attempts));
};

struct ProxyStatus {
  bool running = false;
  std::string address;
  std::uint16_t port = 0;
  std::uint64_t active_connections = 0;
  std::uint64_t total_requests = 0;
  std::uint64_t success_requests = 0;
  std::uint64_t failed_requests = 0;
  float success_rate = 0;
  std::uint64_t uptime_seconds = 0;
  std::optional<std::string> current_provider;
  std::optional<std::string> current_provider_id;
  std::optional<std::string> last_request_at;
  std::optional<std::string> last_error;
  std::optional<RequestFailure> last_failure;
  std::uint64_t failover_count = 0;
  std::vector<ActiveTarget> active_targets;

  static constexpr auto fields = record(
      "ProxyStatus", required("running", &ProxyStatus::running), required("address", &ProxyStatus::address),
      required("port", &ProxyStatus::port), required("active_connections", &ProxyStatus::active_connections),
      required("total_requests", &ProxyStatus::total_requests),
      required("success_requests", &ProxyStatus::success_requests),
      required("failed_requests", &ProxyStatus::failed_requests),
      required("success_rate", &ProxyStatus::success_rate),
      required("uptime_seconds", &ProxyStatus::uptime_seconds),
      optional("current_provider", &ProxyStatus::current_provider),
      optional("current_provider_id", &ProxyStatus::current_provider_id),
      optional("last_request_at", &ProxyStatus::last_request_at),
      optional("last_error", &ProxyStatus::last_error), optional("last_failure", &ProxyStatus::last_failure),
      required("failover_count", &ProxyStatus::failover_count),
      required("active_targets", &ProxyStatus::active_targets));
};

/// The status of one running server. Every method takes the lock for one short update; none waits on
/// anything else, so tasks may call them.
class StatusBoard {
 public:
  /// The server calls this once it listens; uptime counts from here.
  void mark_running(std::string address, std::uint16_t port);
  /// Not running, with no uptime; the address, the port and the counters stay as they were.
  void mark_stopped();

  /// A request came in: one more active connection and one more request, stamped now.
  void request_accepted();
  /// The request has been answered or abandoned.
  void request_finished();
  void trying(std::string_view provider_id, std::string_view provider_name);
  /// The provider a taken-over app is routed to, recorded when it is switched rather than when it serves.
  void set_active_target(std::string_view app, std::string_view provider_id, std::string_view provider_name);
  /// `failover`: the serving provider is not the app's current one.
  void succeeded(std::string_view app, std::string_view provider_id, std::string_view provider_name,
                 bool failover);
  /// The app's request was answered by (or, failing, last asked of) this provider.
  void answered(std::string_view app, std::string_view provider_id, std::string_view provider_name);
  /// A provider was given up and the next one is tried.
  void provider_failed(std::string text);
  /// The request ended in failure: the core's text, and the failure as the window words it.
  void request_failed(std::string text, RequestFailure failure);

  /// A copy, with the uptime and the targets of the moment.
  ProxyStatus snapshot() const;

 private:
  void recompute_rate();

  mutable std::mutex mutex_;
  ProxyStatus status_;
  std::optional<Timestamp> last_request_at_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  std::vector<ActiveTarget> targets_;
};

}  // namespace quilvane::proxy
