// The raw HTTP/1.1 client: kept-alive connections, directly or through an HTTP(S) proxy's CONNECT tunnel,
// writing the header names with the letter case and in the order the local client sent them.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "net/http.h"

namespace quilvane::net {

/// One header line of a client's request as received: the name in lower case and as it was written.
struct HeaderCase {
  std::string lower;
  std::string received;
};
/// One entry a header line, duplicates kept, in the order of the request head. Empty: no casing known.
using OriginalHeaderCases = std::vector<HeaderCase>;

struct RawRequest {
  std::string method;
  /// Absolute; without a scheme it is taken as https.
  std::string url;
  /// `url` as parsed already, when the caller has it and it names its scheme: not parsed again.
  std::optional<Url> target;
  /// Lower-case names, several values a name allowed; Host already set to the upstream's.
  HttpHeaders headers;
  std::string body;
  /// The body as pieces that lie elsewhere, in memory the caller keeps until the answer's head has come,
  /// sent with one gathering write where `body` is empty.
  std::vector<std::string_view> body_pieces;
  OriginalHeaderCases cases;
  /// The outbound proxy, or nothing for a direct connection.
  std::optional<std::string> proxy_url;
  std::stop_token stop;
};

/// The request's head, for a body of `body_size` bytes that follows it as it is.
std::string write_raw_head(std::string_view method, std::string_view target, const HttpHeaders& headers,
                           const OriginalHeaderCases& cases, std::size_t body_size);
/// The request bytes: the names the casing list gives first, in its order, then the rest in lower case, then
/// Content-Length (`length`, else the body's) when the headers have none. Nothing else is added.
std::string write_raw_request(std::string_view method, std::string_view target, const HttpHeaders& headers,
                              const OriginalHeaderCases& cases, std::string_view body,
                              std::optional<std::size_t> length = std::nullopt);

/// One attempt on the raw path. The response keeps the header names as the upstream wrote them and streams
/// its body from the connection. A connection whose answer was read to the end is kept for the next request
/// to the same upstream through the same proxy, while the upstream's `Keep-Alive` limits (`timeout`, `max`)
/// and 15 idle seconds allow; one dropped before its end is closed. A kept connection that the upstream
/// closed before answering is replaced by a fresh one, once, without the caller seeing it.
Task<Result<HttpResponse, HttpError>> send_raw_http1_request(const RawRequest& request);

/// The raw path when a casing is known, else (or after a raw failure without proxy) the pooled HTTP/1.1
/// client, through the same proxy and with the same trust roots. `time_limit` bounds the wait for the head;
/// zero for none. A time-out is `Timeout` with "请求超时: {}s"; a failure of the pooled client reads
/// "上游请求失败: {}".
Task<Result<HttpResponse, HttpError>> send_upstream_request(RawRequest request,
                                                            std::chrono::seconds time_limit);

}  // namespace quilvane::net
