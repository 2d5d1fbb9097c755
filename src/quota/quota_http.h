// One outbound exchange of the quota, balance and model-list queries, through the shared client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/async.h"
#include "net/http.h"

namespace quilvane::quota {

inline constexpr std::chrono::seconds kQuotaTimeout{15};

/// What came back: the status, the headers, and the body or why it could not be read.
struct Fetched {
  unsigned status = 0;
  net::HttpHeaders headers;
  Result<std::string, net::HttpError> body = std::string();

  bool ok() const { return status >= 200 && status < 300; }
  /// The body, or the empty text when it could not be read.
  std::string body_or_empty() const { return body ? *body : std::string(); }
};

/// Sends the request through the shared outbound client with the given limit for the whole exchange (the
/// body included) and reads the body. An error only when no answer came.
Task<Result<Fetched, net::HttpError>> fetch(net::HttpRequest request,
                                            std::chrono::milliseconds timeout = kQuotaTimeout);

/// No answer came from `url`: the quota was not reached; `text` says why, for the details.
std::unexpected<AppError> quota_unreachable(std::string_view url, std::string text);
/// An answer came from `url` whose body could not be read to its end.
std::unexpected<AppError> quota_unreadable(std::string_view url, std::string text);

/// "Bearer <key>" as a header.
net::HttpHeader bearer(std::string_view token);

}  // namespace quilvane::quota
