// How a proxy failure reaches the client: the general reply of every route, and the OpenAI-shaped reply
// that Codex clients read, which names the local proxy, the endpoint, the provider and the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proxy/proxy_error.h"
#include "proxy/server/http_exchange.h"

namespace quilvane::proxy {

/// The general reply: `{"error":{"message","type"}}`, or for an upstream error its own status and body.
ProxyResponse proxy_error_into_response(const ProxyError& error);

/// The status a Codex client and the failed-request row see: an upstream error's own status unchanged.
unsigned proxy_error_status(const ProxyError& error);
std::string_view proxy_error_code(const ProxyError& error);
/// The short message a Codex client and the failed-request row see.
std::string codex_error_message(const ProxyError& error);

/// An upstream error's own headers (`x-request-id`, `retry-after` and the like) added to its reply, less
/// the framing, the hop-by-hop headers and the content type.
void add_upstream_error_headers(ProxyResponse& reply, const ProxyError& error);

ProxyResponse codex_proxy_error_response(std::optional<std::string_view> provider_name,
                                         std::string_view request_model, std::string_view endpoint,
                                         const ProxyError& error);

}  // namespace quilvane::proxy
