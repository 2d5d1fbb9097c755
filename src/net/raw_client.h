// The raw HTTP/1.1 client: kept-alive connections, directly or through an HTTP(S) proxy's CONNECT tunnel,
// writing the header names with the letter case and in the order the local client sent them (`raw_head.h`).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "net/http.h"
#include "net/raw_head.h"

namespace quilvane::net {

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
