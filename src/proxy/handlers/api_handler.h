// The one pipeline every API route runs: read and parse the body, build the request's context, forward it,
// and answer with the upstream's reply, converted into the client's format where the serving provider
// speaks another. Routes differ only in the `ApiRoute` they pass.
#pragma once

#include <string_view>

#include "base/async.h"
#include "model/app_type.h"
#include "proxy/handlers/proxy_context.h"
#include "proxy/handlers/reply_usage.h"
#include "proxy/server/http_exchange.h"

namespace quilvane::proxy {

struct ApiRoute {
  ClientFormat client = ClientFormat::Anthropic;
  std::string_view display_tag;
  std::string_view app_id;
  AppType app = AppType::Claude;
  /// The fixed endpoint of the route, to which the client's query is added; empty: the request's path,
  /// less `local_prefix`.
  std::string_view endpoint;
  /// The local part of the path that no provider serves ("/claude-desktop", "/claude", "/gemini").
  std::string_view local_prefix;
  /// Undo a compressed request body (within the body limit) before parsing it.
  bool decompress = false;
  /// The images and search routes: relayed as they come, and a body that is not JSON is the client's error.
  bool pass_through = false;
  /// Forwarding failures answer in the OpenAI error shape that Codex clients read.
  bool openai_errors = false;
  /// Claude Desktop: the gateway token must be presented.
  bool gateway_token = false;
  /// The request is read as an index of spans where its first provider takes it in the client's own format,
  /// so that the attempt can write the upstream body by copying them; only a route whose requests need no
  /// step of the tree before their attempt says so.
  bool reads_as_index = false;
};

Task<ProxyResponse> handle_api_request(ProxyContext& context, ProxyRequest request, const ApiRoute& route);

/// The model list of the Claude Desktop gateway, from the app's first usable provider.
Task<ProxyResponse> handle_claude_desktop_models(ProxyContext& context, const ProxyRequest& request,
                                                 AppType app);
/// The catalog the application generated for Codex, while Codex's configuration names it; else no models.
Task<ProxyResponse> handle_codex_models_catalog();

/// Succeeds when the request presents the stored Claude Desktop gateway token ("Bearer <token>").
Result<void, ProxyError> check_claude_desktop_gateway_token(Database& database,
                                                            const net::HttpHeaders& headers);

}  // namespace quilvane::proxy
