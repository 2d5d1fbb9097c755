// The one entry by which a route handler hands a client's request to the providers: it walks the provider
// chain under the circuit breakers, repairs a rejected request once where a rectifier applies, fails over to
// the next provider, and gives back the first upstream answer that started well.
//
// A handler builds a `RequestForwarder` per request (the server's shared services and the app's settings of
// the moment), moves the request into a `ForwardRequest`, and awaits `forward_request`. The answer's body has
// not been read: the handler relays or converts it, and keeps the `ActiveConnectionGuard` until the client
// has it all (or has gone).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "base/json_index.h"
#include "base/json_index_view.h"
#include "base/result.h"
#include "convert/codex_chat_history.h"
#include "convert/gemini_shadow.h"
#include "model/api_format.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "model/proxy_config.h"
#include "net/http.h"
#include "net/raw_client.h"
#include "proxy/format_plan.h"
#include "proxy/proxy_error.h"
#include "proxy/proxy_status.h"
#include "proxy/routing/provider_router.h"

namespace quilvane::proxy {

class FailoverSwitchManager;
class ManagedAccounts;
class PreparedUpstreams;

/// The Codex chat history of one running server, behind its own lock.
struct SharedCodexHistory {
  std::mutex mutex;
  CodexChatHistory history;
};

/// What every request of one running server shares. Built once with the server and dropped with it.
struct ForwarderServices {
  std::shared_ptr<ProviderRouter> router;
  std::shared_ptr<FailoverSwitchManager> failover;
  std::shared_ptr<StatusBoard> status;
  std::shared_ptr<GeminiShadowStore> gemini_shadow;
  std::shared_ptr<SharedCodexHistory> codex_history;
  /// Null while no account manager is plugged in: account-based providers then fail with their
  /// "unavailable" error.
  std::shared_ptr<ManagedAccounts> accounts;
  /// What the attempts read of each provider's record, kept while the record lives; null: read each time.
  std::shared_ptr<PreparedUpstreams> prepared;
};

/// The per-request options of the forwarder.
struct RequestForwarder {
  ForwarderServices services;
  /// The app's current provider id from the local settings when the request came; empty when none is set.
  std::string current_provider_id;
  std::optional<std::string> session_id;
  bool session_client_provided = false;
  /// How many providers may be tried: the app's retries + 1 with automatic failover on, else 1.
  std::uint32_t attempt_limit = 1;
  OptimizerConfig optimizer;
  RectifierConfig rectifier;
  CopilotOptimizerConfig copilot;
  /// Zero means not set (always so while the app's automatic failover is off).
  std::chrono::seconds request_timeout{0};
  std::chrono::seconds first_byte_timeout{0};
  /// The longest silence between a stream's chunks; zero: none.
  std::chrono::seconds stream_idle_timeout{0};

  /// The limits and the attempt count follow the app's row: with automatic failover off, one provider and
  /// no time limits.
  static RequestForwarder for_app(ForwarderServices services, const AppProxyConfig& config);
};

/// One client request, moved into the forwarder. The body is parsed once by the handler and moves into the
/// first attempt; a repair or a further provider parses the client's text again, which is rarer by far than
/// a request that goes through, so that no request pays for a copy of its tree.
struct ForwardRequest {
  AppType app = AppType::Claude;
  /// The format of the route the client called.
  ApiFormat client = ApiFormat::Anthropic;
  std::string method = "POST";
  /// The path the client called, with its query, the local prefix already removed.
  std::string path;
  /// Lower-case names, in the client's order.
  net::HttpHeaders headers;
  /// The letter case the client wrote its header names in, when the server recorded it.
  net::OriginalHeaderCases header_cases;
  Json body;
  /// The text `body` was parsed from. Without it the forwarder writes one before the first attempt, when a
  /// repair or a further provider could need it.
  std::shared_ptr<const std::string> body_text;
  /// `body_text` read as an index rather than a tree, where the route does so: `body` is then null, and the
  /// first attempt writes its upstream body from the index where it changes no more than the index can.
  std::shared_ptr<const JsonIndex> body_index;
  /// The body holds a lone UTF-16 half in a `\u` escape (`base/json_lone_surrogates.h`).
  bool lone_surrogates = false;
  /// From `ProviderRouter::select_providers_for_request`.
  ProviderChain chain;
  /// The client takes its answer as a stream: it has something before the whole answer is in.
  bool client_streams = false;
  /// Triggered by the handler when the client goes away: the upstream request is cancelled, a half-open
  /// probe is given back and nothing is reported to the breaker.
  std::stop_token stop;
};

/// Keeps one request counted among the active connections. Moves; the count falls once, when the last
/// owner lets go.
class ActiveConnectionGuard {
 public:
  ActiveConnectionGuard() = default;
  explicit ActiveConnectionGuard(std::shared_ptr<StatusBoard> status);
  ActiveConnectionGuard(ActiveConnectionGuard&&) noexcept = default;
  ActiveConnectionGuard& operator=(ActiveConnectionGuard&&) noexcept = default;
  ~ActiveConnectionGuard();

