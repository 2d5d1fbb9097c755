// What both outbound HTTP clients speak: requests, the head of a response, and a body the caller pulls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/async.h"
#include "base/result.h"
#include "base/told.h"
#include "base/told_kinds.h"

namespace quilvane::net {

/// One header line. Names keep the letter case they were written or received with.
struct HttpHeader {
  std::string name;
  std::string value;
};
/// In the order they are sent or were received; a name may repeat.
using HttpHeaders = std::vector<HttpHeader>;

/// The first value of a header, the name compared without letter case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);
/// Every value of a header, in order.
std::vector<std::string_view> header_values(const HttpHeaders& headers, std::string_view name);

struct HttpError {
  enum class Kind {
    Invalid,    ///< The request or a proxy URL cannot be used.
    Connect,    ///< No connection to the host or the proxy.
    Timeout,    ///< The time limit ran out (connecting included).
    Tls,        ///< The handshake failed, or the peer's certificate is not trusted.
    Proxy,      ///< The proxy refused or broke the tunnel.
    ProxyAuth,  ///< The proxy asked for credentials (407).
    Protocol,   ///< The peer's answer is no valid HTTP, or the connection broke.
    TooLarge,   ///< A body passed its size limit.
    Cancelled,  ///< The caller's stop token was triggered.
  };

  Kind kind;
  std::string text;
  /// What the reader that made it judged went wrong, where it judged it (a limit it waited out), for the
  /// window to word; none where the kind and the text are all there is.
  std::optional<FailureTold> judged;

  /// What the window is told of it where it says more than the text: no way to the host, no answer in time.
  std::optional<Told> told() const {
    if (kind == Kind::Connect) return Told::NoNetwork;
    if (kind == Kind::Timeout) return Told::UpstreamTimeout;
    return std::nullopt;
  }
};

/// The body of a response, read chunk by chunk: the connection waits while the caller holds off.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  /// The next chunk, or nothing at the end. After an error or the end, it answers the same again.
  virtual Task<Result<std::optional<std::string>, HttpError>> next() = 0;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  HttpHeaders headers;
  /// Never null. Dropping it ends the transfer.
  std::unique_ptr<BodyReader> body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  /// Sent as they stand and in this order; nothing is added but Host (and Content-Length for a body).
  HttpHeaders headers;
  std::string body;
  /// From the start to the end of the body; zero for the client's own limit.
  std::chrono::milliseconds timeout{0};
  /// Until the head of the response is in; zero for none.
  std::chrono::milliseconds head_timeout{0};
  std::stop_token stop;
  /// Redirects to follow. Credentials are dropped when one leads to another origin.
  int max_redirects = 10;
};

/// The whole body, failing with `TooLarge` as soon as it would pass `limit` bytes.
Task<Result<std::string, HttpError>> read_body(BodyReader& body, std::size_t limit = SIZE_MAX);

/// A body that is already in memory, handed out in the given chunks.
std::unique_ptr<BodyReader> body_from_chunks(std::vector<std::string> chunks);

}  // namespace quilvane::net

template <>
struct fmt::formatter<quilvane::net::HttpError> : fmt::formatter<std::string_view> {
  auto format(const quilvane::net::HttpError& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.text, context);
  }
};
