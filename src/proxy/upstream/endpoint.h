// From the path a client called on the proxy to the upstream endpoint and URL: the endpoint changes when the
// format is converted, and a provider marked as a full URL is called at exactly its URL. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "model/api_format.h"
#include "net/http.h"
#include "proxy/proxy_error.h"

namespace quilvane::proxy {

struct UpstreamEndpoint {
  /// With "?" and the query when the upstream gets one.
  std::string path;
  std::optional<std::string> query;

  bool operator==(const UpstreamEndpoint&) const = default;
};

enum class CodexSpecialEndpoint { AlphaSearch, ImagesGenerations, ImagesEdits };

/// Split at the first "?": no "?" gives no query, a trailing one an empty query.
std::pair<std::string_view, std::optional<std::string_view>> split_path_query(std::string_view path);

std::vector<std::string> collect_query_params_without_beta(std::string_view query);

/// The endpoint of a Claude request whose body is converted. The Gemini model is percent-encoded segment
/// by segment, and a "." or ".." segment is refused, so a model name cannot move the request elsewhere.
Result<UpstreamEndpoint, ProxyError> map_upstream_endpoint(std::string_view path, ApiFormat api_format,
                                                           bool is_copilot, const Json& body);
UpstreamEndpoint chat_completions_endpoint(std::string_view path);
UpstreamEndpoint messages_endpoint(std::string_view path);
/// The client path, its query split off.
UpstreamEndpoint passthrough_endpoint(std::string_view path);

bool base_url_has_suffix(std::string_view base_url, std::string_view suffix);
std::optional<CodexSpecialEndpoint> codex_special_endpoint_of(std::string_view path);
Result<std::string, ProxyError> build_codex_full_url(std::string_view base_url,
                                                     std::optional<std::string_view> query,
                                                     CodexSpecialEndpoint kind);
std::string append_client_query(std::string_view base_url, std::optional<std::string_view> query);
/// `headers` with lower-case names.
bool is_streaming_request(std::string_view path, const Json& body, const net::HttpHeaders& headers);

/// The model as one or more percent-encoded path segments; "." and ".." segments are refused.
Result<std::string, ProxyError> encode_model_path(std::string_view model);

/// The pieces of both queries ("&"-separated, empty ones dropped), the first's before the second's; none
/// when no piece is left.
std::optional<std::string> merge_queries(std::optional<std::string_view> first,
                                         std::optional<std::string_view> second);

/// The upstream URL of a Gemini-format request for a Claude client, from a base URL in any of the shapes
/// users give: a host, a versioned or OpenAI-compatible Gemini URL, a Gemini method URL (rebuilt around the
/// request's own model and method) or, as a full URL, a relay's address or a complete Vertex AI method URL,
/// which are called as they stand. The base URL's query comes first; a fragment never goes along.
std::string build_gemini_url(std::string_view base_url, std::string_view endpoint, bool is_full_url);

}  // namespace quilvane::proxy