  void release();

 private:
  std::shared_ptr<StatusBoard> status_;
};

/// A whole answer handed on as it came, as the start check read it (its coding undone): its text, and the
/// index the check judged it from, kept where the text does not move.
struct CheckedAnswer {
  std::string text;
  std::optional<IndexedJson> index;
};

/// The upstream's answer as the attempt received it. A 2xx only: any other status is an `UpstreamError`.
struct UpstreamResponse {
  unsigned status = 0;
  /// As the upstream sent them.
  net::HttpHeaders headers;
  /// Not yet read, except for what the start checks looked at, which it gives again first.
  std::unique_ptr<net::BodyReader> body;
  /// What the attempt spoke: the formats, the endpoint, the vendor and the conversion.
  FormatPlan plan;
  /// A whole answer as the start check read it, where the reply is reshaped from it, so that the reply does
  /// not read it again.
  std::optional<Json> whole;
  /// A whole answer handed on as it came, where the check indexed it: the reply takes it from here and
  /// leaves `body` unread, which gives a copy of the text to a reader that reads it instead.
  std::shared_ptr<CheckedAnswer> checked;
  /// The model the final request body named.
  std::optional<std::string> final_model;
  bool streaming = false;
  /// The body is an event stream, as its first line shows (or, where it was not read, its label): one JSON
  /// answer is no stream, whatever its label says, and an event stream is one under any label.
  bool events = false;
  /// The start check saw the stream's answer begin (output, an end or an error); the relay judges the rest.
  bool start_decided = false;
  /// Cancels the upstream transfer: a pending read of `body` then ends with an error. For the time limits
  /// of the relay; dropping `body` cancels as well.
  std::function<void()> cancel;
};

/// How the serving provider's answer ended, counted once in its breaker and health, in the proxy's status,
/// and, for a provider that is not the app's current one, by the failover switch that makes it current. The
/// reply tells it when the client has the whole answer (a success) or when the answer failed after its start
/// (a failure: a stream cut, stalled or ended by an error event counts against the provider as an error
/// status would, and no provider becomes current by it). A reply whose client left counts nothing and gives
/// a half-open probe back; an outcome nobody told counts as the success its start was.
class ProviderOutcome {
 public:
  /// Who serves the answer, and what hears how it ended.
  struct Served {
    AppType app{};
    std::string provider_id;
    std::string provider_name;
    /// The provider is not the app's current one: a success makes it current.
    bool failover = false;
    /// The first provider of the request that failed before this one answered; empty when none did.
    std::string saved_from;
  };

  ProviderOutcome(const ForwarderServices& services, std::shared_ptr<CircuitBreaker> breaker, Served served,
                  bool probe);
  ProviderOutcome(const ProviderOutcome&) = delete;
  ProviderOutcome& operator=(const ProviderOutcome&) = delete;
  ~ProviderOutcome();

  void succeeded();
  /// `told`: what the proxy judged went wrong, where it judged it, for the window to word.
  void failed(std::string error, std::optional<FailureTold> told = std::nullopt);
  void abandoned();

 private:
  void report(bool success, std::optional<std::string> error, std::optional<FailureTold> told = std::nullopt);

  std::shared_ptr<ProviderRouter> router_;
  std::shared_ptr<CircuitBreaker> breaker_;
  std::shared_ptr<StatusBoard> status_;
  std::shared_ptr<FailoverSwitchManager> failover_;
  Served served_;
  bool probe_ = false;
  bool reported_ = false;
};

/// The provider travels by pointer: a `Provider` is a couple of kilobytes, and every coroutine frame that
/// holds a result (the loop's, the forwarder's, the handler's) would hold one of its own while the request
/// waits for the upstream.
struct ForwardSuccess {
  UpstreamResponse response;
  std::shared_ptr<const Provider> provider;
  ActiveConnectionGuard connection;
  /// Null only where no router counts outcomes.
  std::shared_ptr<ProviderOutcome> outcome;
};

/// What the last attempt planned, for the failure it ended in.
struct AttemptReport {
  std::optional<FormatPlan> plan;
  /// The model the request named to the provider.
  std::optional<std::string> upstream_model;
};

struct ForwardFailure {
  ProxyError error;
  /// The provider that produced the error; null when no provider was tried.
  std::shared_ptr<const Provider> provider;
  /// Of the attempt on `provider`.
  AttemptReport attempt;
};

using ForwardResult = Result<ForwardSuccess, ForwardFailure>;

/// Runs the provider loop for one request. Never throws; every failure is a `ForwardFailure`.
Task<ForwardResult> forward_request(const RequestForwarder& forwarder, ForwardRequest request);

/// The message of a request body that decompressed past the server's limit, for `InvalidRequest`.
std::string decompressed_body_limit_message(std::uint64_t limit);

/// Whether the request must end with this error rather than fail over.
bool is_non_retryable_error(const ProxyError& error, const Provider& provider);

}  // namespace quilvane::proxy
