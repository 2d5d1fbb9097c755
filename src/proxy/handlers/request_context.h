// What one request carries from its intake to its usage row: the app's settings of the moment, the
// provider chain, the model asked for, the client's session and the start instant.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "base/result.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "model/proxy_config.h"
#include "net/http.h"
#include "proxy/forwarder.h"
#include "proxy/handlers/proxy_context.h"
#include "proxy/proxy_error.h"

namespace quilvane::proxy {

enum class SessionIdSource { MetadataUserId, MetadataSessionId, Header, Generated };

struct ClientSessionId {
  std::string session_id;
  bool client_provided = false;
  SessionIdSource source = SessionIdSource::Generated;
};

struct RequestContext {
  std::chrono::steady_clock::time_point start_time;
  std::string_view display_tag;
  std::string_view app_id;
  AppType app = AppType::Claude;
  AppProxyConfig app_config;
  OptimizerConfig optimizer;
  RectifierConfig rectifier;
  CopilotOptimizerConfig copilot;
  std::string current_provider_id;
  /// Never empty once built. `provider` is the first at first, then the one that served or failed last; by
  /// pointer, since a coroutine frame that holds a context (or a result with one) holds all of it.
  ProviderChain providers;
  std::shared_ptr<const Provider> provider;
  std::string request_model;
  std::optional<std::string> upstream_model;
  ClientSessionId session;

  std::uint64_t elapsed_ms() const;
};

/// The session the client named in its headers or its body, else a fresh UUID.
ClientSessionId extract_session_id(const net::HttpHeaders& headers, const Json& body,
                                   std::string_view app_id);
/// The text after "_session_" in a `metadata.user_id`, when there is any.
std::optional<std::string> session_id_from_user_id(std::string_view user_id);
/// The model of a Gemini path: the segment after "models", up to ":" or "?"; "unknown" when none.
std::string model_from_gemini_path(std::string_view path);
/// The route's endpoint, with the client's query when it sent one.
std::string endpoint_with_query(std::string_view endpoint, bool has_query, std::string_view query);

/// Reads the app's settings and asks for the provider chain, unless the caller asked for it already
/// (`chosen`). `NoAvailableProvider` for an empty chain.
Task<Result<RequestContext, ProxyError>> build_request_context(
    ProxyContext& context, const net::HttpHeaders& headers, const Json& body, std::string_view display_tag,
    std::string_view app_id, AppType app, std::optional<Result<ProviderChain>> chosen = std::nullopt);

/// The forwarder's options for this request: with automatic failover off, one attempt and no time limits.
RequestForwarder build_request_forwarder(const RequestContext& request, const ProxyContext& context);

}  // namespace quilvane::proxy
