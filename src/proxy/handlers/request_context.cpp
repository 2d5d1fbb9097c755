/*
 * Gathers what a request needs before it is sent on: its start time, the app's settings, the
 * model, a session id and the providers to try. build_request_context reads the settings first and
 * the provider chain last, and ends with an error when either cannot be had.
 * build_request_forwarder then copies limits, settings and session from the finished context into
 * a forwarder. The session and model readers need only the headers, body or path.
 */
#include "proxy/handlers/request_context.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "proxy/routing/provider_router.h"

namespace quilvane::proxy {
namespace {

// An empty value passes, so callers that need text must test for it. Non-ASCII bytes fail whether
// char is signed or not, since a negative one lies below 0x20.
bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<std::string_view> visible_header(const net::HttpHeaders& headers, std::string_view name) {
  const auto value = net::find_header(headers, name);
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return value;
}

std::string_view source_word(SessionIdSource source) {
  switch (source) {
    case SessionIdSource::MetadataUserId: return "MetadataUserId";
    case SessionIdSource::MetadataSessionId: return "MetadataSessionId";
    case SessionIdSource::Header: return "Header";
    case SessionIdSource::Generated: return "Generated";
  }
  return "Generated";
}

// The user id comes first but counts only when it holds a session marker; otherwise the plain
// "session_id" is tried. Neither is trimmed or prefixed.
std::optional<ClientSessionId> session_id_from_metadata(const Json& body) {
  const JsonView metadata = JsonView(body)["metadata"];
  if (!metadata.is_object()) return std::nullopt;
  if (const auto user_id = metadata["user_id"].string()) {
    if (auto session = session_id_from_user_id(*user_id)) {
      return ClientSessionId{std::move(*session), true, SessionIdSource::MetadataUserId};
    }
  }
  if (const auto session = metadata["session_id"].string(); session && !session->empty()) {
    return ClientSessionId{std::string(*session), true, SessionIdSource::MetadataSessionId};
  }
  return std::nullopt;
}

}  // namespace

std::uint64_t RequestContext::elapsed_ms() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_time)
          .count());
}

