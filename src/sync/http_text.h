// What the WebDAV and S3 clients share: HTTP status texts, header checks, and reading a body within a limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/async.h"
#include "net/http.h"

namespace quilvane {

/// "409 Conflict"; "<unknown status code>" for a code without a standard phrase.
std::string status_with_reason(unsigned status);
/// The header when every byte is visible ASCII or a tab.
std::optional<std::string> visible_header(const net::HttpHeaders& headers, std::string_view name);
/// A well-formed Content-Length, or nothing for a missing or malformed one.
std::optional<std::uint64_t> declared_length(const net::HttpHeaders& headers);

/// Why a body could not be read: over the limit, or the transfer's own error.
struct BodyFailure {
  bool too_large = false;
  std::string text;
};
Task<Result<std::string, BodyFailure>> read_body_within(net::BodyReader& body, std::uint64_t limit);

/// The four reasons a request got no answer: timed out, no connection, could not be sent, anything else.
struct RequestReason {
  std::string_view zh;
  std::string_view en;
};
RequestReason classify_request_error(const net::HttpError& error);

}  // namespace quilvane
