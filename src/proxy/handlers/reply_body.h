// What the reply builders share about an upstream body: its reading within the limit and the undoing of its
// coding, whether one they could not use is an event stream that came without its content type, and a
// description for an error text or a log line that tells what the body was (by its headers, size and kind)
// without quoting a byte of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/result.h"
#include "net/http.h"
#include "proxy/proxy_error.h"

namespace quilvane::proxy {

/// Whole upstream bodies are read up to this, before and after decoding.
inline constexpr std::size_t kMaxUpstreamBody = 134'217'728;

/// A whole upstream body, read within `kMaxUpstreamBody`: a longer one is `TooLarge`, a read that fails a
/// forwarding failure.
Task<Result<std::string, ProxyError>> read_upstream_body(net::BodyReader& body);

/// A whole body's content coding undone in place (true where it had one); one that does not decode, or
/// decodes beyond the limit, is a failure, never passed on as it came.
Result<bool, ProxyError> decode_upstream_body_or_fail(const net::HttpHeaders& upstream, std::string& bytes);

/// The upstream's headers as the client may see them: no hop-by-hop headers (nor those that `connection`
/// names) and none of the framing that the server writes itself; with `body_rewritten`, neither the
/// content type nor the coding of a body that is not the upstream's any more.
net::HttpHeaders upstream_headers_for_client(const net::HttpHeaders& upstream, bool body_rewritten);

/// The first `content-type` value, when it is visible ASCII and tabs only.
std::optional<std::string_view> response_content_type(const net::HttpHeaders& headers);

/// After byte-order marks and white space, the body opens with an SSE field ("data:", "event:", "id:",
/// "retry:") or a comment (":").
bool looks_like_sse(std::string_view body);

/// "(content-type: …; content-encoding: …; body-bytes: N; body-kind: …; content omitted)", the kind being
/// one of "empty", "sse", "html", "binary-or-encoded", "json-like" and "text". Only the first 4,096
/// characters are looked at.
std::string describe_body_for_log(const net::HttpHeaders& headers, std::string_view body);

/// A `TransformError` with the error's own text (the message of a `TransformError`, else its display
/// text), followed by the body's description.
ProxyError transform_error_with_body(const ProxyError& error, const net::HttpHeaders& headers,
                                     std::string_view body);

/// A `TransformError` "{what}: {cause} {description}".
ProxyError parse_error_with_body(std::string_view what, std::string_view cause,
                                 const net::HttpHeaders& headers, std::string_view body);

}  // namespace quilvane::proxy