std::optional<std::string> session_id_from_user_id(std::string_view user_id) {
  const auto marker = user_id.find("_session_");
  if (marker == std::string_view::npos) return std::nullopt;
  // The 9 is the length of "_session_". The first marker counts, so "u_session_a_session_b" gives
  // "a_session_b".
  const std::string_view rest = user_id.substr(marker + 9);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// The app's own headers win over the body, and a UUID is made only when nothing usable is found;
// `client_provided` is false in that case alone.
ClientSessionId extract_session_id(const net::HttpHeaders& headers, const Json& body,
                                   std::string_view app_id) {
  if (app_id == "claude") {
    for (const auto name : {"x-claude-code-session-id", "claude-code-session-id"}) {
      if (auto value = visible_header(headers, name); value && !value->empty()) {
        return {std::string(*value), true, SessionIdSource::Header};
      }
    }
  }
  if (app_id == "codex" || app_id == "grokbuild") {
    const bool codex = app_id == "codex";
    const std::string_view prefix = codex ? "codex" : "grokbuild";
    // Both lists must have the same number of names, since the conditional needs one array type
    // for the two.
    const auto names = codex ? std::to_array<std::string_view>({"session_id", "x-session-id"})
                             : std::to_array<std::string_view>({"x-grok-conv-id", "x-grok-session-id"});
    for (const auto name : names) {
      if (auto value = visible_header(headers, name)) {
        const std::string_view trimmed = trim(*value);
        // Counted in characters after trimming: 20 are too few, 21 pass. A short value does not
        // end the search; the next header is tried, then the body.
        if (count_chars(trimmed) >= 21)
          return {fmt::format("{}_{}", prefix, trimmed), true, SessionIdSource::Header};
      }
    }
    if (const auto session = JsonView(body)["metadata"]["session_id"].string()) {
      const std::string_view trimmed = trim(*session);
      // This length is in bytes, so 11 is the shortest that passes. A shorter id is left to the
      // shared metadata reading below, which may still return it, but without the prefix.
      if (trimmed.size() > 10) {
        return {fmt::format("{}_{}", prefix, trimmed), true, SessionIdSource::MetadataSessionId};
      }
    }
  }
  if (auto session = session_id_from_metadata(body)) return std::move(*session);
  return {new_uuid(), false, SessionIdSource::Generated};
}

std::string model_from_gemini_path(std::string_view path) {
  const auto segments = split(path, "/");
  const auto models = std::ranges::find(segments, std::string_view("models"));
  if (models == segments.end() || std::next(models) == segments.end()) return "unknown";
  std::string_view model = *std::next(models);
  // The two cuts turn "gemini-pro:generateContent?alt=sse" into "gemini-pro". Where a mark is
  // missing, find gives npos and substr keeps the whole text.
  model = model.substr(0, model.find('?'));
  model = model.substr(0, model.find(':'));
  return model.empty() ? "unknown" : std::string(model);
}

std::string endpoint_with_query(std::string_view endpoint, bool has_query, std::string_view query) {
  // The flag decides, not the text: an empty query with the flag set still leaves a "?" at the
  // end.
  return has_query ? fmt::format("{}?{}", endpoint, query) : std::string(endpoint);
}

Task<Result<RequestContext, ProxyError>> build_request_context(ProxyContext& context,
                                                               const net::HttpHeaders& headers,
                                                               const Json& body, std::string_view display_tag,
                                                               std::string_view app_id, AppType app,
                                                               std::optional<Result<ProviderChain>> chosen) {
  RequestContext request;
  // Taken before the first wait, so the elapsed time includes reading the settings and choosing
  // the providers.
  request.start_time = std::chrono::steady_clock::now();
  // The tag and the app id are kept as views, so their text must outlive the context.
  request.display_tag = display_tag;
  request.app_id = app_id;
  request.app = app;

  // The settings of the moment, read on a worker when the database changed since the last request: the I/O
  // thread never waits on the database lock.
  auto settings = co_await context.services.router->request_settings(app);
  if (!settings) co_return fail(ProxyError::database(settings.error().text()));
  request.app_config = std::move(settings->app_config);
  request.optimizer = settings->optimizer;
  request.rectifier = settings->rectifier;
  request.copilot = settings->copilot;
  if (context.current_provider_id)
    request.current_provider_id = context.current_provider_id(app).value_or("");

  const auto model = JsonView(body)["model"].string();
  request.request_model = model ? std::string(*model) : "unknown";
  request.session = extract_session_id(headers, body, app_id);
  log::debug("[{}] Session ID: {} (from {}, client_provided: {})", display_tag, request.session.session_id,
             source_word(request.session.source), request.session.client_provided);

  // A chain handed in is moved from and the router is not asked again; an error it holds goes
  // through the same mapping as one from the router.
  Result<ProviderChain> chain =
      chosen ? std::move(*chosen) : co_await context.services.router->select_providers_for_request(app);
  if (!chain) {
    switch (chain.error().kind()) {
      case AppError::Kind::AllProvidersCircuitOpen:
        co_return fail(ProxyError::make(ProxyError::Kind::AllProvidersCircuitOpen));
      case AppError::Kind::NoProvidersConfigured:
        co_return fail(ProxyError::make(ProxyError::Kind::NoProvidersConfigured));
      default: co_return fail(ProxyError::database(chain.error().text()));
    }
  }
  // This test is what allows `front()` to be called below.
  if (chain->empty()) co_return fail(ProxyError::make(ProxyError::Kind::NoAvailableProvider));
  request.providers = std::move(*chain);
  request.provider = request.providers.front();
  log::debug("[{}] Provider: {}, model: {}, failover chain: {} providers, session: {}", display_tag,
             request.provider->name, request.request_model, request.providers.size(),
             request.session.session_id);
  co_return request;
}

RequestForwarder build_request_forwarder(const RequestContext& request, const ProxyContext& context) {
  RequestForwarder forwarder;
  forwarder.services = context.services;
  forwarder.current_provider_id = request.current_provider_id;
  forwarder.session_id = request.session.session_id;
  forwarder.session_client_provided = request.session.client_provided;
  forwarder.optimizer = request.optimizer;
  forwarder.rectifier = request.rectifier;
  forwarder.copilot = request.copilot;
  // The time limits hold whether the automatic failover is on or off; only the retries need it.
  forwarder.request_timeout = std::chrono::seconds(request.app_config.non_streaming_timeout);
  forwarder.first_byte_timeout = std::chrono::seconds(request.app_config.streaming_first_byte_timeout);
  forwarder.stream_idle_timeout = std::chrono::seconds(request.app_config.streaming_idle_timeout);
  // Without failover the attempt limit stays at the forwarder's default. With it the first try
  // counts too, so 3 retries give 4 attempts; UINT32_MAX is kept as it is, since adding one would
  // wrap to 0.
  if (request.app_config.auto_failover_enabled) {
    forwarder.attempt_limit =
        request.app_config.max_retries == UINT32_MAX ? UINT32_MAX : request.app_config.max_retries + 1;
  }
  return forwarder;
}

}  // namespace quilvane::proxy
