// How a proxy failure reaches the client: the general reply of every route, and the OpenAI-shaped reply
// that Codex clients read, which names the local proxy, the endpoint, the provider and the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proxy/proxy_error.h"
#include "proxy/server/http_exchange.h"

namespace quilvane::proxy {

/// The general reply: `{"error":{"message","type"}}`, the message in `language`, or for an upstream error its
/// own status and body, with the upstream's own headers (`retry-after` and the like) that tell a client when
/// to try again.
ProxyResponse proxy_error_into_response(const ProxyError& error,
                                        MessageLanguage language = client_message_language());

/// What an Anthropic client sees when an upstream of another format answered with an error status: that
/// status, the upstream's own headers (`x-request-id`, `retry-after` and the like, less the framing, the
/// hop-by-hop headers and the content type), and its error in the Anthropic shape
/// (`{"type":"error","error":{"type","message"}}`), the type chosen by the status. For an `UpstreamError`.
ProxyResponse anthropic_error_from_upstream(const ProxyError& error);

/// The status a Codex client and the failed-request row see: an upstream error's own status unchanged.
unsigned proxy_error_status(const ProxyError& error);
std::string_view proxy_error_code(const ProxyError& error);
/// The short message of the failed-request row, and in `language` what a Codex client sees.
std::string codex_error_message(const ProxyError& error);
std::string codex_error_message(const ProxyError& error, MessageLanguage language);

/// What a Codex client sees of a failure, in whatever format its provider speaks: an error in the OpenAI
/// shape that names the local proxy, the endpoint, the provider, the model and, for an upstream's error
/// status, that status, whose own headers it keeps as above.
ProxyResponse codex_proxy_error_response(std::optional<std::string_view> provider_name,
                                         std::string_view request_model, std::string_view endpoint,
                                         const ProxyError& error,
                                         MessageLanguage language = client_message_language());

}  // namespace quilvane::proxy
