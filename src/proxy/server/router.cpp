/*
 * Matches a request's path and method against one constant table and hands it to the handler that
 * the matching row names. A row carries either a pointer to an `ApiRoute`, the fixed arguments for
 * `handle_api_request`, or a `Service` value for the replies chosen in the switch at the end. The
 * `ApiRoute` constants are built at compile time and nothing here changes them, so concurrent
 * requests share them without locking. Adding a path means adding a row, plus a new constant if
 * its arguments differ from the existing ones.
 */
#include "proxy/server/router.h"

#include <span>

#include "base/json.h"
#include "base/time.h"
#include "proxy/handlers/api_handler.h"

namespace quilvane::proxy {
namespace {

enum class Service { Health, Status, ClaudeDesktopModels, CodexModels };

constexpr ApiRoute kClaude{.client = ClientFormat::Anthropic,
                           .display_tag = "Claude",
                           .app_id = "claude",
                           .app = AppType::Claude,
                           .reads_as_index = false};
constexpr ApiRoute kClaudePrefixed{.client = ClientFormat::Anthropic,
                                   .display_tag = "Claude",
                                   .app_id = "claude",
                                   .app = AppType::Claude,
                                   .local_prefix = "/claude"};
/// The same route, its requests read as an index of spans (see `ApiRoute::reads_as_index`).
constexpr ApiRoute read_as_index(ApiRoute route) {
  // `route` is a by-value copy, so the constant passed in keeps its own flag.
  route.reads_as_index = true;
  return route;
}
constexpr ApiRoute kClaudeIndexed = read_as_index(kClaude);
constexpr ApiRoute kClaudePrefixedIndexed = read_as_index(kClaudePrefixed);

constexpr ApiRoute kClaudeDesktop{.client = ClientFormat::Anthropic,
                                  .display_tag = "Claude Desktop",
                                  .app_id = "claude-desktop",
                                  .app = AppType::ClaudeDesktop,
                                  .local_prefix = "/claude-desktop",
                                  .gateway_token = true};

// Several paths share one result: "/responses", "/v1/v1/responses" and "/codex/v1/responses" all
// carry the endpoint "/responses". `openai_errors` is false only for a Chat client without
// `pass_through`; of the constants below, that is `kCodexChat` alone.
constexpr ApiRoute codex_route(ClientFormat client, std::string_view endpoint, bool pass_through = false) {
  return ApiRoute{.client = client,
                  .display_tag = "Codex",
                  .app_id = "codex",
                  .app = AppType::Codex,
                  .endpoint = endpoint,
                  .decompress = true,
                  .pass_through = pass_through,
                  .openai_errors = client != ClientFormat::Chat || pass_through};
}

constexpr ApiRoute grok_route(std::string_view endpoint) {
  return ApiRoute{.client = ClientFormat::Responses,
                  .display_tag = "Grok Build",
                  .app_id = "grokbuild",
                  .app = AppType::GrokBuild,
                  .endpoint = endpoint,
                  .decompress = true,
                  .openai_errors = true};
}

constexpr ApiRoute kCodexChat = codex_route(ClientFormat::Chat, "/chat/completions");
constexpr ApiRoute kResponses = codex_route(ClientFormat::Responses, "/responses");
constexpr ApiRoute kResponsesCompact = codex_route(ClientFormat::Responses, "/responses/compact");
constexpr ApiRoute kGrokResponses = grok_route("/responses");
constexpr ApiRoute kGrokResponsesCompact = grok_route("/responses/compact");
constexpr ApiRoute kSearch = codex_route(ClientFormat::Responses, "/alpha/search", true);
constexpr ApiRoute kImageGenerations = codex_route(ClientFormat::Responses, "/images/generations", true);
constexpr ApiRoute kImageEdits = codex_route(ClientFormat::Responses, "/images/edits", true);

// `prefix` is the leading part of the local path that the matching rows share: "/gemini" for both
// "/gemini/v1beta/" and "/gemini/v1/", and empty for "/v1beta/".
constexpr ApiRoute gemini_route(std::string_view prefix) {
  return ApiRoute{.client = ClientFormat::Gemini,
                  .display_tag = "Gemini",
                  .app_id = "gemini",
                  .app = AppType::Gemini,
                  .local_prefix = prefix};
}
constexpr ApiRoute kGemini = gemini_route("");
constexpr ApiRoute kGeminiPrefixed = gemini_route("/gemini");

// The rows of `kRoutes` fill this by position, so reordering the fields would change what each row
// means.
struct Route {
  std::string_view path;
  /// The path is a prefix that must be followed by at least one more character.
  bool prefix = false;
  /// Empty: any method. "GET" also answers HEAD.
  std::string_view method;
  // When set, it decides the handler and `service` is ignored.
  const ApiRoute* api = nullptr;
  // Rows with an `api` leave this at Health, which is why `api` has to be tested first.
  Service service = Service::Health;
};

// The addresses stored here stay valid because the constants live at namespace scope. The slash
// that ends a prefix keeps neighbours apart: "/gemini/v1beta/x" does not start with "/gemini/v1/",
// since a "b" stands where the slash would be.
constexpr Route kRoutes[] = {
    {"/health", false, "GET", nullptr, Service::Health},
    {"/status", false, "GET", nullptr, Service::Status},
    {"/v1/messages", false, "POST", &kClaudeIndexed},
    {"/claude/v1/messages", false, "POST", &kClaudePrefixedIndexed},
    {"/claude-desktop/v1/models", false, "GET", nullptr, Service::ClaudeDesktopModels},
    {"/claude-desktop/v1/messages", false, "POST", &kClaudeDesktop},
    {"/chat/completions", false, "POST", &kCodexChat},
    {"/v1/chat/completions", false, "POST", &kCodexChat},
    {"/v1/v1/chat/completions", false, "POST", &kCodexChat},
    {"/codex/v1/chat/completions", false, "POST", &kCodexChat},
    {"/models", false, "GET", nullptr, Service::CodexModels},
    {"/v1/models", false, "GET", nullptr, Service::CodexModels},
    {"/responses", false, "POST", &kResponses},
    {"/v1/responses", false, "POST", &kResponses},
    {"/v1/v1/responses", false, "POST", &kResponses},
    {"/codex/v1/responses", false, "POST", &kResponses},
    {"/grokbuild/v1/responses", false, "POST", &kGrokResponses},
    {"/responses/compact", false, "POST", &kResponsesCompact},
    {"/v1/responses/compact", false, "POST", &kResponsesCompact},
    {"/v1/v1/responses/compact", false, "POST", &kResponsesCompact},
    {"/codex/v1/responses/compact", false, "POST", &kResponsesCompact},
    {"/grokbuild/v1/responses/compact", false, "POST", &kGrokResponsesCompact},
    {"/alpha/search", false, "POST", &kSearch},
    {"/v1/alpha/search", false, "POST", &kSearch},
    {"/v1/v1/alpha/search", false, "POST", &kSearch},
    {"/codex/v1/alpha/search", false, "POST", &kSearch},
    {"/images/generations", false, "POST", &kImageGenerations},
    {"/v1/images/generations", false, "POST", &kImageGenerations},
    {"/v1/v1/images/generations", false, "POST", &kImageGenerations},
    {"/codex/v1/images/generations", false, "POST", &kImageGenerations},
    {"/images/edits", false, "POST", &kImageEdits},
    {"/v1/images/edits", false, "POST", &kImageEdits},
    {"/v1/v1/images/edits", false, "POST", &kImageEdits},
    {"/codex/v1/images/edits", false, "POST", &kImageEdits},
    {"/v1beta/", true, "", &kGemini},
    {"/gemini/v1beta/", true, "", &kGeminiPrefixed},
    {"/gemini/v1/", true, "", &kGeminiPrefixed},
};

// The bare prefix is no match: "/v1beta/" is as long as its row's path and gets 404, while
// "/v1beta/models" is longer and matches. Other rows need the exact path, so "/health/" is
// unknown.
bool path_matches(const Route& route, std::string_view path) {
  if (!route.prefix) return path == route.path;
  return path.size() > route.path.size() && path.starts_with(route.path);
}

// The comparison is case-sensitive, so "get" does not match "GET".
bool method_matches(const Route& route, std::string_view method) {
  return route.method.empty() || method == route.method || (route.method == "GET" && method == "HEAD");
}

// Uses nothing from the context, so the reply depends on no other service's state.
ProxyResponse health_reply() {
  JsonObject body;
  body["status"] = "healthy";
  body["timestamp"] = format_rfc3339(now());
  return ProxyResponse::json(200, write_json(body));
}

}  // namespace

// The request is taken by value and lives in the coroutine's frame across suspensions; `context`
// is only a reference and must outlive the task.
Task<ProxyResponse> dispatch_request(ProxyContext& context, ProxyRequest request) {
  const std::string_view path = request.path();
  const Route* found = nullptr;
  for (const Route& route : kRoutes) {
    if (!path_matches(route, path)) continue;
    // Recorded before the method is checked, so a known path with a wrong method ends as 405
    // rather than 404. The search then goes on, which lets a later row serve the same path with
    // another method.
    found = &route;
    if (method_matches(route, request.method)) break;
  }
  if (!found) co_return ProxyResponse::empty(404);
  if (!method_matches(*found, request.method)) {
    ProxyResponse response = ProxyResponse::empty(405);
    // `found->method` can't be empty here, because an empty method matches everything. HEAD is
    // added for GET rows since they accept it: POST to "/health" gets "GET,HEAD", and GET to
    // "/responses" gets "POST".
    response.headers.push_back({"allow", found->method == "GET" ? "GET,HEAD" : std::string(found->method)});
    co_return response;
  }
  // Must come before the switch, or a POST to "/v1/messages" would get the health reply through
  // its default `service`. `request` is moved from here, and this branch always returns, so the
  // cases below still have it whole.
  if (found->api) co_return co_await handle_api_request(context, std::move(request), *found->api);
  switch (found->service) {
    case Service::Health: co_return health_reply();
    case Service::Status:
      // The same snapshot the proxy service shows: uptime and active targets included.
      co_return ProxyResponse::json(200, write_json(to_json(context.services.status->snapshot())));
    case Service::ClaudeDesktopModels:
      co_return co_await handle_claude_desktop_models(context, request, kClaudeDesktop.app);
    case Service::CodexModels: co_return co_await handle_codex_models_catalog();
  }
  // Every enumerator returns above; this covers a `Service` value without a case.
  co_return ProxyResponse::empty(404);
}

}  // namespace quilvane::proxy
