// The steps of an attempt after its request is made: the request sent within the time limits, and the
// start of the answer checked, so that a failure is still a failure while the next provider can be tried.
// What the attempt decided about the provider before sending is the plan both read.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/json_index.h"
#include "base/result.h"
#include "base/url.h"
#include "net/http.h"
#include "proxy/format_plan.h"
#include "proxy/forwarder.h"
#include "proxy/optimizers/copilot_optimizer.h"
#include "proxy/proxy_error.h"
#include "proxy/upstream/attempt.h"
#include "proxy/upstream/endpoint.h"
#include "proxy/upstream/prepared_upstream.h"

namespace quilvane::proxy {

/// The attempt's cancellation: the client's stop and the attempt's own time limits both trigger it. It
/// lives as long as the upstream body that depends on it.
struct AttemptCancel {
  std::stop_source source;
  std::optional<std::stop_callback<std::function<void()>>> forward;

  explicit AttemptCancel(std::stop_token client) {
    forward.emplace(std::move(client), [this] { source.request_stop(); });
  }
};

/// What one attempt decided about the provider before anything is sent: who it is, the wire format, where
/// the request goes, and how its body and headers are to be made. Each step of the attempt fills in its part.
struct AttemptPlan {
  FormatPlan formats;
  bool is_full_url = false;
  bool is_copilot = false;
  bool codex_official = false;
  bool claude_code_impersonation = false;
  /// Where the provider's record sends the request and with what, as read once for the record.
  std::shared_ptr<const PreparedUpstream> upstream;
  std::string base_url;
  UpstreamEndpoint endpoint;
  std::string url;
  /// `url` parsed, once, for the Host header, the log line and the raw client; empty when it has no host.
  std::optional<Url> target;
  bool one_m_context = false;
  std::optional<CopilotClassification> classification;
  std::optional<std::string> final_model;
  bool is_streaming = false;
  bool force_identity = false;
};

/// The upstream body: its text, or the writer's pieces of the client's text (which the attempt's input
/// keeps).
struct UpstreamBytes {
  std::string text;
  std::optional<JsonPieces> pieces;
  std::string_view document;

  std::size_t size() const { return pieces ? pieces->size() : text.size(); }
};

/// The request sent within the time limits: by the raw client where the header case must be kept, else by
/// the pooled one.
Task<Result<net::HttpResponse, ProxyError>> send_request(const AttemptInput& in, const AttemptPlan& plan,
                                                         net::HttpHeaders headers, UpstreamBytes bytes,
                                                         AttemptCancel& cancel);

/// The start of the answer checked: an error status, a stream that shows nothing in time, or a 2xx that
/// reports a failure is a failure while the next provider can be tried.
Task<Result<UpstreamResponse, ProxyError>> check_start(const AttemptInput& in, const AttemptPlan& plan,
                                                       net::HttpResponse response,
                                                       std::shared_ptr<AttemptCancel> cancel);

}  // namespace quilvane::proxy
