// The head of a request on the raw path: the header names written with the letter case and in the order the
// local client sent them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"

namespace quilvane::net {

/// One header line of a client's request as received: the name in lower case and as it was written.
struct HeaderCase {
  std::string lower;
  std::string received;
};
/// One entry a header line, duplicates kept, in the order of the request head. Empty: no casing known.
using OriginalHeaderCases = std::vector<HeaderCase>;

/// The request's head, for a body of `body_size` bytes that follows it as it is.
std::string write_raw_head(std::string_view method, std::string_view target, const HttpHeaders& headers,
                           const OriginalHeaderCases& cases, std::size_t body_size);
/// The request bytes: the names the casing list gives first, in its order, then the rest in lower case, then
/// Content-Length (`length`, else the body's) when the headers have none. Nothing else is added.
std::string write_raw_request(std::string_view method, std::string_view target, const HttpHeaders& headers,
                              const OriginalHeaderCases& cases, std::string_view body,
                              std::optional<std::size_t> length = std::nullopt);

}  // namespace quilvane::net
